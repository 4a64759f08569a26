/*
 * Runs the OAuth device authorization grant against an OpenID Connect provider and returns the
 * tokens it ends with. run_device_flow drives the sequence through the IdpClient it is given:
 * discovery, endpoint check, device code request, prompt, then polling until a final answer or the
 * deadline. HttpIdp sends the real requests and hands status and body to the read_* functions,
 * which keep no state and turn them into records, poll outcomes or a DeviceFlowError. The field
 * tables near the top decide what those records must contain. The functions at the end tell the
 * user where to sign in and try to open a browser there.
 */
#include "manager/mgr/device_flow.hpp"

#include <cstdio>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/durations.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "manager/mgr/caa_client.hpp"

namespace brelk_manager::subcommands::manager::device_flow {
namespace {

constexpr std::string_view kTarget = "brelk_manager::subcommands::manager::device_flow";
using vesk_json::Presence;

// device_authorization_endpoint is optional here although the flow cannot run without it. A
// provider that lacks it still parses, and run_device_flow can then name the missing field instead
// of giving the generic decoding error.
const vesk_json::Field kDiscoveryFields[] = {
    {"issuer", {}, Presence::Required, vesk_json::member<&OidcDiscovery::issuer>},
    {"device_authorization_endpoint", {}, Presence::Optional,
     vesk_json::member<&OidcDiscovery::device_authorization_endpoint>},
    {"token_endpoint", {}, Presence::Required, vesk_json::member<&OidcDiscovery::token_endpoint>},
};
constexpr vesk_json::RecordSpec kDiscovery{"struct OidcDiscovery", kDiscoveryFields};
// "interval" is optional: absent or null, the record keeps its 5 seconds.
bool read_interval(vesk_json::Reader& r, DeviceAuthorizationResponse& out) {
  // Reading through an optional keeps null apart from a number, so an explicit 0 does reach the
  // record. run_device_flow raises that 0 to one second.
  std::optional<std::uint64_t> interval;
  if (!vesk_json::json_read(r, interval)) return false;
  if (interval) out.interval = *interval;
  return true;
}

// expires_in is required because the polling deadline is computed from it, and device_code because
// each token request carries it.
const vesk_json::Field kDeviceFields[] = {
    {"device_code", {}, Presence::Required, vesk_json::member<&DeviceAuthorizationResponse::device_code>},
    {"user_code", {}, Presence::Required, vesk_json::member<&DeviceAuthorizationResponse::user_code>},
    {"verification_uri", {}, Presence::Required, vesk_json::member<&DeviceAuthorizationResponse::verification_uri>},
    {"verification_uri_complete", {}, Presence::Optional,
     vesk_json::member<&DeviceAuthorizationResponse::verification_uri_complete>},
    {"interval", {}, Presence::Default, vesk_json::custom<&read_interval>},
    {"expires_in", {}, Presence::Required, vesk_json::member<&DeviceAuthorizationResponse::expires_in>},
};
constexpr vesk_json::RecordSpec kDevice{"struct DeviceAuthorizationResponse", kDeviceFields};
// A 2xx answer without an id_token fails to read and becomes a Malformed error, not a Ready
// outcome. The optional expires_in matters to callers that find no usable expiry inside the token
// itself.
const vesk_json::Field kSuccessFields[] = {
    {"id_token", {}, Presence::Required, vesk_json::member<&TokenSuccess::id_token>},
    {"refresh_token", {}, Presence::Optional, vesk_json::member<&TokenSuccess::refresh_token>},
    {"expires_in", {}, Presence::Optional, vesk_json::member<&TokenSuccess::expires_in>},
};
constexpr vesk_json::RecordSpec kSuccess{"struct TokenSuccess", kSuccessFields, false, true, true};
const vesk_json::Field kErrorFields[] = {
    {"error", {}, Presence::Required, vesk_json::member<&TokenError::error>},
    {"error_description", {}, Presence::Optional, vesk_json::member<&TokenError::error_description>},
};
constexpr vesk_json::RecordSpec kError{"struct TokenError", kErrorFields};

// Transport covers more than network failures: a non-2xx status from discovery or the device
// endpoint and a refused plain http endpoint use it too. Malformed means that an answer came but
// its body could not be used.
DeviceFlowError transport(std::string m) { return DeviceFlowError{DeviceFlowError::Kind::Transport, std::move(m)}; }
DeviceFlowError malformed(std::string m) { return DeviceFlowError{DeviceFlowError::Kind::Malformed, std::move(m)}; }
DeviceFlowError simple(DeviceFlowError::Kind k) { return DeviceFlowError{k}; }

// application/x-www-form-urlencoded.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  // Works on unsigned bytes, since a plain char may be negative and would break the hex form. Text
  // beyond ASCII is escaped byte by byte: "é b" in UTF-8 becomes %C3%A9+b.
  auto enc = [&](std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", c);
    }
  };
  // The separator goes before each pair but the first, so a=1 and b=2 give a=1&b=2 with no
  // trailing ampersand.
  bool first = true;
  for (auto& [k, v] : members) {
    if (!first) out += '&';
    first = false;
    enc(k);
    out += '=';
    enc(v);
  }
  return out;
}

// The body must already be escaped by form_encode. Escaping it a second time would turn each %
// into %25.
vesk_http::Request form_post(std::string_view url, std::string body) {
  vesk_http::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"User-Agent", std::string(caa_client::kUserAgent)}};
  req.body = std::move(body);
  return req;
}

// Scopes are separated by spaces, which form_encode sends as plus signs: "openid email" goes out
// as scope=openid+email.
std::string device_code_form(std::string_view client_id, std::string_view scope) {
  return form_encode({{"client_id", client_id}, {"scope", scope}});
}

// The colons of the grant type are escaped on the way out, so it is sent as
// urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code.
std::string token_form(std::string_view client_id, std::string_view device_code) {
  return form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                      {"device_code", device_code},
                      {"client_id", client_id}});
}

bool is_https(std::string_view url) {
  auto parts = vesk_http::url_parts(url);
  return parts && parts->scheme == "https";
}

// https, or plain http to this host (localhost, 127.0.0.0/8 or ::1) as the
// parsed URL names it.
bool is_https_or_loopback(std::string_view url) {
  // A URL that does not parse is refused, and so is any scheme other than http and https, whatever
  // its host.
  auto parts = vesk_http::url_parts(url);
  if (!parts) return false;
  return is_https(url) || (parts->scheme == "http" && vesk_http::is_loopback_host(url));
}

// The token endpoint hands out the identity and refresh tokens: the flow
// runs over TLS, or in the clear only without leaving this host.
std::optional<DeviceFlowError> plain_endpoint(const OidcDiscovery& doc) {
  // The device endpoint is dereferenced without a test, so the caller must have checked that it is
  // present, as run_device_flow does. The result is the error for the first refused endpoint, or
  // nullopt when both may be used.
  const std::pair<std::string_view, std::string_view> endpoints[] = {
      {"device_authorization_endpoint", *doc.device_authorization_endpoint}, {"token_endpoint", doc.token_endpoint}};
  for (auto [key, url] : endpoints)
    if (!is_https_or_loopback(url))
      return transport(fmt::format(
          "IdP discovery names a non-https {}: {}; refusing to run the device flow over plain HTTP (plain http is "
          "allowed only to localhost, 127.0.0.0/8 or ::1)",
          key, url));
  return std::nullopt;
}

}  // namespace

bool json_read(vesk_json::Reader& r, OidcDiscovery& o) { return vesk_json::read_record(r, o, kDiscovery); }
bool json_read(vesk_json::Reader& r, DeviceAuthorizationResponse& o) { return vesk_json::read_record(r, o, kDevice); }
bool json_read(vesk_json::Reader& r, TokenSuccess& o) { return vesk_json::read_record(r, o, kSuccess); }
bool json_read(vesk_json::Reader& r, TokenError& o) { return vesk_json::read_record(r, o, kError); }

// Tying the wipe to the destructor makes it happen on each path that drops the record, early error
// returns included.
TokenSuccess::~TokenSuccess() {
  vesk_json::wipe_text(id_token);
  if (refresh_token) vesk_json::wipe_text(*refresh_token);
}

std::string DeviceFlowError::text() const {
  switch (kind) {
    case Kind::Transport: return fmt::format("transport error: {}", message);
    case Kind::Malformed: return fmt::format("malformed IdP response: {}", message);
    case Kind::MissingDiscoveryField: return fmt::format("IdP discovery missing required field: {}", message);
    case Kind::AccessDenied: return "device-flow grant denied by user";
    case Kind::ExpiredToken: return "device code expired before authorization";
    case Kind::PollingCapExceeded: return "polling cap exceeded (the IdP took longer than expires_in)";
    case Kind::Idp: return fmt::format("IdP returned error: {}; {}", error, description);
  }
  // The switch has no default label, so a compiler can warn when a new Kind has no text. This
  // return is reached only for a value outside the listed kinds.
  return {};
}

// The codes are compared exactly, case included. Pending and SlowDown keep the poll loop going,
// while the other outcomes end it. A code not listed, such as invalid_grant, keeps its own text in
// Other, and an absent description becomes an empty string.
PollOutcome classify_token_error(std::string_view error, std::optional<std::string_view> description) {
  if (error == "authorization_pending") return poll::Pending{};
  if (error == "slow_down") return poll::SlowDown{};
  if (error == "expired_token") return poll::Expired{};
  if (error == "access_denied") return poll::Denied{};
  return poll::Other{std::string(error), std::string(description.value_or(""))};
}

Result<OidcDiscovery> read_discovery(std::string_view body) {
  // The HTTP client's generic decoding text: the JSON reader's detail
  // (what was wrong, where) is not shown for the discovery document.
  auto doc = vesk_json::read_text<OidcDiscovery>(body);
  if (!doc) return std::unexpected(malformed("error decoding response body"));
  return std::move(*doc);
}

Result<DeviceAuthorizationResponse> read_device_authorization(unsigned status, std::string_view body) {
  // The status is tested before parsing, because an error body would otherwise fail as a record
  // with missing fields and hide the real cause. The body is quoted through utf8_lossy, as nothing
  // guarantees that it is valid UTF-8.
  if (status < 200 || status > 299)
    return std::unexpected(transport(fmt::format("device-authorization HTTP {}: {}",
                                                 caa_client::status_with_reason(status), brelk::utf8_lossy(body))));
  auto r = vesk_json::read_text<DeviceAuthorizationResponse>(body);
  if (!r) return std::unexpected(malformed(r.error().message()));
  return std::move(*r);
}

Result<PollOutcome> read_token_answer(unsigned status, std::string_view body) {
  // A status outside 2xx is not a failure by itself here, because the provider reports a pending
  // sign-in as an error answer. A 400 with {"error":"authorization_pending"} gives Pending, while
  // a 502 with an HTML page does not parse and gives Malformed.
  if (status >= 200 && status <= 299) {
    auto ok = vesk_json::read_text<TokenSuccess>(body);
    if (!ok) return std::unexpected(malformed(ok.error().message()));
    return PollOutcome(poll::Ready{std::move(*ok)});
  }
  auto err = vesk_json::read_text<TokenError>(body);
  if (!err) return std::unexpected(malformed(err.error().message()));
  return classify_token_error(err->error, err->error_description);
}

Result<HttpIdp> HttpIdp::create() {
  vesk_http::ClientOptions o;
  o.total_timeout = caa_client::kRequestDeadline;
  // Following no redirect keeps each request on the URL it was built for. A redirect could carry
  // the device code to a host that plain_endpoint never checked.
  o.max_redirects = 0;
  // As every client of this project: plain http only to loopback.
  o.allow_plain_loopback = true;
  return HttpIdp(std::move(o));
}

// The view is read again after the await, for the refusal text, so the caller must keep the string
// behind it alive until the task ends.
Task<OidcDiscovery> HttpIdp::discover(std::string_view discovery_url) {
  vesk_http::Request req;
  req.url = std::string(discovery_url);
  req.headers = {{"User-Agent", std::string(caa_client::kUserAgent)}};
  auto resp = co_await client_.send(std::move(req));
  // The status decides before the body is looked at: a refusal is the
  // status's failure even when its body could not be read, and a success
  // whose body could not be read is a malformed document.
  std::optional<unsigned> status = resp ? std::optional(resp->status) : resp.error().answered_status();
  // Without a status nothing was answered, and the client's own message is the cause. With one, a
  // 404 whose body broke off is reported below as HTTP 404, and a 200 whose body broke off reaches
  // the malformed return.
  if (!status) co_return std::unexpected(transport(resp.error().message));
  if (*status < 200 || *status > 299)
    co_return std::unexpected(
        transport(fmt::format("discovery {} returned HTTP {}", discovery_url, caa_client::status_with_reason(*status))));
  if (!resp) co_return std::unexpected(malformed(resp.error().message));
  co_return read_discovery(resp->body);
}

Task<DeviceAuthorizationResponse> HttpIdp::request_device_code(std::string_view endpoint, std::string_view client_id,
                                                               std::string_view scope) {
  auto resp = co_await client_.send(form_post(endpoint, device_code_form(client_id, scope)));
  if (!resp) co_return std::unexpected(transport(resp.error().message));
  co_return read_device_authorization(resp->status, resp->body);
}

Task<PollOutcome> HttpIdp::poll_token(std::string_view token_endpoint, std::string_view client_id,
                                      std::string_view device_code) {
  auto resp = co_await client_.send(form_post(token_endpoint, token_form(client_id, device_code)));
  if (!resp) co_return std::unexpected(transport(resp.error().message));
  auto out = read_token_answer(resp->status, resp->body);
  // The body still holds the raw tokens once the outcome has been built from it. It can be wiped
  // only after read_token_answer has parsed it.
  vesk_json::wipe_text(resp->body);
  co_return out;
}

// The client, the prompt and the strings behind the views are used across several awaits, so they
// must outlive the task.
Task<TokenSuccess> run_device_flow(IdpClient& idp, std::string_view discovery_url, std::string_view client_id,
                                   std::string_view scope, const Prompt& prompt) {
  auto doc = co_await idp.discover(discovery_url);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  if (!doc->device_authorization_endpoint)
    co_return std::unexpected(
        DeviceFlowError{DeviceFlowError::Kind::MissingDiscoveryField, "device_authorization_endpoint"});
  // The token endpoint hands out the identity and refresh tokens: the flow
  // runs over TLS or not at all.
  if (auto refused = plain_endpoint(*doc)) co_return std::unexpected(std::move(*refused));
  auto code = co_await idp.request_device_code(*doc->device_authorization_endpoint, client_id, scope);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // Called once, before the first wait, so the user has the code while the loop polls. It runs
  // inline, so polling starts only after it returns, and an empty function is accepted.
  if (prompt) prompt(*code);
  using std::chrono::seconds;
  using Clock = std::chrono::steady_clock;
  // An interval of 0 would poll without a pause, so it becomes 1 second. The cap of 2^30 seconds,
  // about 34 years, keeps the conversion to clock ticks in range: in nanoseconds it is about
  // 1.07e18, below the 9.22e18 a signed 64-bit count holds.
  auto interval = Clock::duration(seconds(code->interval == 0 ? 1 : std::min<std::uint64_t>(code->interval, 1u << 30)));
  // A lifetime longer than the clock holds saturates: a deadline that never
  // passes.
  const auto deadline = brelk::durations::deadline_after_secs(Clock::now(), code->expires_in);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // The deadline is tested before each wait, not after it. With expires_in 12 and interval 5,
    // and ignoring request time, polls go out at 5, 10 and 15 seconds and the next test ends the
    // flow. With expires_in 0 no poll is sent.
    if (Clock::now() >= deadline) co_return std::unexpected(simple(DeviceFlowError::Kind::PollingCapExceeded));
    // The wait comes before the first poll too, so the provider is not asked sooner than the
    // interval it gave.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto outcome = co_await idp.poll_token(doc->token_endpoint, client_id, code->device_code);
    // A failed request or an unreadable answer ends the whole flow and is not tried again.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (auto* ready = std::get_if<poll::Ready>(&*outcome)) co_return std::move(ready->token);
    if (auto* slow = std::get_if<poll::SlowDown>(&*outcome)) {
      // The longer interval stays for the rest of the flow. If the increase is 5 seconds, an
      // interval of 5 becomes 10, then 15 after a second SlowDown. Comparing against the maximum
      // less the increase keeps the sum from overflowing.
      const auto inc = Clock::duration(slow->increase);
      interval = interval > Clock::duration::max() - inc ? Clock::duration::max() : interval + inc;
      continue;
    }
    if (std::holds_alternative<poll::Pending>(*outcome)) continue;
    if (std::holds_alternative<poll::Expired>(*outcome)) co_return std::unexpected(simple(DeviceFlowError::Kind::ExpiredToken));
    if (std::holds_alternative<poll::Denied>(*outcome)) co_return std::unexpected(simple(DeviceFlowError::Kind::AccessDenied));
    // The other outcomes have returned or continued above, so std::get finds Other here and does
    // not throw.
    auto& other = std::get<poll::Other>(*outcome);
    DeviceFlowError e{DeviceFlowError::Kind::Idp};
    e.error = other.error;
    e.description = other.description;
    co_return std::unexpected(std::move(e));
  }
}

std::string user_instructions(const DeviceAuthorizationResponse& r) {
  const std::string rule(62, '=');
  std::string out = fmt::format("\n{}\n  To finish enrolling this device, visit:\n    {}\n\n  And enter code:\n    {}\n", rule,
                                r.verification_uri, r.user_code);
  if (r.verification_uri_complete)
    out += fmt::format("\n  Or open this complete URL directly:\n    {}\n", *r.verification_uri_complete);
  out += fmt::format("\n  Code expires in {} seconds. Waiting for sign-in...\n{}\n\n", r.expires_in, rule);
  return out;
}

void print_user_instructions(const DeviceAuthorizationResponse& r) {
  const std::string text = user_instructions(r);
  // Written to stderr, which keeps stdout free for the command's result. The flush makes the code
  // visible before the flow starts to wait for the user.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Opening the page is a convenience: a failure is logged at debug level and not returned, so the
// caller must have shown the URL already.
void try_open_browser(const std::string& url) {
  auto fail = [&](std::string why) {
    brelk::log::debug(kTarget, "could not auto-open browser; user must visit the URL manually",
                      {brelk::log::field("error", why), brelk::log::field("url", url)});
  };
  // The page is opened only where the flow itself would talk to it: over
  // TLS, or in the clear without leaving this host. Any other scheme could
  // make the opener run or read something else than a web page.
  if (!is_https_or_loopback(url)) return fail("not an https URL (nor plain http to this host)");
  // Through the one spawner, detached: the opener gets only /dev/null as
  // its standard streams (none of our descriptors), is never waited for and
  // may outlive this command; a program not found on PATH, a failed exec or
  // fork is the DEBUG event.
  if (auto started = brelk::process::Command("xdg-open").arg(url).spawn_detached(); !started)
    return fail(brelk::os_error_text(started.error()));
}

}  // namespace brelk_manager::subcommands::manager::device_flow
