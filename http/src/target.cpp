// Reading URLs the way the client uses them: the request target, the
// loopback rule for plain http:// and the parts callers compare. Every URL
// is read by the WHATWG parse of url/, the parse the allowlists use.
#include "target.hpp"

#include "common/quote.hpp"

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

bool is_field_value(std::string_view s) {
  // A value goes out as the caller gave it: only the bytes that could end
  // the line or that no receiver takes as text are refused.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// What an error text may say about a URL: its scheme, host and port. The
// user information, path, query and fragment stay out, since they can hold a
// password or a token that would otherwise reach the logs through the
// callers that pass these texts on. A text that does not parse is named by
// its scheme only, and only when that reads as one.
std::string shown_origin(const vesk_url::Url& url) {
  // Without a host the text after the scheme may be anything, and the
  // "scheme" itself may be a user name ("admin:password@host/").
  if (!url.has_host() || url.host.kind == vesk_url::HostKind::Empty) return "(not shown)";
  std::string s = url.scheme + "://" + url.host.serialize();
  if (url.port) s += ":" + std::to_string(*url.port);
  return brelk::quoted(s);
}

std::string shown_url(std::string_view url) {
  if (auto parsed = vesk_url::parse(url); parsed && parsed->has_host()) return shown_origin(*parsed);
  // Only a scheme followed by "://": in "user:password@host" the user name
  // would read as one.
  const auto colon = url.find("://");
  const auto scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  const bool readable = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                        std::all_of(scheme.begin(), scheme.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  return readable ? fmt::format("with scheme {} (the rest not shown)", brelk::quoted(lower(scheme))) : "(not shown)";
}

// The parser's reasons name the host or port they refuse, never the user
// information, path or query.
std::expected<Target, HttpError> parse_target(std::string_view url) {
  auto parsed = vesk_url::parse(url);
  if (!parsed)
    return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("invalid URL {}: {}", shown_url(url), parsed.error().message)));
  return target_of(*parsed);
}

std::expected<void, HttpError> check_scheme(const Target& t, bool allow_plain_loopback) {
  if (t.tls) return {};
  if (!allow_plain_loopback)
    return std::unexpected(err(HttpErrorKind::SchemeRefused,
                               fmt::format("refusing plain http:// URL {}: use https", brelk::quoted("http://" + t.host_header))));
  if (!t.loopback) {
    auto e = err(HttpErrorKind::SchemeRefused,
                 fmt::format("refusing plain http:// to non-loopback host {}: use https (plain http is allowed only to localhost, 127.0.0.0/8 or ::1)", brelk::quoted(t.host)));
    e.host = t.host;
    return std::unexpected(std::move(e));
  }
  return {};
}

std::optional<DialHost> dial_host_of(const vesk_url::Host& host) {
  switch (host.kind) {
    case vesk_url::HostKind::Ipv4: return DialHost{host.serialize(), true};
    case vesk_url::HostKind::Ipv6: {
      const auto bracketed = host.serialize();
      return DialHost{bracketed.substr(1, bracketed.size() - 2), true};
    }
    case vesk_url::HostKind::Domain: return DialHost{host.domain, false};
    default: return std::nullopt;
  }
}

}  // namespace detail

using detail::err;
using detail::lower;

std::expected<Target, HttpError> target_of(const vesk_url::Url& url) {
  Target t;
  auto dial = detail::dial_host_of(url.host);
  if (!dial)
    return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} has no usable host", detail::shown_origin(url))));
  t.host = std::move(dial->host);
  t.host_is_ip = dial->is_ip;
  if (!url.username.empty() || !url.password.empty())
    return std::unexpected(err(HttpErrorKind::BadUrl, fmt::format("URL {} carries credentials before its host; pass them in a header instead",
                                                                  detail::shown_origin(url))));
  if (url.scheme == "https") t.tls = true;
  else if (url.scheme != "http")
    return std::unexpected(err(HttpErrorKind::SchemeRefused, fmt::format("refusing URL scheme {}: use https", brelk::quoted(url.scheme))));
  t.loopback = vesk_url::is_loopback(url.host);
  t.port = std::to_string(*url.port_or_default());
  t.host_header = url.host.serialize();
  if (url.port) t.host_header += ":" + t.port;
  t.path = url.path_and_query();
  return t;
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return std::nullopt;
}

bool is_loopback_host(std::string_view url) {
  auto parsed = vesk_url::parse(url);
  return parsed && vesk_url::is_loopback(parsed->host);
}

std::optional<UrlParts> url_parts(std::string_view url) {
  auto parsed = vesk_url::parse(url);
  if (!parsed) return std::nullopt;
  UrlParts parts{parsed->scheme, {}};
  switch (parsed->host.kind) {
    case vesk_url::HostKind::Ipv6: {
      auto bracketed = parsed->host.serialize();
      parts.host = bracketed.substr(1, bracketed.size() - 2);
      break;
    }
    case vesk_url::HostKind::Ipv4:
    case vesk_url::HostKind::Domain:
    case vesk_url::HostKind::Opaque:
      parts.host = parsed->host.serialize();
      break;
    default:
      return std::nullopt;
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

}  // namespace vesk_http
