// Reading proxy settings from the environment, and the choice between a
// proxy and a direct connection for one request.
#include "http/proxy.hpp"

#include "target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/quote.hpp"
#include "common/wiping.hpp"
#include "url/url.hpp"

namespace vesk_http {

using detail::err;
using detail::lower;

namespace {

// The user information of a URL as the parser keeps it is percent-decoded
// onto the end of a string whose room the caller has reserved (a string
// that grows leaves its old storage unwiped).
using brelk::codec::percent_decode_into;

// The Proxy-Authorization value for the URL's user and password, built in
// room reserved up front so no copy of the credentials is left unwiped.
std::expected<brelk::SecretBytes, HttpError> basic_authorization(std::string_view variable, vesk_url::Url& url) {
  std::string pair;
  const brelk::WipeStringOnExit wipe_pair(pair);
  pair.reserve(url.username.size() + url.password.size() + 1);
  percent_decode_into(url.username, pair);
  if (pair.find(':') != std::string::npos)
    return std::unexpected(err(HttpErrorKind::BadUrl,
                               fmt::format("{}: the proxy user name holds a \":\" once percent-decoded, which Basic "
                                           "authentication cannot carry; write it as %3A only inside the password",
                                           variable)));
  pair.push_back(':');
  percent_decode_into(url.password, pair);
  std::string encoded = brelk::codec::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
  const brelk::WipeStringOnExit wipe_encoded(encoded);
  brelk::SecretBytes out;
  out.reserve(6 + encoded.size());
  out.append("Basic ");
  out.append(encoded);
  return out;
}

// The first of `names` set to something other than white space.
std::optional<std::pair<std::string_view, std::string>> first_set(const brelk::env::Snapshot& env,
                                                                  std::span<const std::string_view> names) {
  for (auto name : names) {
    auto value = env.raw(name);
    if (!value) continue;
    if (!brelk::env::trim_whitespace(*value).empty()) return std::pair{name, std::move(*value)};
    brelk::wipe_string(*value);
  }
  return std::nullopt;
}

// A NO_PROXY host in the form the client holds a target's host in: IP
// literals canonical, names lower case.
std::string canonical_host(std::string_view host) {
  const bool v6 = host.find(':') != std::string_view::npos;
  const std::string bracketed = v6 ? "[" + std::string(host) + "]" : std::string(host);
  if (auto parsed = vesk_url::parse_host(bracketed)) {
    if (parsed->kind == vesk_url::HostKind::Ipv6) {
      auto s = parsed->serialize();
      return s.substr(1, s.size() - 2);
    }
    if (parsed->kind == vesk_url::HostKind::Ipv4 || parsed->kind == vesk_url::HostKind::Domain)
      return parsed->serialize();
  }
  return lower(host);
}

std::string_view without_final_dot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// An IP literal of the family asked for, in its standard text form only (so
// only the strict dotted quad for IPv4, as curl compares NO_PROXY
// addresses), into `out` in network order.
bool read_address(bool v6, std::string_view text, std::array<std::uint8_t, 16>& out) {
  auto ip = vesk_url::parse_ip_literal(text);
  if (!ip || (ip->kind == vesk_url::HostKind::Ipv6) != v6) return false;
  const auto bytes = vesk_url::address_bytes(*ip);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// "address/bits" of a NO_PROXY entry; nothing when either half does not
// read, so that the entry matches nothing. curl 7.88 reads the prefix
// length loosely (a non-numeric one counts as a whole-address compare); a
// range that does not say how wide it is names no range here.
std::optional<NoProxyRange> read_range(std::string_view address, std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 3 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned bits = 0;
  for (char c : prefix) bits = bits * 10 + static_cast<unsigned>(c - '0');
  if (address.size() >= 2 && address.starts_with('[') && address.ends_with(']'))
    address = address.substr(1, address.size() - 2);
  NoProxyRange r;
  r.v6 = address.find(':') != std::string_view::npos;
  if (!read_address(r.v6, address, r.network)) return std::nullopt;
  if (bits > (r.v6 ? 128u : 32u)) return std::nullopt;
  r.bits = bits;
  return r;
}

// The proxy schemes curl knows, the only scheme texts a refusal repeats:
// anything else in that place may be a user name written without "://".
bool known_proxy_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kKnown = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  return std::find(kKnown.begin(), kKnown.end(), scheme) != kKnown.end();
}

// Whether a proxy URL begins with a scheme: letters, digits, "+", "-" or "."
// after a letter, then "://". In "user:password@host" the user name is no
// scheme, nor is "user" in "user:pass://word@host".
bool begins_with_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  std::size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return s.substr(i).starts_with("://");
}

// What is wrong with a proxy URL that does not read, by the part the URL
// reader refused; never its text, which quotes the refused part (a password
// with an unencoded "/" makes the rest of it read as a host and a port).
std::string unreadable_part(vesk_url::UrlErrorPart part) {
  constexpr std::string_view kEncode =
      "a \"/\", \"?\", \"#\" or \"\\\" in the user name or password must be percent-encoded: %2F, %3F, %23, %5C";
  switch (part) {
    case vesk_url::UrlErrorPart::Encoding: return "the proxy URL is not valid UTF-8";
    case vesk_url::UrlErrorPart::Scheme: return "the proxy URL's scheme is not supported (only an HTTP proxy is)";
    case vesk_url::UrlErrorPart::Host:
      return fmt::format("the proxy URL's host is missing or is neither a host name nor an IP address ({})", kEncode);
    case vesk_url::UrlErrorPart::Port:
      return fmt::format("the proxy URL's port is not a number from 0 to 65535 ({})", kEncode);
    case vesk_url::UrlErrorPart::Reference: break;
  }
  return "the proxy URL does not read";
}

}  // namespace

bool NoProxyRange::contains(std::string_view host) const {
  std::array<std::uint8_t, 16> address{};
  if (!read_address(v6, host, address)) return false;
  const std::size_t whole = bits / 8;
  if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(whole), network.begin()))
    return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return ((address[whole] ^ network[whole]) & mask) == 0;
}

std::string ProxyServer::shown() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{} (from {})", brelk::quoted(fmt::format("http://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port)),
                     variable);
}

std::expected<ProxyServer, HttpError> parse_proxy_url(std::string_view variable, std::string_view value) {
  // No refusal below repeats any of `value`: an unencoded character can
  // shift a password into any part of the URL.
  constexpr std::string_view kForm = "give an http:// proxy URL: http://[user:password@]host[:port]";
  const std::string_view trimmed = brelk::env::trim_whitespace(value);
  std::string text;
  const brelk::WipeStringOnExit wipe_text(text);
  const bool has_scheme = begins_with_scheme(trimmed);
  text.reserve(trimmed.size() + 7);
  if (!has_scheme) text.append("http://");
  text.append(trimmed);
  auto parsed = vesk_url::parse(text);
  if (!parsed)
    return std::unexpected(
        err(HttpErrorKind::BadUrl, fmt::format("{}: {}; {}", variable, unreadable_part(parsed.error().part), kForm)));
  auto& url = *parsed;
  const brelk::WipeStringOnExit wipe_user(url.username);
  const brelk::WipeStringOnExit wipe_password(url.password);
  if (url.scheme != "http") {
    const std::string scheme = known_proxy_scheme(url.scheme) ? "proxy scheme " + brelk::quoted(url.scheme)
                                                              : std::string("the proxy URL's scheme");
    return std::unexpected(err(HttpErrorKind::SchemeRefused,
                               fmt::format("{}: {} is not supported (only an HTTP proxy is); {}", variable, scheme, kForm)));
  }
  ProxyServer out;
  out.variable = std::string(variable);
  auto dial = detail::dial_host_of(url.host);
  if (!dial)
    return std::unexpected(
        err(HttpErrorKind::BadUrl, fmt::format("{}: the proxy URL names no usable host; {}", variable, kForm)));
  out.host = std::move(dial->host);
  out.host_is_ip = dial->is_ip;
  out.port = std::to_string(*url.port_or_default());
  if (!url.username.empty() || !url.password.empty()) {
    auto authorization = basic_authorization(variable, url);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    out.authorization = std::move(*authorization);
  }
  return out;
}

void parse_no_proxy(std::string_view value, ProxySettings& into) {
  std::size_t i = 0;
  auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < value.size()) {
    while (i < value.size() && separator(value[i])) ++i;
    std::size_t end = i;
    while (end < value.size() && !separator(value[end])) ++end;
    std::string_view entry = value.substr(i, end - i);
    i = end;
    if (entry.empty()) continue;
    if (entry == "*") {
      into.no_proxy_all = true;
      continue;
    }
    NoProxyEntry e;
    // A range: no host name holds a "/".
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      e.range = read_range(entry.substr(0, slash), entry.substr(slash + 1));
      if (e.range) into.no_proxy.push_back(std::move(e));
      continue;
    }
    std::string_view host = entry;
    if (entry.starts_with('[')) {
      const auto close = entry.find(']');
      if (close == std::string_view::npos) continue;  // names no host: matches none
      host = entry.substr(1, close - 1);
      if (entry.substr(close + 1).starts_with(':')) e.port = std::string(entry.substr(close + 2));
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      host = entry.substr(0, colon);
      e.port = std::string(entry.substr(colon + 1));
    }
    if (host.starts_with("*.")) host.remove_prefix(2);
    else if (host.starts_with('.')) host.remove_prefix(1);
    host = without_final_dot(host);
    if (host.empty()) continue;
    e.host = canonical_host(host);
    into.no_proxy.push_back(std::move(e));
  }
}

const ProxyServer* ProxySettings::route(const Target& t) const {
  if (!https || !t.tls || no_proxy_all) return nullptr;
  const std::string_view host = without_final_dot(t.host);
  for (const auto& e : no_proxy) {
    if (e.range) {
      if (t.host_is_ip && e.range->contains(t.host)) return nullptr;
      continue;
    }
    if (e.port && *e.port != t.port) continue;
    if (host == e.host) return nullptr;
    if (!t.host_is_ip && host.size() > e.host.size() && host.ends_with(e.host) &&
        host[host.size() - e.host.size() - 1] == '.')
      return nullptr;
  }
  return &*https;
}

std::expected<ProxySettings, HttpError> proxy_settings_from(const brelk::env::Snapshot& env) {
  ProxySettings out;
  constexpr std::array<std::string_view, 4> kHttps = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  auto chosen = first_set(env, kHttps);
  if (!chosen) return out;
  const brelk::WipeStringOnExit wipe_value(chosen->second);
  auto server = parse_proxy_url(chosen->first, chosen->second);
  if (!server) return std::unexpected(std::move(server.error()));
  out.https = std::move(*server);
  constexpr std::array<std::string_view, 2> kNoProxy = {"no_proxy", "NO_PROXY"};
  if (auto except = first_set(env, kNoProxy)) parse_no_proxy(except->second, out);
  return out;
}

}  // namespace vesk_http
