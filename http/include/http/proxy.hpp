// An HTTP proxy for the client, as command-line HTTP tools read one from the
// environment. A client has none unless its caller sets one
// (ClientOptions::proxy); with one, https:// requests reach their origin
// through a CONNECT tunnel, and TLS inside the tunnel verifies the origin,
// never the proxy. Plain http:// requests always go direct: the client sends
// them only to a loopback host, and a proxy would carry them, in the clear,
// to another.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_snapshot.hpp"
#include "common/secret.hpp"
#include "http/client.hpp"

namespace vesk_http {

// One HTTP proxy, as a proxy URL names it.
struct ProxyServer {
  std::string variable;  // the environment variable it came from, for error texts
  std::string host;      // host names lower case, IP literals without brackets
  bool host_is_ip = false;
  std::string port;
  // The Proxy-Authorization value ("Basic " and the base64 of "user:password"
  // percent-decoded from the URL); empty when the URL names no user. Only
  // the CONNECT request carries it; it never reaches an origin, a log line or
  // an error text.
  brelk::SecretBytes authorization;
  // The proxy as error texts name it: its scheme, host and port in quotes
  // and the variable, never its credentials.
  std::string shown() const;
};

// One entry of a NO_PROXY list: a host (lower case, without the leading dot
// of a domain entry; an IP literal in its canonical form, without brackets),
// and the port it is limited to when it names one.
struct NoProxyEntry {
  std::string host;
  std::optional<std::string> port;
};

struct ProxySettings {
  std::optional<ProxyServer> https;  // for https:// requests; none: direct
  bool no_proxy_all = false;         // NO_PROXY is "*"
  std::vector<NoProxyEntry> no_proxy;

  // The proxy a request to `t` goes through; none when it goes direct (plain
  // http://, no proxy, or a NO_PROXY entry that matches the host: the host
  // itself or a domain under it, on a label boundary).
  const ProxyServer* route(const Target& t) const;
};

// A proxy URL as `variable` holds it: http://[user[:password]@]host[:port],
// the scheme optional; the port defaults to 80, a path is ignored. Any other
// scheme (https, socks...) is refused with a text that names the variable.
std::expected<ProxyServer, HttpError> parse_proxy_url(std::string_view variable, std::string_view value);

// A NO_PROXY list: entries separated by commas or white space, each a host
// name (a leading "." or "*." allowed), an IP literal (IPv6 with or without
// brackets) or either with ":port". The entry "*" sends every request direct.
void parse_no_proxy(std::string_view value, ProxySettings& into);

// The proxy settings of the environment, read as curl reads them: for
// https:// requests the first non-blank of https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY; the exceptions from the first non-blank of
// no_proxy, NO_PROXY. Only the variable chosen is read as a proxy URL; a
// refusal names it.
std::expected<ProxySettings, HttpError> proxy_settings_from(const brelk::env::Snapshot& env);

}  // namespace vesk_http
