// The OAuth token requests: a form POST to the token endpoint, client
// authentication by HTTP Basic (RFC 6749 §2.3.1) or, for a public client,
// client_id in the body; the code exchange carries the PKCE verifier
// (RFC 7636 §4.5). No scope is ever sent.
#include "eib/client.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/wiping.hpp"
#include "http/secret.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"
#include "url/url.hpp"

namespace vesk_eib {

namespace {

constexpr std::string_view kLogTarget = "vesk_eib::client";

ClientError error(ClientError::Kind k, std::string detail) { return ClientError{k, std::move(detail), {}}; }

// application/x-www-form-urlencoded, appended straight into wiping storage.
void form_encode(brelk::SecretBytes& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type matters: a negative char would index kHex out of range below. The two UTF-8
  // bytes of "é" come out as %C3%A9, a space as "+" and a literal "+" as %2B, so the two stay
  // distinct.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(static_cast<std::uint8_t>(kHex[c >> 4]));
      out.push_back(static_cast<std::uint8_t>(kHex[c & 15]));
    }
  }
}

void form_field(brelk::SecretBytes& out, std::string_view name, std::string_view value) {
  // The separator depends only on whether the buffer already holds something, which lets
  // token_request add client_id to a form its caller has begun.
  if (!out.empty()) out.push_back('&');
  form_encode(out, name);
  out.push_back('=');
  form_encode(out, value);
}

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::RecordSpec;
using vesk_json::member;

// An absent optional member is not an error here: grant_from_response supplies the fallback for
// expires_in, refresh_token and scope.
const Field kTokenFields[] = {
    {"access_token", {}, Presence::Required, member<&TokenResponse::access_token>},
    {"token_type", {}, Presence::Required, member<&TokenResponse::token_type>},
    {"expires_in", {}, Presence::Optional, member<&TokenResponse::expires_in>},
    {"refresh_token", {}, Presence::Optional, member<&TokenResponse::refresh_token>},
    {"scope", {}, Presence::Optional, member<&TokenResponse::scope>},
};
// Left open, so members a provider adds beyond these five do not make a good answer fail; a
// positional array is refused.
constexpr RecordSpec kToken{"struct TokenResponse", kTokenFields, /*closed=*/false, /*accept_array=*/false,
                            /*credential_bearing=*/true};

struct ErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
};
const Field kErrorFields[] = {
    {"error", {}, Presence::Required, member<&ErrorResponse::error>},
    {"error_description", {}, Presence::Optional, member<&ErrorResponse::error_description>},
};
constexpr RecordSpec kError{"struct ErrorResponse", kErrorFields, /*closed=*/false, /*accept_array=*/false,
                            /*credential_bearing=*/true};

template <class T>
std::expected<T, std::string> read_answer(std::string_view body, const RecordSpec& spec) {
  T out{};
  // On refusal the half-filled record is dropped and only the reader's message goes on to the
  // caller.
  auto done = vesk_json::parse_text(body, [&](vesk_json::Reader& r) { return vesk_json::read_record(r, out, spec); });
  if (!done) return std::unexpected(done.error().message());
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The first test keeps the cast of b in range, and the second compares by subtraction so that
  // nothing overflows. With a = 1000 and b = 3600 the sum is 4600; with a = kMax - 10 and b =
  // 3600, a exceeds kMax - 3600 and the result is kMax.
  if (b > static_cast<std::uint64_t>(kMax) || a > kMax - static_cast<std::int64_t>(b)) return kMax;
  return a + static_cast<std::int64_t>(b);
}

}  // namespace

// Copies member by member, the secret through its own clone(). A member added to ProviderConfig
// has to be added here and in from(), or it silently arrives with its default value.
ProviderConfig ProviderConfig::clone() const {
  ProviderConfig c;
  c.provider = provider;
  c.auth_url = auth_url;
  c.token_url = token_url;
  c.client_id = client_id;
  if (client_secret) c.client_secret = client_secret->clone();
  c.redirect_uri = redirect_uri;
  c.scopes = scopes;
  c.account_ref = account_ref;
  c.revocation_url = revocation_url;
  c.destination = destination;
  return c;
}

ProviderConfig ProviderConfig::from(const ipc::SerializableProviderConfig& s) {
  ProviderConfig c;
  c.provider = s.provider;
  c.auth_url = s.auth_url;
  c.token_url = s.token_url;
  c.client_id = s.client_id;
  // No secret stays no secret, which token_request takes to mean a public client.
  if (s.client_secret) c.client_secret = s.client_secret->clone();
  c.redirect_uri = s.redirect_uri;
  c.scopes = s.scopes;
  c.account_ref = s.account_ref;
  c.revocation_url = s.revocation_url;
  c.destination = s.destination;
  return c;
}

std::int64_t now_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 reads as 0, so grant times are never negative.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Turns a token answer into a grant for both the code exchange and the refresh. A null
// previous_refresh means there is no earlier token to fall back on. The clock is read once, after
// the answer has arrived, so obtained_at and expires_at differ by exactly the lifetime unless the
// sum saturates.
OAuthGrant grant_from_response(const ProviderConfig& config, const TokenResponse& response,
                               const brelk::SecretBytes* previous_refresh, std::optional<std::string> account_ref,
                               std::vector<std::string> allowed_tools) {
  const std::int64_t now = now_unix_seconds();
  std::uint64_t lifetime = 3600;
  if (response.expires_in) {
    lifetime = *response.expires_in;
  } else {
    brelk::log::warn(kLogTarget, "OAuth token response omitted expires_in; using conservative default",
                     {brelk::log::field("provider", config.provider),
                      brelk::log::field("default_expires_in_seconds", std::uint64_t{3600})});
  }
  OAuthGrant g;
  g.provider = config.provider;
  g.access_token = response.access_token.clone();
  // A newly issued refresh token replaces the old one; an answer without one keeps the old one,
  // since a provider may leave it out when it still holds. With neither, the member stays empty
  // and refresh_grant will refuse the grant.
  if (response.refresh_token) g.refresh_token = response.refresh_token->clone();
  else if (previous_refresh) g.refresh_token = previous_refresh->clone();
  // A scope member that is present but empty gives a grant without scopes; only an absent one
  // takes the configured list.
  if (response.scope) {
    std::string_view rest = *response.scope;
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      auto word = rest.substr(0, sp);
      // Repeated, leading or trailing spaces make empty words, which are skipped: "read  write"
      // with two spaces gives "read" and "write".
      if (!word.empty()) g.scopes.emplace_back(word);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  } else {
    g.scopes = config.scopes;
  }
  g.obtained_at = now;
  g.expires_at = saturating_add(now, lifetime);
  g.account_ref = std::move(account_ref);
  g.allowed_tools = std::move(allowed_tools);
  g.destination = config.destination;
  return g;
}

// Builds the very answer the assembler would get and measures it, so JSON escaping, scopes and
// account_ref all count. Running this when a grant is obtained reports an oversized token then,
// rather than at the first bearer request. The message carries sizes, never the token.
std::expected<void, brelk::Error> bearer_answer_fits(const OAuthGrant& grant) {
  const ipc::AssemblerResponse answer{ipc::AssemblerResponse::BearerTokenResponse{
      grant.access_token.clone(), grant.expires_at, grant.scopes, grant.account_ref}};
  const std::size_t size = answer.to_json().size();
  if (vesk_ipc::framing::fits_json_frame(size)) return {};
  return std::unexpected(brelk::Error(fmt::format(
      "access token too large to hand over: its bearer answer to the assembler would be {} bytes, more than one frame "
      "holds ({}); the provider must issue a smaller token",
      size, vesk_ipc::framing::kMaxFrameLen)));
}

std::expected<EibOAuthClient, ClientError> EibOAuthClient::create(ProviderConfig config,
                                                                  std::span<const std::string> allowlist,
                                                                  const TlsTrustAnchors& anchors,
                                                                  std::chrono::milliseconds deadline) {
  // Every endpoint URL passes the allowlist guard before anything is built, and the first refusal
  // ends the call, so no client exists with an endpoint that was turned down.
  if (auto v = validate_oauth_endpoint_url("auth_url", config.auth_url, allowlist); !v)
    return std::unexpected(v.error());
  if (auto v = validate_oauth_endpoint_url("token_url", config.token_url, allowlist); !v)
    return std::unexpected(v.error());
  if (config.revocation_url)
    if (auto v = validate_oauth_endpoint_url("revocation_url", *config.revocation_url, allowlist); !v)
      return std::unexpected(v.error());
  auto token = vesk_url::parse(config.token_url);
  if (!token) return std::unexpected(error(ClientError::Kind::ClientBuild, "token_url: " + token.error().message));
  // Only checked for being parseable, and the parse is dropped: this URI is sent as form text and
  // never dialled here.
  if (auto r = vesk_url::parse(config.redirect_uri); !r)
    return std::unexpected(error(ClientError::Kind::ClientBuild, "redirect_uri: " + r.error().message));
  // The host the guard judged is the host dialled: the request goes to the
  // target read from this one parse, never to the URL text parsed again.
  auto target = vesk_http::target_of(*token);
  if (!target) return std::unexpected(error(ClientError::Kind::ClientBuild, "token_url: " + target.error().message));
  EibOAuthClient c;
  // An empty bundle adds nothing and leaves the client with the built-in roots alone.
  if (!anchors.pem.empty()) {
    // Read now by the HTTP client's own reader, so a bundle it cannot take
    // is refused here for what it is, not later as a failed exchange.
    if (auto roots = vesk_http::read_root_pems(anchors.pem); !roots)
      return std::unexpected(error(ClientError::Kind::TrustAnchor, "PEM bundle did not re-parse: " + roots.error().message));
    c.extra_roots_.push_back(anchors.pem);
  }
  // Moved only now, because the checks above still read from config.
  c.config_ = std::move(config);
  c.deadline_ = deadline;
  c.token_target_ = std::move(*target);
  return c;
}

boost::asio::awaitable<std::expected<TokenResponse, ClientError>> EibOAuthClient::token_request(
    brelk::SecretBytes form) const {
  vesk_http::ClientOptions options;
  options.extra_root_pems = extra_roots_;  // added to the built-in roots
  options.total_timeout = deadline_;
  options.body_cap = kTokenResponseCap;
  // Redirects are not followed: the form and the Authorization header carry credentials and go
  // only to the target that create() fixed.
  options.max_redirects = 0;
  vesk_http::Client http(std::move(options));

  vesk_http::SecretRequest req;
  req.method = "POST";
  req.url = config_.token_url;
  req.target = token_target_;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // Both halves are form-encoded before they are joined, so the one raw colon is the separator.
  // Client id "a:b" with secret "c d" becomes "a%3Ab:c+d" before base64.
  if (config_.client_secret) {
    brelk::SecretBytes pair;
    form_encode(pair, config_.client_id);
    pair.push_back(':');
    form_encode(pair, config_.client_secret->view());
    std::string b64 = brelk::codec::base64_encode(pair.span());
    std::string basic;
    // The 6 is the length of "Basic ". Reserving the full size keeps the appends from reallocating
    // and leaving a copy of the credential in freed memory; b64 is wiped for the same reason.
    basic.reserve(6 + b64.size());
    basic.append("Basic ").append(b64);
    brelk::wipe_string(b64);
    req.headers.emplace_back("Authorization", std::move(basic));
  } else {
    form_field(form, "client_id", config_.client_id);
  }
  req.body = std::move(form);

  auto r = co_await vesk_http::send_secret(http, std::move(req));
  if (!r) co_return std::unexpected(error(ClientError::Kind::Transport, r.error().message));
  // The view borrows from r, so r has to outlive both parses below.
  const std::string_view body = r->body.view();
  // Only 200 counts as success; any other status, the remaining 2xx ones included, is read as an
  // OAuth error object.
  if (r->status == 200) {
    auto t = read_answer<TokenResponse>(body, kToken);
    if (!t) co_return std::unexpected(error(ClientError::Kind::Protocol, "response parse failed: " + t.error()));
    co_return std::move(*t);
  }
  auto e = read_answer<ErrorResponse>(body, kError);
  // A body that is not such an object, say a proxy's HTML page, is reported with its HTTP status,
  // which may be the only useful clue.
  if (!e)
    co_return std::unexpected(error(ClientError::Kind::Protocol,
                                    "response parse failed: HTTP " + std::to_string(r->status) + ": " + e.error()));
  // This code gets a kind of its own, so callers can tell a refused grant from other failures
  // without matching text. The description is dropped. The function does not know which grant type
  // it sent, so a refused authorization code gives this kind too.
  if (e->error == "invalid_grant") co_return std::unexpected(ClientError{ClientError::Kind::RefreshRejected, {}, {}});
  std::string detail = e->error;
  if (e->error_description) detail += ": " + *e->error_description;
  co_return std::unexpected(error(ClientError::Kind::Protocol, std::move(detail)));
}

boost::asio::awaitable<std::expected<OAuthGrant, ClientError>> EibOAuthClient::complete_grant(
    const brelk::SecretBytes& code, const brelk::SecretBytes& verifier) const {
  // The code and verifier are borrowed: they must stay alive until the awaited call has copied
  // them into the form.
  brelk::SecretBytes form;
  form.reserve(64 + 3 * (code.size() + verifier.size() + config_.redirect_uri.size() + config_.client_id.size()));
  form_field(form, "grant_type", "authorization_code");
  form_field(form, "code", code.view());
  form_field(form, "redirect_uri", config_.redirect_uri);
  form_field(form, "code_verifier", verifier.view());
  auto t = co_await token_request(std::move(form));
  if (!t) co_return std::unexpected(std::move(t.error()));
  // The answer names no account or tools, so both are left unset. An empty allowed_tools means any
  // tool, so a restriction has to be put on the returned grant before it is used.
  auto g = grant_from_response(config_, *t, nullptr, std::nullopt, {});
  if (auto fits = bearer_answer_fits(g); !fits)
    co_return std::unexpected(error(ClientError::Kind::Protocol, fits.error().message()));
  co_return std::move(g);
}

boost::asio::awaitable<std::expected<OAuthGrant, ClientError>> EibOAuthClient::refresh_grant(
    const OAuthGrant& grant) const {
  // Refused before any request is sent.
  if (grant.refresh_token.empty())
    co_return std::unexpected(ClientError{ClientError::Kind::MissingField, "refresh_token", {}});
  brelk::SecretBytes form;
  // Percent-encoding at most triples a byte, hence the factor 3. The fixed text needs 24 bytes for
  // the grant type, 15 for "&refresh_token=" and 11 for "&client_id=", 50 in all, so 64 covers it
  // and the form never has to grow.
  form.reserve(64 + 3 * (grant.refresh_token.size() + config_.client_id.size()));
  form_field(form, "grant_type", "refresh_token");
  form_field(form, "refresh_token", grant.refresh_token.view());
  auto t = co_await token_request(std::move(form));
  if (!t) co_return std::unexpected(std::move(t.error()));
  // The old grant passes on its refresh token as fallback, its account_ref and its allowed_tools;
  // the provider name, destination and fallback scopes come from the configuration. The grant
  // passed in is not changed, so after a failure the caller still holds it as it was.
  auto g = grant_from_response(config_, *t, &grant.refresh_token, grant.account_ref, grant.allowed_tools);
  if (auto fits = bearer_answer_fits(g); !fits)
    co_return std::unexpected(error(ClientError::Kind::Protocol, fits.error().message()));
  co_return std::move(g);
}

}  // namespace vesk_eib
