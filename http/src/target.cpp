// Reading URLs the way the client uses them: the request target, the
// loopback rule for plain http:// and the parts callers compare.
#include "target.hpp"

#include "http/url.hpp"

#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vesk_http {

namespace detail {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// What an error text may say about a URL: its scheme, host and port. The
// user information, path, query and fragment stay out, since they can hold a
// password or a token that would otherwise reach the logs through the
// callers that pass these texts on. A text that does not parse is named by
// its scheme only, and only when that reads as one.
std::string shown_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (parsed && parsed->has_authority())
    return fmt::format("{:?}", lower(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port()));
  // Only a scheme followed by "://": in "user:password@host" the user name
  // would read as one.
  const auto colon = url.find("://");
  const auto scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  const bool readable = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                        std::all_of(scheme.begin(), scheme.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  return readable ? fmt::format("with scheme {:?} (the rest not shown)", lower(scheme)) : "(not shown)";
}

// Whether a decoded host name is one the resolver and the Host header see
// whole: no control character and no space. A percent-encoded NUL would cut
// the name short where it is resolved and verified ("a.example%00.b" reaches
// a.example), and an encoded line break would end the Host header early and
// add headers the URL does not show.
bool plain_host_name(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

std::expected<Target, HttpError> parse_target(std::string_view url, bool allow_plain_loopback) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("invalid URL {}: expected https://host[:port]/path", shown_url(url))));
  Target t;
  std::string scheme = lower(parsed->scheme());
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = parsed->host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = parsed->host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = lower(parsed->host_name());
      if (!plain_host_name(t.host))
        return std::unexpected(err(HttpErrorKind::BadUrl,
                                   fmt::format("URL {} names its host with an encoded control character or space; "
                                               "write the host name as it is resolved",
                                               shown_url(url))));
      break;
    default:
      return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} has no usable host", shown_url(url))));
  }
  if (t.host.empty()) return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} has no host", shown_url(url))));
  if (parsed->has_userinfo())
    return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} carries credentials before its host; pass them in a header instead", shown_url(url))));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme == "http") {
    if (!allow_plain_loopback)
      return std::unexpected(err(HttpErrorKind::SchemeRefused, fmt::format("refusing plain http:// URL {}: use https", shown_url(url))));
    if (!is_loopback_host(url))
      return std::unexpected(err(HttpErrorKind::SchemeRefused,
                                 fmt::format("refusing plain http:// to non-loopback host {:?}: use https (plain http is allowed only to localhost, 127.0.0.0/8 or ::1)", t.host)));
  } else {
    return std::unexpected(err(HttpErrorKind::SchemeRefused, fmt::format("refusing URL scheme {:?}: use https", scheme)));
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  std::string hh = parsed->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = parsed->has_port() ? hh + ":" + t.port : hh;
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

}  // namespace detail

using detail::lower;

std::optional<std::string> Response::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return std::nullopt;
}

bool is_loopback_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return lower(parsed->host_name()) == "localhost";
    default:
      return false;
  }
}

std::optional<UrlParts> url_parts(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  UrlParts parts{std::string(parsed->scheme()), {}};
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      parts.host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      parts.host = parsed->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      parts.host = lower(parsed->host_name());
      if (!detail::plain_host_name(parts.host)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

}  // namespace vesk_http
