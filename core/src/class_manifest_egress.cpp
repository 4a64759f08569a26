#include "core/class_manifest_egress.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace vesk_core::class_manifest {
namespace {

constexpr std::size_t kMaxHostLen = 253;
constexpr std::size_t kMaxLabelLen = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
  auto ip = vesk_url::parse_ip_literal(addr);
  if (!ip) return false;
  return prefix <= (ip->kind == vesk_url::HostKind::Ipv4 ? 32u : 128u);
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
