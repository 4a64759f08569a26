/*
 * Sends an enrollment request to the CAA as a JSON POST and sorts the answer into a success record
 * or a typed error. from_config fixes the address, limits and root certificates once, so
 * configuration problems surface before a request is made. enroll() then serializes the request,
 * awaits the reply and leaves its meaning to read_answer, which works from status and body alone.
 * The field tables define what the two kinds of answer must contain.
 */
#include "manager/mgr/caa_client.hpp"

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "http/root_pem_file.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace brelk_manager::subcommands::manager::caa_client {
namespace {

using vesk_json::Presence;
// Each entry ties a JSON key to the struct member it fills. All of them are required, so a success
// answer lacking one fails to read and becomes Malformed.
const vesk_json::Field kSuccessFields[] = {
    {"org_token", {}, Presence::Required, vesk_json::member<&EnrollSuccess::org_token>},
    {"registration_nonce", {}, Presence::Required, vesk_json::member<&EnrollSuccess::registration_nonce>},
    {"expires_at", {}, Presence::Required, vesk_json::member<&EnrollSuccess::expires_at>},
    {"audit_id", {}, Presence::Required, vesk_json::member<&EnrollSuccess::audit_id>},
};
constexpr vesk_json::RecordSpec kSuccess{"struct EnrollSuccess", kSuccessFields, false, true, true};
// Here audit_id may be absent, so an error answer without it still reaches the user with its code
// and reason.
const vesk_json::Field kErrorFields[] = {
    {"error_code", {}, Presence::Required, vesk_json::member<&EnrollError::error_code>},
    {"reason", {}, Presence::Required, vesk_json::member<&EnrollError::reason>},
    {"audit_id", {}, Presence::Optional, vesk_json::member<&EnrollError::audit_id>},
};
constexpr vesk_json::RecordSpec kError{"struct EnrollError", kErrorFields};

// Used for more than network failures: an error body that cannot be read and root certificates
// that do not parse are reported under this kind too.
CaaClientError transport(std::string m) { return CaaClientError{CaaClientError::Kind::Transport, std::move(m)}; }

}  // namespace

bool json_read(vesk_json::Reader& r, EnrollSuccess& out) { return vesk_json::read_record(r, out, kSuccess); }
bool json_read(vesk_json::Reader& r, EnrollError& out) { return vesk_json::read_record(r, out, kError); }

// The second argument is the text for a status that has no standard phrase.
std::string status_with_reason(unsigned status) { return vesk_http::status_text(status, "<unknown status code>"); }

// The ID token is a bearer credential, so its text is overwritten when the request goes away and
// not just released.
EnrollRequest::~EnrollRequest() { vesk_json::wipe_text(id_token); }

std::string to_compact_json(const EnrollRequest& r) {
  vesk_json::Writer w;
  // Doubling allows for characters such as a quote, which take two bytes once escaped, and 256 is
  // a fixed extra. Lengths of 1000, 10 and 20 reserve 2 * 1030 + 256 = 2316 bytes.
  w.reserve(2 * (r.id_token.size() + r.agent_class.size() + r.hostname.size()) + 256);
  w.begin_object();
  w.key("id_token"); w.string(r.id_token);
  w.key("agent_class"); w.string(r.agent_class);
  w.key("hostname"); w.string(r.hostname);
  w.key("agent_public_key"); w.string(r.agent_public_key);
  w.key("pop_signature"); w.string(r.pop_signature);
  w.end_object();
  return std::move(w).take();
}

// An Endpoint error carries audit_id as well, but this text leaves it out, so a caller that wants
// it shown must read the member.
std::string CaaClientError::text() const {
  switch (kind) {
    case Kind::Transport: return fmt::format("transport error: {}", message);
    case Kind::Endpoint: return fmt::format("CAA returned HTTP {}: {} ({})", status, error_code, reason);
    case Kind::Malformed: return fmt::format("malformed CAA response: {}", message);
    case Kind::TrustAnchorLoad: return fmt::format("CAA trust anchor load failed at {}: {}", path, message);
  }
  return {};
}

// The status alone decides which record is expected, and the body is then held to it. A 200 with
// an error record is therefore Malformed, not Endpoint.
std::expected<EnrollSuccess, CaaClientError> read_answer(unsigned status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    auto ok = vesk_json::read_text<EnrollSuccess>(body);
    if (!ok) return std::unexpected(CaaClientError{CaaClientError::Kind::Malformed, ok.error().message()});
    return std::move(*ok);
  }
  auto err = vesk_json::read_text<EnrollError>(body);
  // Also taken for valid JSON that lacks error_code or reason. A 502 from a proxy with an HTML
  // page ends here, and the lossy conversion lets a body of arbitrary bytes go into the message.
  if (!err)
    return std::unexpected(transport(fmt::format("CAA returned HTTP {} with non-JSON body: {}", status_with_reason(status),
                                                 brelk::utf8_lossy(body))));
  CaaClientError e{CaaClientError::Kind::Endpoint};
  e.status = static_cast<std::uint16_t>(status);
  e.error_code = std::move(err->error_code);
  e.reason = std::move(err->reason);
  e.audit_id = err->audit_id;
  return std::unexpected(std::move(e));
}

// Does no network traffic, but does read the root file when one is configured. Its contents are
// kept in the client, so a later change on disk has no effect on a client already built.
std::expected<CaaClient, CaaClientError> CaaClient::from_config(const config::ManagerConfig& config) {
  vesk_http::ClientOptions o;
  o.total_timeout = kRequestDeadline;
  // The POST body holds the ID token, and with redirects off it goes to the configured address
  // only.
  o.max_redirects = 0;
  // The answer carries the org token: its body is read into wiping storage
  // and no copy is left in memory the client frees.
  o.secret_body = true;
  const std::string_view url = config.caa_enrollment_url;
  o.allow_plain_loopback = url.starts_with("http://127.0.0.1") || url.starts_with("http://[::1]") ||
                           url.starts_with("http://localhost");
  if (config.caa_trust_anchor_path) {
    // For messages only. The file is opened by its real path, which need not be valid UTF-8.
    const std::string shown = brelk::utf8_lossy(config.caa_trust_anchor_path->native());
    auto pem = brelk::read_file_within(*config.caa_trust_anchor_path, vesk_http::kMaxRootPemFileBytes);
    if (!pem) {
      CaaClientError e{CaaClientError::Kind::TrustAnchorLoad, brelk::os_error_text(pem.error())};
      e.path = shown;
      return std::unexpected(std::move(e));
    }
    // Read now by the client's own reader, so a block it cannot take fails
    // the build, before the device flow and the authenticator's prepare run
    // for an exchange that could only fail.
    if (auto roots = vesk_http::read_root_pems(*pem); !roots) return std::unexpected(transport(roots.error().message));
    // The file's certificates become the only anchors.
    o.replace_default_roots = true;
    // Moved only after read_root_pems has looked at the text, as the string is no longer usable
    // here afterwards.
    o.extra_root_pems.push_back(std::move(*pem));
  }
  return CaaClient(config.caa_enrollment_url, std::move(o));
}

// An asio awaitable does not start until it is awaited, and it holds `request` and the client by
// reference. Both must therefore live until the coroutine has finished.
boost::asio::awaitable<std::expected<EnrollSuccess, CaaClientError>> CaaClient::enroll(const EnrollRequest& request) const {
  vesk_http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  req.body = to_compact_json(request);
  auto resp = co_await client_.send(std::move(req));
  // No HTTP answer arrived at all. Once there is one, whatever its status, read_answer judges it.
  if (!resp) co_return std::unexpected(transport(resp.error().message));
  // The view borrows the bytes from resp, which lives in this coroutine until read_answer returns,
  // so the body is not copied into an ordinary string on the way.
  co_return read_answer(resp->status, std::string_view(reinterpret_cast<const char*>(resp->secret_body.data()),
                                                       resp->secret_body.size()));
}

}  // namespace brelk_manager::subcommands::manager::caa_client
