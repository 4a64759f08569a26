// Host parsing and serialization: IPv6 literals, the IPv4 number forms
// (hex, octal, fewer than four parts), percent-decoding of domains, their
// mapping to ASCII and the forbidden code points.
#include "url/url.hpp"

#include "common/codec.hpp"
#include "common/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "fail.hpp"
#include "idna.hpp"

namespace vesk_url {

namespace {

using detail::fail;

bool is_hex(char c) { return brelk::codec::hex_digit_value(c) >= 0; }
// Only for a character is_hex has accepted.
unsigned hex_value(char c) { return static_cast<unsigned>(brelk::codec::hex_digit_value(c)); }

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Runs on a domain after decoding and mapping, so a '%' here is one that decoding left, as "%25"
// does. Bytes from 0x80 up need no test, because domain_to_ascii returns ASCII only.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

using brelk::quoted;
std::string quoted_byte(unsigned char c) { return brelk::quoted_char(std::string(1, static_cast<char>(c))); }

// Takes the text between the brackets. `piece` is the index of the next group to write, and
// `compress` the index just after "::", which itself takes up one piece and so stands for at least
// one zero group.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // The end reads as -1, which no byte can equal, so looking ahead needs no bounds check and a NUL
  // in the text is not taken for the end.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto bad = [&] { return fail(UrlErrorPart::Host, fmt::format("invalid IPv6 address {}", quoted(in))); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    // Each group consumes the ':' after it, so a colon met here is the second of a "::".
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four digits at most keep the value within 16 bits; a fifth is refused below as an unexpected
    // character.
    while (length < 4 && at(p) != -1 && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits were read as hex but belong to a decimal octet, so step back and read them
      // again. The tail fills two pieces, hence it may start at piece 6 at the latest.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return bad();
        }
        if (at(p) < '0' || at(p) > '9') return bad();
        while (at(p) >= '0' && at(p) <= '9') {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          // A further digit after a 0 is refused, so "0" passes and "01" does not.
          if (!v4) v4 = n;
          else if (*v4 == 0) return bad();
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      // Leaves the outer loop before the write below, which would store the hex misreading,
      // possibly at index 8.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon is refused, while "1::" leaves its second colon for the next pass.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups after "::" to the end, last one first. "1::2:3" stands as 1,0,2,3 with
  // compress 2 and piece 4; two swaps give 1,0,0,0,0,0,2,3.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. Values saturate
// above 2^32 (the caller refuses them anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (c >= '0' && c <= '9' && static_cast<unsigned>(c - '0') < radix) d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    // The cap keeps the product from overflowing 64 bits however many digits follow, yet lies
    // above every limit parse_ipv4 checks.
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
  }
  return v;
}

// Keeps empty parts and returns at least one, so callers may use back() even for empty text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides by the last label, ignoring one trailing dot, whether the host must be an IPv4 address;
// "a.1" is then refused rather than kept as a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Catches digits that are no valid number, such as "08", so that parse_ipv4 refuses them.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  auto bad = [&] { return fail(UrlErrorPart::Host, fmt::format("invalid IPv4 address {}", quoted(in))); };
  if (parts.size() > 4) return bad();
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return bad();
  // The last number fills all the bytes the others leave: below 2^32 when alone, below 2^24 after
  // one other, below 256 as the fourth.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return bad();
  std::uint64_t v = numbers.back();
  // "127.1" gives 1 + (127 << 24), which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  Host host;
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail(UrlErrorPart::Host, fmt::format("invalid IPv6 address {}", quoted(input)));
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    host.kind = HostKind::Ipv6;
    host.ipv6 = *a;
    return host;
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return fail(UrlErrorPart::Host, fmt::format("forbidden character {} in host {}", quoted_byte(c), quoted(input)));
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    for (unsigned char c : input) {
      // '%' is kept as it is, so existing escapes are not encoded twice.
      if (c <= 0x1F || c >= 0x7F) host.domain += fmt::format("%{:02X}", c);
      else host.domain += static_cast<char>(c);
    }
    return host;
  }
  if (input.empty()) return fail(UrlErrorPart::Host, "empty host");
  std::string domain;
  brelk::codec::percent_decode_into(input, domain);
  auto ascii = detail::domain_to_ascii(domain, input);
  if (!ascii) return std::unexpected(ascii.error());
  domain = std::move(*ascii);
  if (domain.empty())
    return fail(UrlErrorPart::Host, fmt::format("empty host {}: nothing is left of it once mapped to ASCII", quoted(input)));
  // Checked only now because decoding can produce these characters: "%2F" becomes '/'.
  for (unsigned char c : domain)
    if (forbidden_domain_char(c)) return fail(UrlErrorPart::Host, fmt::format("forbidden character {} in host {}", quoted_byte(c), quoted(input)));
  // Must follow the mapping, so that digits written as escapes or in full-width form are also read
  // as an address.
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    host.kind = HostKind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = HostKind::Domain;
  host.domain = std::move(domain);
  return host;
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::None:
    case HostKind::Empty:
      return "";
    case HostKind::Domain:
    case HostKind::Opaque:
      return domain;
    case HostKind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    case HostKind::Ipv6: {
      // The first longest run of two or more zero pieces is written "::".
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        if (ipv6[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        // Starting from length 1 with a strict comparison leaves a lone zero written out and lets
        // the first of equal runs win.
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
      }
      std::string out = "[";
      bool ignore0 = false;
      for (int i = 0; i < 8; ++i) {
        if (ignore0 && ipv6[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
          // Past the start, the group before has already written one ':', so one more completes
          // the "::", as in "2001:db8::1".
          out += i == 0 ? "::" : ":";
          ignore0 = true;
          continue;
        }
        out += fmt::format("{:x}", ipv6[i]);
        if (i != 7) out += ':';
      }
      return out + "]";
    }
  }
  return "";
}

// The name is compared exactly, relying on the lower case parse_host gives a domain.
bool is_loopback(const Host& host) {
  switch (host.kind) {
    case HostKind::Domain:
      return host.domain == "localhost";
    case HostKind::Ipv4:
      return (host.ipv4 >> 24) == 127;
    case HostKind::Ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

}  // namespace vesk_url
