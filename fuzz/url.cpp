// URLs as the HTTP client reads them: the one URL parse, the request target
// taken from it, the loopback rule and the parts callers compare. The input
// is the URL text; the first byte says whether plain http:// to loopback is
// allowed.
//
// A refusal may name the scheme, host and port only: its text depends on
// nothing in the user information, path, query or fragment but whether they
// are there. That is checked by reading the URL again with every letter and
// digit of those parts swapped for another of its kind (hex digits for hex
// digits, so escapes stay escapes), which leaves what parses unchanged; the
// two refusals must be the same text.
#include <boost/url/url_view.hpp>

#include <string>

#include "fuzz.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "target.hpp"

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

void swap_range(std::string& s, const char* base, std::string_view part) {
  if (part.empty()) return;
  const auto at = static_cast<std::size_t>(part.data() - base);
  for (std::size_t i = at; i < at + part.size(); ++i) s[i] = swapped(s[i]);
}

// The URL with its private parts swapped, or the text after "://" swapped
// when it does not parse.
std::string private_parts_swapped(std::string_view url) {
  std::string out(url);
  auto parsed = vesk_http::parse_url(url);
  if (!parsed) {
    const auto colon = url.find("://");
    if (colon != std::string_view::npos)
      for (std::size_t i = colon + 3; i < out.size(); ++i) out[i] = swapped(out[i]);
    else
      for (auto& c : out) c = swapped(c);  // nothing in it reads as a scheme to show
    return out;
  }
  swap_range(out, url.data(), parsed->encoded_userinfo());
  swap_range(out, url.data(), parsed->encoded_path());
  swap_range(out, url.data(), parsed->encoded_query());
  swap_range(out, url.data(), parsed->encoded_fragment());
  return out;
}

// The client's reading of a URL with its plain-http rule.
std::expected<vesk_http::Target, vesk_http::HttpError> read_target(std::string_view url, bool allow_plain) {
  auto t = vesk_http::detail::parse_target(url);
  if (!t) return t;
  if (auto ok = vesk_http::detail::check_scheme(*t, allow_plain); !ok) return std::unexpected(ok.error());
  return t;
}

}  // namespace url_fuzz

BRELK_FUZZ_ENTRY(url)(const std::uint8_t* data, std::size_t size) {
  auto [flags, rest] = brelk_fuzz::select({data, size});
  const bool allow_plain = (flags & 1) != 0;
  const std::string_view url = brelk_fuzz::text(rest);

  auto parsed = vesk_http::parse_url(url);
  auto target = read_target(url, allow_plain);
  const bool loopback = vesk_http::is_loopback_host(url);
  auto parts = vesk_http::url_parts(url);

  if (parsed && parsed->has_authority()) {
    // Boost.URL's reading of a path glued to the authority is refused.
    const auto path = parsed->encoded_path();
    BRELK_FUZZ_CHECK(path.empty() || path.starts_with("/"));
  }
  if (loopback) BRELK_FUZZ_CHECK(parts.has_value());
  if (target) {
    BRELK_FUZZ_CHECK(parsed.has_value() && parts.has_value() && !target->host.empty());
    BRELK_FUZZ_CHECK(target->host == parts->host);
    BRELK_FUZZ_CHECK(target->path.starts_with("/"));
    BRELK_FUZZ_CHECK(!vesk_http::detail::has_line_break(target->path) &&
                     !vesk_http::detail::has_line_break(target->host_header));
    // Plain http:// only where allowed, and only to loopback.
    if (!target->tls) BRELK_FUZZ_CHECK(allow_plain && loopback);
    return 0;
  }

  const std::string other = private_parts_swapped(url);
  if (vesk_http::parse_url(other).has_value() != parsed.has_value()) return 0;
  auto again = read_target(other, allow_plain);
  BRELK_FUZZ_CHECK(!again.has_value());
  BRELK_FUZZ_CHECK(again.error().kind == target.error().kind);
  if (again.error().message != target.error().message) {
    std::fprintf(stderr, "refusal texts differ:\n  %s\n  %s\n", target.error().message.c_str(),
                 again.error().message.c_str());
    BRELK_FUZZ_CHECK(again.error().message == target.error().message);
  }
  return 0;
}
