/*
 * Fetches an issuer's signing keys over HTTP and caches them per issuer. resolve answers from the
 * cache if it may; otherwise jwks_uri_for settles the key-set URL, fetch_jwks downloads and parses
 * the set, and resolve stores it with its lifetime. The mutex guards the cache and is released
 * before each network wait, so two calls for one issuer may both fetch, and the last to finish
 * sets the entry. Failures come back as KeysUnavailable and leave an older entry in place.
 */
#include "idp_authn/jwks.hpp"
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "json/reader.hpp"

namespace vesk_idp_authn::jwks {
namespace {

using Kind = IdpAuthnError::Kind;

std::unexpected<IdpAuthnError> unavailable() { return std::unexpected(IdpAuthnError::of(Kind::KeysUnavailable)); }

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The header's text when it is only tab and visible ASCII.
std::optional<std::string> cache_control_of(const vesk_http::Response& r) {
  auto v = r.header("Cache-Control");
  if (!v) return std::nullopt;
  // Where char is signed, a byte above 0x7f is negative and fails the first bound; where it is
  // unsigned, it fails the second. A refused header counts as absent, which ttl_for turns into 300
  // s.
  for (const char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return v;
}

}  // namespace

bool CacheEntry::is_fresh(std::chrono::steady_clock::time_point now) const { return now - fetched_at < ttl; }

std::expected<std::shared_ptr<HttpJwksResolver>, IdpAuthnError> HttpJwksResolver::create(
    std::optional<vesk_http::ClientOptions> options) {
  vesk_http::ClientOptions o = options.value_or(vesk_http::ClientOptions{});
  // The smaller value wins: a caller's 3 s stays 3 s, while 30 s becomes 5 s. An unset connect
  // timeout becomes 5 s as well.
  o.total_timeout = std::min<std::chrono::milliseconds>(o.total_timeout, kRequestTimeout);
  o.connect_timeout = std::min<std::chrono::milliseconds>(o.connect_timeout.value_or(kRequestTimeout), kRequestTimeout);
  o.max_redirects = 0;  // a redirect is a failure, never followed
  o.body_cap = kBodyCap;
  o.allow_plain_loopback = true;  // the URL check below keeps http to loopback
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<HttpJwksResolver>(new HttpJwksResolver(std::move(o)));
}

// Walks the comma-separated directives and skips a max-age that does not parse, so "no-cache,
// max-age=x, max-age=+600" gives 600.
std::optional<std::uint64_t> HttpJwksResolver::parse_max_age(std::optional<std::string_view> cache_control) {
  if (!cache_control) return std::nullopt;
  std::string_view rest = *cache_control;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view directive = brelk::env::trim_whitespace(rest.substr(0, comma));
    if (directive.starts_with("max-age=")) {
      std::string_view value = brelk::env::trim_whitespace(directive.substr(8));
      if (value.starts_with('+')) value.remove_prefix(1);
      std::uint64_t n = 0;
      bool ok = !value.empty();
      for (const char c : value) {
        // Tests before multiplying whether n * 10 plus the digit would pass UINT64_MAX. With n at
        // 1844674407370955161 a 5 still fits and a 6 does not. A number too large is dropped like
        // any other bad value, not clamped.
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) return n;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

// 60 gives 300 s, 3600 stays 3600 s and 200000 gives 86400 s. The bounds are compared as unsigned
// numbers before the conversion, because seconds are signed and a huge max-age could turn
// negative.
std::chrono::seconds HttpJwksResolver::ttl_for(std::optional<std::string_view> cache_control) {
  const auto max_age = parse_max_age(cache_control);
  if (!max_age) return kMinTtl;
  if (*max_age < static_cast<std::uint64_t>(kMinTtl.count())) return kMinTtl;
  if (*max_age > static_cast<std::uint64_t>(kMaxTtl.count())) return kMaxTtl;
  return std::chrono::seconds(*max_age);
}

std::expected<void, IdpAuthnError> HttpJwksResolver::assert_same_origin_https(std::string_view issuer,
                                                                             std::string_view candidate) {
  // Unlike assert_key_transport this has no loopback exception: an issuer on http loopback must
  // still name an https key URL.
  const auto i = vesk_http::url_parts(issuer);
  const auto c = vesk_http::url_parts(candidate);
  // Keys from another host, or over plain http, could be anyone's.
  if (!i || !c || c->scheme != "https" || !iequal(i->host, c->host)) return unavailable();
  return {};
}

std::expected<void, IdpAuthnError> HttpJwksResolver::assert_key_transport(std::string_view url) {
  // Signing keys fetched in the clear from a remote host could be swapped by
  // anyone on the path, and with them every identity token forged.
  const auto parts = vesk_http::url_parts(url);
  if (!parts) return unavailable();
  if (iequal(parts->scheme, "https")) return {};
  if (iequal(parts->scheme, "http") && vesk_http::is_loopback_host(url)) return {};
  return unavailable();
}

std::string HttpJwksResolver::discovery_url(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

boost::asio::awaitable<std::expected<std::string, IdpAuthnError>> HttpJwksResolver::jwks_uri_for(
    const std::string& issuer, const std::optional<std::string>& fixed) {
  // A configured URL skips discovery and may lie on another host than the issuer. A discovered one
  // comes from a downloaded document, so it has to pass the same-host check below.
  if (fixed) {
    if (auto ok = assert_key_transport(*fixed); !ok) co_return std::unexpected(ok.error());
    co_return *fixed;
  }
  const std::string url = discovery_url(issuer);
  if (auto ok = assert_key_transport(url); !ok) co_return std::unexpected(ok.error());
  // Built as a named value: g++ 12 mishandles a temporary argument of a
  // coroutine inside co_await.
  vesk_http::Request request{"GET", url, {}, {}};
  auto resp = co_await client_.send(std::move(request));
  // Redirects are not followed, so a 3xx answer ends here as a failure.
  if (!resp || resp->status < 200 || resp->status > 299) co_return unavailable();
  auto doc = vesk_json::parse_generic(resp->body);
  if (!doc || !doc->is_object()) co_return unavailable();
  const auto it = doc->find("jwks_uri");
  if (it == doc->end() || !it->is_string()) co_return unavailable();
  std::string uri = it->get<std::string>();
  if (auto ok = assert_same_origin_https(issuer, uri); !ok) co_return std::unexpected(ok.error());
  co_return uri;
}

boost::asio::awaitable<std::expected<CacheEntry, IdpAuthnError>> HttpJwksResolver::fetch_jwks(const std::string& url) {
  vesk_http::Request request{"GET", url, {}, {}};
  auto resp = co_await client_.send(std::move(request));
  if (!resp || resp->status < 200 || resp->status > 299) co_return unavailable();
  const auto ttl = ttl_for(cache_control_of(*resp));
  auto set = vesk_jwt::JwkSet::parse(resp->body);
  if (!set) co_return unavailable();
  // The lifetime starts once the set has arrived and parsed, so a slow download does not shorten
  // it.
  co_return CacheEntry{std::move(*set), std::chrono::steady_clock::now(), ttl};
}

boost::asio::awaitable<KeysResult> HttpJwksResolver::resolve(std::string issuer, std::optional<std::string> jwks_uri,
                                                             bool force_refresh) {
  // force_refresh skips just this lookup; the set fetched below still replaces the cached one. The
  // keys are copied out under the lock, so a later replacement cannot disturb the caller's set.
  if (!force_refresh) {
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(issuer);
    if (it != cache_.end() && it->second.is_fresh()) co_return it->second.keys;
  }
  auto url = co_await jwks_uri_for(issuer, jwks_uri);
  if (!url) co_return std::unexpected(url.error());
  auto entry = co_await fetch_jwks(*url);
  if (!entry) co_return std::unexpected(entry.error());
  // Copied before the entry is moved into the cache, since the move leaves nothing dependable to
  // return.
  vesk_jwt::JwkSet keys = entry->keys;
  {
    // Taken only after the last co_await: a lock held across a suspension could be released on
    // another thread, which std::mutex forbids.
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(std::move(issuer), std::move(*entry));
  }
  co_return keys;
}

}  // namespace vesk_idp_authn::jwks
