#include "proc_hardening/env.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "common/utf8.hpp"

namespace vesk_proc_hardening {
namespace {

constexpr std::string_view kProductionMode = "VESK_PRODUCTION_MODE";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or nothing for a byte that does not start a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return std::nullopt;
  if (i + len > s.size() || !brelk::is_valid_utf8(s.substr(i, len))) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return std::pair<char32_t, std::size_t>{cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the whitespace character ending at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto d = decode_at(s, end - len);
    if (d && d->second == len) return is_white_space(d->first) ? len : 0;
  }
  return 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

std::optional<std::string_view> raw_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

Refusal production_refusal(std::string_view name) {
  return fmt::format(
      "{} is set while VESK_PRODUCTION_MODE=1 — refusing to start. Dev/test escape hatches are "
      "not available in production; unset it or unset VESK_PRODUCTION_MODE.",
      name);
}

// Splits at every comma.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(',');
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace

std::string quote_escaped(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    auto d = decode_at(value, i);
    if (!d) {
      // Not UTF-8: shown byte by byte so nothing raw reaches a log line.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    const char32_t c = d->first;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(value.substr(i, d->second));
    }
    i += d->second;
  }
  out += '"';
  return out;
}

std::string_view trim_whitespace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    auto d = decode_at(s, 0);
    if (!d || !is_white_space(d->first)) break;
    s.remove_prefix(d->second);
  }
  for (;;) {
    const std::size_t n = white_space_before(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }

std::optional<std::string> env_utf8(std::string_view name) {
  auto v = raw_env(name);
  if (!v || !brelk::is_valid_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

std::expected<bool, Refusal> parse_strict_bool(std::string_view name,
                                               std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view trimmed = trim_whitespace(*value);
  if (trimmed.empty()) return false;
  const std::string word = ascii_lower(trimmed);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::unexpected(fmt::format(
      "{}={} is not a recognized boolean. Accepted: 1/true/yes/on or 0/false/no/off "
      "(case-insensitive). Refusing to guess — a typo here would silently flip a security gate.",
      name, quote_escaped(*value)));
}

std::expected<bool, Refusal> env_strict_bool(std::string_view name) {
  auto v = raw_env(name);
  if (!v) return false;
  if (!brelk::is_valid_utf8(*v)) return std::unexpected(fmt::format("{} is set to a non-UTF-8 value", name));
  return parse_strict_bool(name, *v);
}

std::expected<bool, Refusal> production_mode_from_env() { return env_strict_bool(kProductionMode); }

std::expected<bool, Refusal> dev_opt_out(std::string_view name) {
  auto opt_out = env_strict_bool(name);
  if (!opt_out) return opt_out;
  if (!*opt_out) return false;
  // Production mode is read only when an opt-out is actually requested.
  auto production = production_mode_from_env();
  if (!production) return production;
  if (*production) return std::unexpected(production_refusal(name));
  return true;
}

std::expected<bool, Refusal> control_enforced(std::string_view name) {
  auto opt_out = dev_opt_out(name);
  if (!opt_out) return opt_out;
  return !*opt_out;
}

std::expected<bool, Refusal> hardening_enforced() { return control_enforced("VESK_ALLOW_UNHARDENED_DEV"); }

std::expected<void, Refusal> refuse_in_production(std::string_view name) {
  auto production = production_mode_from_env();
  if (!production) return std::unexpected(std::move(production.error()));
  if (*production) return std::unexpected(production_refusal(name));
  return {};
}

std::expected<void, HardenError> fail_or_warn(bool enforced, HardenError error,
                                              std::string_view warning,
                                              std::vector<brelk::log::Field> fields) {
  if (enforced) return std::unexpected(std::move(error));
  brelk::log::warn(kLogTarget,
                   fmt::format("{} (dev mode; would REFUSE with hardening enforced)", warning),
                   std::move(fields));
  return {};
}

UidSet env_u32_set(std::string_view name) {
  UidSet out;
  auto v = env_utf8(name);
  if (!v) return out;
  for (std::string_view piece : split_commas(*v)) {
    const std::string_view trimmed = trim_whitespace(piece);
    if (trimmed.empty()) continue;
    if (auto uid = parse_u32(trimmed)) out.uids.insert(*uid);
    else out.refused.emplace_back(trimmed);
  }
  return out;
}

std::set<std::string> csv_set(std::string_view name) {
  std::set<std::string> out;
  auto v = env_utf8(name);
  if (!v) return out;
  for (std::string_view piece : split_commas(*v)) {
    const std::string_view trimmed = trim_whitespace(piece);
    if (!trimmed.empty()) out.insert(ascii_lower(trimmed));
  }
  return out;
}

}  // namespace vesk_proc_hardening
