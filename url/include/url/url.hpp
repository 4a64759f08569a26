// The one WHATWG URL parse of the system, for every text that names a
// destination an allowlist or a guard must judge: the host compared is the
// host dialled. Absolute URLs, or a reference against an absolute base. A
// domain is mapped to ASCII as browsers map it (UTS #46), so an
// international name and its "xn--" form are one host, kept and compared in
// the ASCII form. Two deliberate limits, refusals rather than guesses: the
// "file" scheme is refused, as nothing here reads files by URL; and a name
// that needs that mapping is refused when it or its ASCII form is longer
// than 4 KiB, far past any name a resolver takes, as the mapping's cost
// grows with the square of the number of labels.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_url {

// The part of the input a refusal is about, for callers that must say what
// is wrong without repeating the input (the message quotes it).
enum class UrlErrorPart { Encoding, Scheme, Host, Port, Reference };

struct UrlError {
  std::string message;  // what was refused, e.g. "invalid IPv4 address \"1.2.3.4.5\""
  UrlErrorPart part = UrlErrorPart::Reference;
};

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::None;
  std::string domain;             // Domain (ASCII form, lower case) and Opaque (percent-encoded)
  std::uint32_t ipv4 = 0;         // Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // Ipv6
  // The host as a URL writes it: dotted IPv4, bracketed compressed IPv6.
  std::string serialize() const;
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  Host host;
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one element when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  bool has_host() const { return host.kind != HostKind::None; }
  // The port a client dials: the explicit one or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;

  // The serializations Node's URL exposes under the same names.
  std::string href() const;
  std::string hostname() const { return host.serialize(); }
  std::string pathname() const;
  std::string search() const;  // "?q" or "" (also for an empty query)
  std::string hash() const;    // "#f" or ""
  std::string origin() const;  // "scheme://host[:port]" or "null"
  // Path plus "?" and query: the origin-form target of an HTTP request.
  std::string path_and_query() const;
};

// The scheme's default port, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

std::expected<Url, UrlError> parse(std::string_view input);
// `input` read against `base`, as a browser resolves a link (a redirect's
// Location): a relative reference takes what it lacks from the base. The
// parser's working copies are wiped; `username` and `password` of the
// result are the caller's to wipe.
std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

// Host parsing on its own (the host of a special URL), for guards that are
// handed a bare host.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special = true);

// True for localhost, 127.0.0.0/8 and [::1].
bool is_loopback(const Host& host);

// An IP address written in its standard text form and nothing else: four
// decimal octets without leading zeros ("192.0.2.1"), or IPv6 as RFC 4291
// writes it (one to four hex digits a group, at most one "::" standing for
// one or more zero groups, an optional dotted IPv4 tail), without brackets,
// zone or prefix length. The whole text is the literal: a NUL or any other
// byte before or after it makes the text no address. The one answer to "is
// this text an IP address" for rules that judge a bare text (a SOCKS host
// name, a policy's ip(), a CIDR's address); a host inside a URL is read by
// parse() or parse_host() instead, which also take the other IPv4 forms.
std::optional<Host> parse_ip_literal(std::string_view text);

// is_loopback for a host written as bare text rather than read from a URL:
// exactly "localhost" (a rule that ignores case lowers the text first), or
// an IP literal (parse_ip_literal) in 127.0.0.0/8 or ::1.
bool is_loopback_literal(std::string_view host);

// The address of an Ipv4 or Ipv6 host in network byte order: 4 or 16 bytes;
// empty for any other host.
std::vector<std::uint8_t> address_bytes(const Host& host);

// The allowlist form: scheme "://" host [":" port] path without its trailing
// slashes; no userinfo, query or fragment. Empty when the URL has no host.
std::string canonicalize(const Url& url);

}  // namespace vesk_url
