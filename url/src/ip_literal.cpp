// IP addresses written as bare text, in their one standard form each. The
// reading works on the text's bytes as given (never as a C string), so a
// NUL ends nothing: it is a byte the form does not allow.
#include "url/url.hpp"

#include <algorithm>

#include "common/codec.hpp"

namespace vesk_url {

// Named, not anonymous: the library's sources may be compiled as one unit.
namespace ip_literal_reading {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return brelk::codec::hex_digit_value(c) >= 0; }

// Exactly four decimal octets 0..255; a multi-digit octet may not begin
// with 0 (so "010" is never taken for octal 8 or for decimal 10).
std::optional<std::uint32_t> ipv4_text(std::string_view s) {
  std::uint32_t out = 0;
  int octets = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t n = i - start;
    if (n == 0 || value > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    out = (out << 8) | value;
    ++octets;
    if (i == s.size()) return octets == 4 ? std::optional<std::uint32_t>(out) : std::nullopt;
    if (s[i] != '.' || octets == 4) return std::nullopt;
    ++i;
  }
}

// RFC 4291 section 2.2: eight groups of one to four hex digits, at most one
// "::" standing for at least one zero group, and an optional dotted IPv4
// tail in place of the last two groups.
std::optional<std::array<std::uint16_t, 8>> ipv6_text(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int n = 0;
  std::optional<int> gap;  // where "::" stands, as a group index
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return groups;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  for (;;) {
    const std::size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      auto v4 = ipv4_text(s.substr(start));
      if (!v4 || n > 6) return std::nullopt;
      groups[n++] = static_cast<std::uint16_t>(*v4 >> 16);
      groups[n++] = static_cast<std::uint16_t>(*v4 & 0xFFFF);
      i = s.size();
    } else {
      const std::size_t len = i - start;
      if (len == 0 || len > 4 || n == 8) return std::nullopt;
      unsigned value = 0;
      for (std::size_t k = start; k < i; ++k)
        value = value * 16 + static_cast<unsigned>(brelk::codec::hex_digit_value(s[k]));
      groups[n++] = static_cast<std::uint16_t>(value);
    }
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (!gap) {
    if (n != 8) return std::nullopt;
    return groups;
  }
  if (n > 7) return std::nullopt;
  // The groups after the gap move to the end; the gap is zeros.
  const int tail = n - *gap;
  std::array<std::uint16_t, 8> out{};
  std::copy_n(groups.begin(), *gap, out.begin());
  std::copy_n(groups.begin() + *gap, tail, out.end() - tail);
  return out;
}

}  // namespace ip_literal_reading

using ip_literal_reading::ipv4_text;
using ip_literal_reading::ipv6_text;

std::optional<Host> parse_ip_literal(std::string_view text) {
  Host h;
  if (auto v4 = ipv4_text(text)) {
    h.kind = HostKind::Ipv4;
    h.ipv4 = *v4;
    return h;
  }
  if (auto v6 = ipv6_text(text)) {
    h.kind = HostKind::Ipv6;
    h.ipv6 = *v6;
    return h;
  }
  return std::nullopt;
}

bool is_loopback_literal(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = parse_ip_literal(host);
  return ip && is_loopback(*ip);
}

std::vector<std::uint8_t> address_bytes(const Host& host) {
  std::vector<std::uint8_t> out;
  if (host.kind == HostKind::Ipv4) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(host.ipv4 >> shift));
  } else if (host.kind == HostKind::Ipv6) {
    for (auto g : host.ipv6) {
      out.push_back(static_cast<std::uint8_t>(g >> 8));
      out.push_back(static_cast<std::uint8_t>(g & 0xFF));
    }
  }
  return out;
}

}  // namespace vesk_url
