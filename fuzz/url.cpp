// URLs as every part of the system reads them: the one URL reader (url/),
// the HTTP client's request target taken from it, the loopback rule and the
// parts callers compare; and every input as a bare IP literal, the reading
// of hosts and addresses outside a URL. The first byte holds flags: bit 0 allows plain
// http:// to loopback; bit 1 reads the text as a base URL and a reference
// separated by the first NUL byte, as a redirect's Location is resolved.
//
// A URL that reads must read again from its own serialization to the same
// URL and the same request target (a reader that disagrees with itself is
// two readers). A refusal may name the scheme, host and port only: its text
// depends on nothing in the user information, path, query or fragment but
// whether they are there. That is checked by reading the URL again with
// every letter and digit of those parts, as the reader holds them, swapped
// for another of its kind (hex digits for hex digits, so escapes stay
// escapes); the two refusals must be the same text.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "fuzz.hpp"
#include "http/client.hpp"
#include "target.hpp"
#include "url/url.hpp"

namespace url_fuzz {

char swapped(char c) {
  auto rotate = [c](char first, int n) { return static_cast<char>(first + (c - first + 1) % n); };
  if (c >= '0' && c <= '9') return rotate('0', 10);
  if (c >= 'a' && c <= 'f') return rotate('a', 6);
  if (c >= 'A' && c <= 'F') return rotate('A', 6);
  if (c >= 'g' && c <= 'z') return rotate('g', 20);
  if (c >= 'G' && c <= 'Z') return rotate('G', 20);
  return c;
}

void swap_all(std::string& s) {
  for (auto& c : s) c = swapped(c);
}

// The URL with its private parts swapped; scheme, host and port untouched.
vesk_url::Url private_parts_swapped(vesk_url::Url url) {
  swap_all(url.username);
  swap_all(url.password);
  for (auto& segment : url.path) swap_all(segment);
  if (url.query) swap_all(*url.query);
  if (url.fragment) swap_all(*url.fragment);
  return url;
}

// The client's reading of a URL with its plain-http rule.
std::expected<vesk_http::Target, vesk_http::HttpError> read_target(std::string_view url, bool allow_plain) {
  auto t = vesk_http::detail::parse_target(url);
  if (!t) return t;
  if (auto ok = vesk_http::detail::check_scheme(*t, allow_plain); !ok) return std::unexpected(ok.error());
  return t;
}

bool same_target(const vesk_http::Target& a, const vesk_http::Target& b) {
  return a.host == b.host && a.port == b.port && a.tls == b.tls && a.loopback == b.loopback &&
         a.host_header == b.host_header && a.path == b.path;
}

// What reads must read again, unchanged, from its serialization.
void reads_again(const vesk_url::Url& url) {
  const std::string href = url.href();
  auto again = vesk_url::parse(href);
  BRELK_FUZZ_CHECK(again.has_value());
  BRELK_FUZZ_CHECK(again->href() == href);
}

void one_url(std::string_view url, bool allow_plain) {
  auto parsed = vesk_url::parse(url);
  auto target = read_target(url, allow_plain);
  const bool loopback = vesk_http::is_loopback_host(url);
  auto parts = vesk_http::url_parts(url);

  if (loopback) BRELK_FUZZ_CHECK(parts.has_value());
  if (parts) BRELK_FUZZ_CHECK(parsed.has_value());
  if (parsed) {
    reads_again(*parsed);
    auto from_href = read_target(parsed->href(), allow_plain);
    BRELK_FUZZ_CHECK(from_href.has_value() == target.has_value());
    if (target) BRELK_FUZZ_CHECK(same_target(*target, *from_href));
    else BRELK_FUZZ_CHECK(from_href.error().kind == target.error().kind);
  }
  if (target) {
    BRELK_FUZZ_CHECK(parsed.has_value() && parts.has_value() && !target->host.empty());
    BRELK_FUZZ_CHECK(target->host == parts->host);
    BRELK_FUZZ_CHECK(target->path.starts_with("/"));
    BRELK_FUZZ_CHECK(!vesk_http::detail::has_line_break(target->path) &&
                     !vesk_http::detail::has_line_break(target->host_header));
    // Plain http:// only where allowed, and only to loopback.
    if (!target->tls) BRELK_FUZZ_CHECK(allow_plain && loopback);
    return;
  }
  // A text that does not read has no parts to tell apart.
  if (!parsed) return;
  const std::string other = private_parts_swapped(*parsed).href();
  auto again = read_target(other, allow_plain);
  BRELK_FUZZ_CHECK(!again.has_value());
  BRELK_FUZZ_CHECK(again.error().kind == target.error().kind);
  if (again.error().message != target.error().message) {
    std::fprintf(stderr, "refusal texts differ:\n  %s\n  %s\n", target.error().message.c_str(),
                 again.error().message.c_str());
    BRELK_FUZZ_CHECK(again.error().message == target.error().message);
  }
}

void resolved(std::string_view text, bool allow_plain) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return;
  auto base = vesk_url::parse(text.substr(0, nul));
  if (!base) return;
  auto next = vesk_url::parse(text.substr(nul + 1), *base);
  if (!next) return;
  reads_again(*next);
  one_url(next->href(), allow_plain);
}

// A bare IP literal: read as the C library's inet_pton reads the same text
// (which stops at a NUL: a text holding one is no address here), and read
// again from its own serialization to the same address.
void ip_literal(std::string_view text) {
  auto ip = vesk_url::parse_ip_literal(text);
  if (text.find('\0') != std::string_view::npos || text.size() > 64) {
    BRELK_FUZZ_CHECK(!ip.has_value());
    return;
  }
  const std::string c_text(text);
  unsigned char v4[4], v6[16];
  const bool is4 = ::inet_pton(AF_INET, c_text.c_str(), v4) == 1;
  const bool is6 = !is4 && ::inet_pton(AF_INET6, c_text.c_str(), v6) == 1;
  BRELK_FUZZ_CHECK(ip.has_value() == (is4 || is6));
  if (!ip) return;
  BRELK_FUZZ_CHECK((ip->kind == vesk_url::HostKind::Ipv4) == is4);
  const auto bytes = vesk_url::address_bytes(*ip);
  BRELK_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), is4 ? v4 : v6));
  std::string shown = ip->serialize();
  if (shown.starts_with('[')) shown = shown.substr(1, shown.size() - 2);
  auto again = vesk_url::parse_ip_literal(shown);
  BRELK_FUZZ_CHECK(again.has_value() && vesk_url::address_bytes(*again) == bytes);
}

}  // namespace url_fuzz

BRELK_FUZZ_ENTRY(url)(const std::uint8_t* data, std::size_t size) {
  auto [flags, rest] = brelk_fuzz::select({data, size});
  const bool allow_plain = (flags & 1) != 0;
  const std::string_view text = brelk_fuzz::text(rest);
  if ((flags & 2) != 0) url_fuzz::resolved(text, allow_plain);
  else url_fuzz::one_url(text, allow_plain);
  url_fuzz::ip_literal(text);
  return 0;
}
