#include "core/class_manifest_egress.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk_core::class_manifest {
namespace {

constexpr std::size_t kMaxHostLen = 253;
constexpr std::size_t kMaxLabelLen = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length and ASCII checks, then the labels split at every dot (empty labels
// kept, so a leading, trailing or doubled dot leaves an empty one).
bool split_labels(std::string_view text, std::vector<std::string_view>& labels) {
  if (text.empty() || text.size() > kMaxHostLen) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(text.substr(start));
      return true;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLen) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// The label rule on every label, and a last label with a non-digit: an
// all-numeric last label would let an IPv4 literal pass as a name.
bool valid_labels(std::span<const std::string_view> labels) {
  for (auto l : labels) {
    if (!valid_label(l)) return false;
  }
  for (char c : labels.back()) {
    if (!is_digit(c)) return true;
  }
  return false;
}

// Exactly four decimal octets 0..255; a multi-digit octet may not start with
// 0 (so "010" is never read as octal by some other parser).
bool parse_ipv4(std::string_view s) {
  int octets = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t n = i - start;
    if (n == 0 || value > 255 || (n > 1 && s[start] == '0')) return false;
    ++octets;
    if (i == s.size()) return octets == 4;
    if (s[i] != '.' || octets == 4) return false;
    ++i;
  }
}

// RFC 4291 section 2.2: eight groups of 1..4 hex digits, at most one "::"
// standing for at least one zero group, and an optional dotted IPv4 tail in
// place of the last two groups.
bool parse_ipv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  for (;;) {
    // One element: a hex group, or the IPv4 tail.
    const std::size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      if (!parse_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
    } else {
      const std::size_t n = i - start;
      if (n == 0 || n > 4) return false;
      ++groups;
    }
    if (groups > 8) return false;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ':'
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// Decimal digits after at most one '+', leading zeros allowed, value <= 255.
bool parse_prefix(std::string_view s, unsigned& value) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool validate_host(std::string_view host) noexcept {
  std::vector<std::string_view> labels;
  return split_labels(host, labels) && valid_labels(labels);
}

bool validate_host_pattern(std::string_view pattern) noexcept {
  std::vector<std::string_view> labels;
  if (!split_labels(pattern, labels)) return false;
  std::span<const std::string_view> rest(labels);
  if (rest.front() == "*") {
    rest = rest.subspan(1);
    if (rest.size() < 2) return false;
  }
  return valid_labels(rest);
}

bool validate_cidr(std::string_view cidr) noexcept {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view addr = cidr.substr(0, slash);
  unsigned prefix = 0;
  if (!parse_prefix(cidr.substr(slash + 1), prefix)) return false;
  if (parse_ipv4(addr)) return prefix <= 32;
  if (parse_ipv6(addr)) return prefix <= 128;
  return false;
}

bool host_matches(std::string_view pattern, std::string_view host) noexcept {
  if (!validate_host_pattern(pattern) || !validate_host(host)) return false;
  const std::string p = ascii_lower(pattern);
  const std::string h = ascii_lower(host);
  if (p.starts_with("*.")) {
    const std::string_view suffix = std::string_view(p).substr(2);
    if (h.size() < suffix.size() + 2 || !h.ends_with(suffix)) return false;
    const std::string_view head = std::string_view(h).substr(0, h.size() - suffix.size());
    // head is "label." : exactly one non-empty label in front of the suffix.
    if (head.back() != '.') return false;
    const std::string_view label = head.substr(0, head.size() - 1);
    return !label.empty() && label.find('.') == std::string_view::npos;
  }
  return p == h;
}

}  // namespace vesk_core::class_manifest
