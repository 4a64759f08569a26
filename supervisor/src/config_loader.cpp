#include "supervisor/config_loader.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "config_read.hpp"

namespace vesk_supervisor::bin_runtime::config_loader {
namespace {

namespace fs = std::filesystem;

// The most of a configuration file that is read: far above any real one.
constexpr std::uint64_t kMaxConfigBytes = 4u << 20;

// A failed read: the error (none for text that is not UTF-8 or a file past
// the limit, which are the configuration's faults) and its text.
struct ReadFailure {
  std::error_code err;
  std::string text;
};

std::expected<std::string, ReadFailure> read_text(const fs::path& path) {
  // A regular file only: a FIFO or a device at the path is refused at once.
  auto text = brelk::read_whole_file(path, kMaxConfigBytes);
  if (!text) return std::unexpected(ReadFailure{text.error(), brelk::os_error_text(text.error())});
  if (text->size() > kMaxConfigBytes)
    return std::unexpected(ReadFailure{{}, fmt::format("{}: a configuration file holds at most {} bytes",
                                                       brelk::os_error_text(EFBIG), kMaxConfigBytes)});
  if (auto at = brelk::first_invalid_utf8(*text)) {
    return std::unexpected(ReadFailure{{}, fmt::format("invalid UTF-8 at byte offset {}", *at)});
  }
  return std::move(*text);
}

// Not found, permission denied and text that is not UTF-8 are refusals of
// the configuration; any other failure is a fault of the host.
bool is_io_fault(const ReadFailure& f) {
  return f.err && f.err != std::errc::no_such_file_or_directory && f.err != std::errc::permission_denied &&
         f.err != std::errc::operation_not_permitted;
}

// The path's components as written, with doubled and trailing slashes and
// inner "." components not counting: "/etc//brelk/vesk/config.toml/" is the
// default path. ".." and links are not resolved.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view piece = s.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
    i = j + 1;
  }
  return out;
}

std::string display(const fs::path& p) { return brelk::utf8_lossy(p.native()); }

constexpr std::string_view kMissingKeyExplanation =
    "No line number is given because a missing key has no position in the file. TOML reports the absence against "
    "the section the key was expected in, so any line it names is the start of that section \u2014 not a mistake on "
    "that line.";

// The line a missing-key error points at, from its column on: the header
// of the table that lacks the key.
std::string section_of(std::string_view text, const config::ParseFailure& f) {
  constexpr std::string_view kTopLevel = "the top level (before any [table] header)";
  if (f.line == 0) return std::string(kTopLevel);
  std::string_view rest = text;
  for (std::uint32_t n = 1; n < f.line; ++n) {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::string(kTopLevel);
    rest.remove_prefix(lf + 1);
  }
  // Columns count characters.
  for (std::uint32_t c = 1; c < f.column && !rest.empty() && rest.front() != '\n'; ++c) {
    std::size_t n = 1;
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
    rest.remove_prefix(n);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = brelk::env::trim_whitespace(line);
  if (!line.empty() && line.front() == '[' && line.back() == ']') return "table " + std::string(line);
  return std::string(kTopLevel);
}

}  // namespace

fs::path resolve_config_path(const brelk::env::Snapshot& settings) {
  static const brelk::env::Renamed kSetting{
      brelk::vars::BRELK_AGENT_CONFIG,
      {brelk::vars::BRELK_CONFIG},
      brelk::env::Deprecation{kLogTarget,
                              "supervisor config path read from the deprecated variable name; re-provision this host. "
                              "Both spellings are accepted for the migration window only"}};
  if (auto found = settings.renamed(kSetting)) return fs::path(std::move(found->value));
  return fs::path(config::kDefaultConfigPath);
}

std::expected<config::SupervisorConfig, brelk::Error> load_config_from_path(
    const fs::path& path, std::shared_ptr<const brelk::env::Snapshot> settings) {
  const std::string shown = display(path);
  auto text = read_text(path);
  if (!text) {
    std::string message = fmt::format("failed to read config at {}: {}", shown, text.error().text);
    struct stat st {};
    const std::string default_path(config::kDefaultConfigPath);
    if (::stat(default_path.c_str(), &st) == 0 && components(path.native()) != components(default_path)) {
      message +=
          " -- NOTE: an explicit path (BRELK_AGENT_CONFIG?) sent us here, but the platform default "
          "/etc/brelk/vesk/config.toml exists. If you meant that one, unset BRELK_AGENT_CONFIG (or the deprecated "
          "BRELK_CONFIG) or point it there.";
    }
    return std::unexpected(brelk::Error(std::move(message)));
  }
  auto parsed = config::parse_config_text(*text);
  if (!parsed) {
    const auto& f = parsed.error();
    constexpr std::string_view kMissing = "missing field `";
    if (!f.syntax && f.message.starts_with(kMissing)) {
      const auto close = f.message.find('`', kMissing.size());
      if (close != std::string::npos) {
        const std::string key = f.message.substr(kMissing.size(), close - kMissing.size());
        return std::unexpected(
            brelk::Error(fmt::format("failed to parse config at {}: required key `{}` is missing from {}.\n\n{}", shown,
                                     key, section_of(*text, f), kMissingKeyExplanation)));
      }
    }
    return std::unexpected(brelk::Error(
        fmt::format("failed to parse config at {}: {}", shown, config::describe_parse_failure(*text, f))));
  }
  parsed->settings = std::move(settings);
  parsed->apply_env_overrides();
  if (auto ok = parsed->validate(); !ok) {
    return std::unexpected(brelk::Error(fmt::format("invalid config at {}: {}", shown, ok.error().message())));
  }
  return std::move(*parsed);
}

std::expected<config::SupervisorConfig, ConfigLoadError> load_config_classified(
    std::shared_ptr<const brelk::env::Snapshot> settings) {
  const fs::path path = resolve_config_path(*settings);
  // The first read only classifies a failure; the message comes from the load.
  bool io_fault = false;
  if (auto first = read_text(path); !first) io_fault = is_io_fault(first.error());
  auto loaded = load_config_from_path(path, std::move(settings));
  if (!loaded) return std::unexpected(ConfigLoadError{loaded.error().message(), io_fault});
  if (auto ok = loaded->check_exec_targets(); !ok) {
    return std::unexpected(
        ConfigLoadError{fmt::format("invalid config at {}: {}", display(path), ok.error().message()), false});
  }
  return std::move(*loaded);
}

}  // namespace vesk_supervisor::bin_runtime::config_loader
