/*
 * Finds, reads and parses the daemon's KEY=value file and puts its variables into the process
 * environment. apply_env_file_at drives the work: read_env_file fetches a bounded amount of text,
 * parse_env_file turns it into ordered pairs, and only a complete list is applied. Parsing is all
 * or nothing, so one bad line rejects the whole file. Each failure travels as an EnvFileError
 * whose kind decides what the caller does and whose message() is the text for the operator.
 */
#include "manager/daemon/env_file.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {

// Only builds the path. Nothing here creates the directory or checks that it exists.
std::expected<std::filesystem::path, brelk::Error> brelk_dir() {
  auto home = brelk::env::read_raw("HOME");
  if (!home) return std::unexpected(brelk::Error("HOME is not set"));
  return std::filesystem::path(*home) / ".brelk";
}

std::expected<std::filesystem::path, brelk::Error> env_file() {
  auto dir = brelk_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "agent.env";
}

namespace win {
namespace {

using Kind = EnvFileError::Kind;

// The view is copied into the error, so the error may outlive the caller's path. `ch` is filled
// only for BadNameChar, the one kind whose text quotes it.
EnvFileError bad_line(std::string_view path, std::uint64_t line, BadLine::Kind kind, std::string ch = {}) {
  EnvFileError e{Kind::BadLine, std::string(path)};
  e.line = line;
  e.bad = BadLine{kind, std::move(ch)};
  return e;
}

// Compared by ASCII range and not with isalpha, so the locale has no say and bytes of 0x80 and
// above fail.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A control character, C0 or C1, judged on code points so that a multi-byte
// character whose bytes happen to fall in 0x80..0x9F is not refused.
bool has_control(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    auto d = brelk::utf8_decode_at(value, i);
    if (!d) return true;  // not reached for text that passed the UTF-8 check
    // Tab (0x09) and DEL (0x7F) are refused too. "À" is stored as C3 80 but decodes to U+00C0, so
    // it passes although its second byte lies in the C1 range.
    if (d->first < 0x20 || (d->first >= 0x7F && d->first <= 0x9F)) return true;
    i += d->second;
  }
  return false;
}

}  // namespace

// Yields a fragment without a final stop, because EnvFileError::message puts it after "line N: "
// and adds the stop itself. The return after the switch is reached only by a value outside the
// cases.
std::string BadLine::text() const {
  switch (kind) {
    case Kind::NoEquals: return "no `=`; every line must be KEY=value or a # comment";
    case Kind::EmptyName: return "the name before `=` is empty";
    case Kind::ExportPrefix:
      return "starts with `export `. This file is READ by the service, not sourced by a shell (there is no shell in "
             "a Windows service's ImagePath), so `export FOO=1` would define a variable literally named `export "
             "FOO`. Drop the `export `.";
    case Kind::BadNameChar:
      return fmt::format("the name contains {}; environment names here must match [A-Za-z_][A-Za-z0-9_]*",
                         brelk::quoted_char(ch));
    case Kind::ControlChar: return "the value contains a control character";
    case Kind::UnclosedQuote: return "the value opens a quote it does not close";
  }
  return {};
}

// Which members are read depends on the kind: `error` for Unreadable, `size` for TooLarge, `line`
// and `bad` for BadLine. Whoever builds an error has to fill the ones its kind uses. The 65536
// below is written out, so a change to kEnvFileMaxBytes does not reach it.
std::string EnvFileError::message() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("{} was not found", path);
    case Kind::Unreadable:
      return fmt::format(
          "could not read {} ({}). REFUSING to start: this is not the same as \"there is no configuration\" and "
          "must not be treated as it. If the DACL is the cause, the service account is NT AUTHORITY\\LocalService.",
          path, error);
    case Kind::NotUtf8:
      return fmt::format(
          "{} is not valid UTF-8. REFUSING rather than applying the bytes that happened to decode: a mangled secret "
          "is worse than a missing one. Save it as UTF-8 without a BOM.",
          path);
    case Kind::TooLarge:
      return fmt::format("{} is {} bytes; at most 65536 are read. A file this size is not an operator config.", path,
                         size);
    case Kind::DefinesNothing: return fmt::format("{} defines no variable", path);
    case Kind::BadLine:
      return fmt::format(
          "{} line {}: {}. REFUSING to apply a partially-understood env file: half the variables set is a "
          "configuration nobody wrote.",
          path, line, bad.text());
  }
  return {};
}

// Stops at the first bad line and drops the pairs gathered so far. The pairs keep file order and
// repeated names stay in the list; settling them is left to the user of the list.
std::expected<Pairs, EnvFileError> parse_env_file(std::string_view path, std::string_view text) {
  if (text.size() > kEnvFileMaxBytes) {
    EnvFileError e{Kind::TooLarge, std::string(path)};
    e.size = text.size();
    return std::unexpected(e);
  }
  // Every later step judges characters, so the text must decode.
  if (!brelk::is_valid_utf8(text)) return std::unexpected(EnvFileError{Kind::NotUtf8, std::string(path)});
  Pairs pairs;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline moves pos to the end, which ends the loop. For "A=1\nB=2" the
    // first pass takes "A=1" and sets pos to 4, and the second finds no newline, takes "B=2" and
    // sets pos to 7.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so the number in an error is the one an
    // editor shows.
    ++number;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = brelk::env::trim_whitespace(line);
    // A `#` starts a comment only at the front of the trimmed line. In `A=1 # x` the value is "1 #
    // x".
    if (line.empty() || line.front() == '#') continue;
    // Before the "=" search: `export FOO=1` would otherwise define a variable
    // named "export FOO".
    if (line.size() > 7 && brelk::env::ascii_lower(line.substr(0, 7)) == "export ")
      return std::unexpected(bad_line(path, number, BadLine::Kind::ExportPrefix));
    // The first `=` splits the line and later ones belong to the value: `URL=x?a=b` gives the name
    // "URL" and the value "x?a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(bad_line(path, number, BadLine::Kind::NoEquals));
    const std::string_view name = brelk::env::trim_whitespace(line.substr(0, eq));
    if (name.empty()) return std::unexpected(bad_line(path, number, BadLine::Kind::EmptyName));
    for (std::size_t i = 0; i < name.size();) {
      const bool ok = i == 0 ? name_start(name[i]) : name_char(name[i]);
      if (!ok) {
        // Everything before i was ASCII, so i is at the start of a character. Decoding there lets
        // the error quote a whole multi-byte character and not its first byte alone.
        auto d = brelk::utf8_decode_at(name, i);
        return std::unexpected(
            bad_line(path, number, BadLine::Kind::BadNameChar, std::string(name.substr(i, d ? d->second : 1))));
      }
      ++i;
    }
    std::string_view value = brelk::env::trim_whitespace(line.substr(eq + 1));
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      // Quotes only group: no escapes, no expansion.
      if (value.size() < 2 || value.back() != value.front())
        return std::unexpected(bad_line(path, number, BadLine::Kind::UnclosedQuote));
      // Spaces inside the quotes survive, since trimming came earlier. Quotes are thus the way to
      // keep them at either end of a value.
      value = value.substr(1, value.size() - 2);
    }
    if (has_control(value)) return std::unexpected(bad_line(path, number, BadLine::Kind::ControlChar));
    pairs.emplace_back(std::string(name), std::string(value));
  }
  // A file of blank lines and comments ends here. It is an error to this parser, but
  // apply_env_file_at counts it as nothing to set.
  if (pairs.empty()) return std::unexpected(EnvFileError{Kind::DefinesNothing, std::string(path)});
  return pairs;
}

std::expected<Pairs, EnvFileError> read_env_file(const std::string& path) {
  // A regular file only (a FIFO at the path never holds the start up), and
  // never more of it than the limit: a longer file is named by its size.
  auto read = brelk::read_sized_file(path, kEnvFileMaxBytes);
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(EnvFileError{Kind::NotFound, path});
    // Kept apart from NotFound because apply_env_file_at ignores a missing file but must report
    // one that exists and cannot be read.
    EnvFileError e{Kind::Unreadable, path};
    e.error = brelk::os_error_text(read.error());
    return std::unexpected(e);
  }
  if (read->size > kEnvFileMaxBytes) {
    EnvFileError e{Kind::TooLarge, path};
    e.size = read->size;
    return std::unexpected(e);
  }
  const std::string& text = read->bytes;
  if (!brelk::is_valid_utf8(text)) return std::unexpected(EnvFileError{Kind::NotUtf8, path});
  return parse_env_file(path, text);
}

}  // namespace win

namespace system {

// Returns how many pairs were applied, where a name given twice counts twice and its last value
// stays. Values from the file replace those already in the environment. As setenv must not run
// while another thread reads the environment, call this before threads start.
std::expected<std::uint64_t, win::EnvFileError> apply_env_file_at(const std::string& path) {
  auto pairs = win::read_env_file(path);
  if (!pairs) {
    const auto kind = pairs.error().kind;
    // Configuration is optional: an absent file and one with no variables both mean zero set,
    // while other kinds stop the caller.
    if (kind == win::EnvFileError::Kind::NotFound || kind == win::EnvFileError::Kind::DefinesNothing) return 0;
    return std::unexpected(pairs.error());
  }
  // Parsed whole before the first variable is set, so a refused file sets
  // nothing.
  for (const auto& [name, value] : *pairs) ::setenv(name.c_str(), value.c_str(), 1);
  return pairs->size();
}

}  // namespace system

}  // namespace brelk_manager::subcommands::manager::commands::daemon
