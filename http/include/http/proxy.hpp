// An HTTP proxy for the client, as command-line HTTP tools read one from the
// environment. A client has none unless its caller sets one
// (ClientOptions::proxy); with one, https:// requests reach their origin
// through a CONNECT tunnel, and TLS inside the tunnel verifies the origin,
// never the proxy. Plain http:// requests always go direct: the client sends
// them only to a loopback host, and a proxy would carry them, in the clear,
// to another.
#pragma once

#include <array>
#include <cstdint>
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

// An address range of a NO_PROXY entry ("10.0.0.0/8", "fd00::/8"): the
// network's bytes in network order (the first 4 for IPv4) and how many
// leading bits of an address must agree with them.
struct NoProxyRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> network{};
  unsigned bits = 0;

  // True for an IP literal of the range's family (dotted IPv4, or IPv6
  // without brackets) inside the range. Names never are: nothing is
  // resolved to judge a NO_PROXY entry.
  bool contains(std::string_view host) const;
};

// One entry of a NO_PROXY list: a host (lower case, without the leading dot
// of a domain entry; an IP literal in its canonical form, without brackets),
// and the port it is limited to when it names one; or an address range.
struct NoProxyEntry {
  std::string host;
  std::optional<std::string> port;
  std::optional<NoProxyRange> range;  // when set, `host` and `port` are unused
};

struct ProxySettings {
  std::optional<ProxyServer> https;  // for https:// requests; none: direct
  bool no_proxy_all = false;         // NO_PROXY is "*"
  std::vector<NoProxyEntry> no_proxy;

  // The proxy a request to `t` goes through; none when it goes direct (plain
  // http://, no proxy, or a NO_PROXY entry that matches the host: the host
  // itself or a domain under it, on a label boundary; or, for an IP literal,
  // a range that holds it).
  const ProxyServer* route(const Target& t) const;
};

// A proxy URL as `variable` holds it: http://[user[:password]@]host[:port],
// the scheme optional (a text that does not begin with a scheme and "://"
// has none); the port defaults to 80, a path is ignored. Any other scheme
// (https, socks...) is refused. A refusal names the variable and what is
// wrong, and holds none of the URL's text but the name of a proxy scheme
// curl knows: a user name or password left unencoded can make any part of
// the URL read as something else.
std::expected<ProxyServer, HttpError> parse_proxy_url(std::string_view variable, std::string_view value);

// A NO_PROXY list: entries separated by commas or white space, each a host
// name (a leading "." or "*." allowed), an IP literal (IPv6 with or without
// brackets) or either with ":port", or an address range: an IPv4 or IPv6
// address, "/" and a prefix length (0 to 32 or 0 to 128, /0 holding every
// address of its family). The entry "*" sends every request direct. An entry
// that does not read (a range with a bad address or prefix length) matches
// nothing, as curl's does.
void parse_no_proxy(std::string_view value, ProxySettings& into);

// The proxy settings of the environment, read as curl reads them: for
// https:// requests the first non-blank of https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY; the exceptions from the first non-blank of
// no_proxy, NO_PROXY. Only the variable chosen is read as a proxy URL; a
// refusal names it.
std::expected<ProxySettings, HttpError> proxy_settings_from(const brelk::env::Snapshot& env);

}  // namespace vesk_http
