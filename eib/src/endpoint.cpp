// Endpoint guards and the operator's trust-anchor bundle.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "common/codec.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "eib/client.hpp"
#include "http/client.hpp"
#include "url/url.hpp"

namespace vesk_eib {

// Blocked leaves the switch for the last return, the one text that names the field.
// RefreshRejected ignores detail, so its text is fixed.
std::string ClientError::text() const {
  switch (kind) {
    case Kind::ClientBuild: return "oauth2 client construction failed: " + detail;
    case Kind::TrustAnchor: return "operator-declared TLS trust anchor rejected: " + detail;
    case Kind::Protocol: return "oauth2 protocol error: " + detail;
    case Kind::Transport: return "http transport error: " + detail;
    case Kind::RefreshRejected: return "refresh token rejected by provider (grant likely revoked)";
    case Kind::MissingField: return "token response missing required field: " + detail;
    case Kind::Blocked: break;
  }
  return "blocked " + field + ": " + detail;
}

namespace {

bool in(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

bool private_v4(std::uint32_t a) {
  return in(a, ip(10, 0, 0, 0), 8) || in(a, ip(127, 0, 0, 0), 8) || in(a, ip(169, 254, 0, 0), 16) ||
         in(a, ip(172, 16, 0, 0), 12) || in(a, ip(192, 168, 0, 0), 16) || a == 0;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

// The well-known instance-metadata name of the major clouds.
constexpr std::string_view kMetadataHost = "metadata.google.internal";

}  // namespace

bool is_internal_host(std::string_view host) {
  // Addresses in their plain textual forms only: the host arrives as a URL
  // writes it, already canonical.
  if (auto h = vesk_url::parse_ip_literal(host); h && h->kind == vesk_url::HostKind::Ipv4) {
    const std::uint32_t a = h->ipv4;
    return private_v4(a) || in(a, ip(100, 64, 0, 0), 10) || a == 0xffffffffu;
  } else if (h) {
    const auto& g = h->ipv6;
    bool zero5 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    if (zero5 && g[5] == 0 && g[6] == 0 && (g[7] == 0 || g[7] == 1)) return true;
    if (zero5 && (g[5] == 0 || g[5] == 0xffff)) return private_v4((std::uint32_t{g[6]} << 16) | g[7]);
    // The masks keep 7 and 10 bits: fc00 to fdff is unique local, fe80 to febf is link-local.
    return (g[0] & 0xfe00) == 0xfc00 || (g[0] & 0xffc0) == 0xfe80;
  }
  // Trailing dots only mark a name as fully qualified, so they are dropped before comparing; a
  // name with nothing left counts as internal.
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return true;
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A name without a dot, such as db, counts as internal whatever it is, so the suffix tests
  // matter for dotted names such as api.localhost.
  return name == "localhost" || ends_with(name, ".localhost") || name == "metadata" || name == kMetadataHost ||
         ends_with(name, ".internal") || name == "internal" || name.find('.') == std::string::npos;
}

// A non-empty allowlist decides alone: a listed origin passes without the internal-host test, and
// an unlisted one is refused even when public. The https rule comes earlier, so it binds listed
// origins too.
std::expected<void, ClientError> validate_oauth_endpoint_url(std::string_view field, std::string_view url,
                                                             std::span<const std::string> allowlist) {
  auto blocked = [&](std::string reason) {
    return std::unexpected(ClientError{ClientError::Kind::Blocked, std::move(reason), std::string(field)});
  };
  auto u = vesk_url::parse(url);
  if (!u) return blocked("unparseable URL: " + u.error().message);
  if (u->scheme != "https") return blocked("scheme must be https, got `" + u->scheme + "`");
  if (!allowlist.empty()) {
    // Matching is by exact text, so entries must have the form origin() yields, which is what
    // parse_entry returns.
    const std::string origin = u->origin();
    for (const auto& a : allowlist)
      if (a == origin) return {};
    return blocked("origin `" + origin + "` is not in the operator-declared allowlist");
  }
  if (!u->has_host()) return blocked("URL has no host");
  const std::string host = u->hostname();
  if (is_internal_host(host)) return blocked("host `" + host + "` is internal/loopback/link-local/metadata");
  return {};
}

// Returns the entry's normalized origin with a flag for an internal host. Such a host is reported
// to the caller, not refused.
std::expected<AllowlistEntryAudit, brelk::Error> EndpointAllowlist::parse_entry(std::string_view entry) {
  const std::string quoted = brelk::quoted(entry);
  auto u = vesk_url::parse(entry);
  if (!u) return std::unexpected(brelk::Error("entry " + quoted + " is not a valid URL: " + u.error().message));
  const std::string path = u->pathname();
  if ((!path.empty() && path != "/") || u->query || u->fragment)
    return std::unexpected(brelk::Error(
        "entry " + quoted + " must be a bare origin (scheme://host[:port]) with no path, query, or fragment"));
  if (!u->has_host() || u->host.kind == vesk_url::HostKind::Empty)
    return std::unexpected(brelk::Error("entry " + quoted + " has no host"));
  return AllowlistEntryAudit{u->origin(), is_internal_host(u->hostname())};
}

std::string hex_sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d{};
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return brelk::codec::hex_encode(d);
}

namespace {

// Takes the earliest queued error and drops the rest, so a later failure on this thread cannot
// report a stale one.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

}  // namespace

// The bundle is read two ways: the HTTP client counts its certificates, then the scan below
// extracts each block's DER for the audits. One bad block refuses the whole bundle.
std::expected<TlsTrustAnchors, ClientError> TlsTrustAnchors::from_pem_bundle(std::string bytes) {
  auto refuse = [](std::string detail) {
    return std::unexpected(ClientError{ClientError::Kind::TrustAnchor, std::move(detail), {}});
  };
  // Read by the HTTP client's own reader: the count is the one the TLS layer
  // will see, and a block it cannot take is refused here rather than left to
  // fail every exchange once the broker runs.
  auto read = vesk_http::read_root_pems(bytes);
  if (!read) return refuse("PEM bundle did not parse: " + read.error().message);
  const std::size_t n = *read;
  if (n == 0) return refuse("PEM bundle contained no certificates");
  if (!brelk::is_valid_utf8(bytes)) return refuse("PEM bundle is not valid UTF-8");

  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<std::uint8_t>> ders;
  for (std::size_t at = 0;;) {
    const auto b = bytes.find(kBegin, at);
    if (b == std::string::npos) break;
    const std::size_t index = ders.size();
    const auto e = bytes.find(kEnd, b + kBegin.size());
    if (e == std::string::npos) return refuse(fmt::format("PEM block {} has a BEGIN with no matching END", index));
    // RFC 7468: base64 between the markers, white space allowed anywhere.
    std::string b64;
    for (char c : std::string_view(bytes).substr(b + kBegin.size(), e - b - kBegin.size()))
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    auto der = brelk::codec::base64_decode(b64);
    if (!der || der->empty())
      return refuse(fmt::format("PEM block {} did not decode: {}", index, der ? "empty block" : "invalid base64"));
    ders.push_back(std::move(*der));
    at = e + kEnd.size();
  }
  // The text handed on is the whole bundle while the audits come from the scan, so a count of 2
  // against 1 would leave a certificate in use with no audit.
  if (ders.size() != n)
    return refuse(fmt::format("PEM bundle is ambiguous: the TLS backend parsed {} certificate(s), the block scan found "
                              "{} — refusing rather than auditing the wrong one",
                              n, ders.size()));
  TlsTrustAnchors out;
  for (std::size_t i = 0; i < ders.size(); ++i) {
    const auto& der = ders[i];
    // d2i_X509 advances p past what it parsed, so a p short of the end reveals trailing bytes.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert || p != der.data() + der.size())
      return refuse(fmt::format("PEM block {} is not a well-formed X.509 certificate: {}", i,
                                cert ? std::string("trailing bytes after the certificate") : openssl_error()));
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(mem.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // data points into the BIO's own buffer and has no terminator, so the string below copies it
    // by length while mem is still alive.
    const long len = BIO_get_mem_data(mem.get(), &data);
    out.audits.push_back({i, std::string(data, static_cast<std::size_t>(len)), hex_sha256(der)});
  }
  out.pem = std::move(bytes);
  return out;
}

}  // namespace vesk_eib
