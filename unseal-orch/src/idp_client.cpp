/*
 * Fetches the master key from the identity provider with one HTTP POST and turns each outcome into
 * a 32-byte secret or an IdpError. The request goes out with a small JSON body; the reply is then
 * judged in a fixed order: transport failure, status outside 2xx, cut body, and only then JSON and
 * hex decoding. Apart from the configured endpoint and timeout, nothing is carried from one call
 * to the next.
 */
#include "unseal_orch/idp_client.hpp"

#include <fmt/format.h>

#include "common/cut_text.hpp"
#include "common/hex_text.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_unseal_orch::idp_client {

namespace {

struct UnsealAnswer {
  // Still hex text, 64 characters for a 32-byte key, and so as secret as the decoded form.
  brelk::SecretBytes master_key_hex;
  std::uint64_t expires_at = 0;
};

const vesk_json::Field kAnswerFields[] = {
    {"master_key_hex", {}, vesk_json::Presence::Required, vesk_json::member<&UnsealAnswer::master_key_hex>},
    {"expires_at", {}, vesk_json::Presence::Required, vesk_json::member<&UnsealAnswer::expires_at>},
};
constexpr vesk_json::RecordSpec kAnswer{"struct IdpUnsealResponse", kAnswerFields, false, true, true};

IdpError fail(IdpError::Kind kind, std::string detail) { return IdpError{kind, std::move(detail)}; }

}  // namespace

// Timeout leaves detail out because request_master_key gives it none. The return after the switch
// serves only a value outside the listed kinds.
std::string IdpError::message() const {
  switch (kind) {
    case Kind::Network: return "network: " + detail;
    case Kind::InvalidResponse: return "invalid response: " + detail;
    case Kind::HexDecode: return "hex decode: " + detail;
    case Kind::ZkpFailed: return "ZKP failed: " + detail;
    case Kind::Timeout: return "timeout";
  }
  return detail;
}

std::string request_body(std::string_view employee_id, std::string_view org_id) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("employee_id");
  w.string(employee_id);
  w.key("org_id");
  w.string(org_id);
  w.key("request_type");
  w.string("unseal");
  w.end_object();
  return std::move(w).take();
}

std::expected<brelk::Secret<32>, IdpError> read_unseal_response(std::string_view body) {
  UnsealAnswer answer;
  auto read = vesk_json::parse_text(body, [&](vesk_json::Reader& r) { return vesk_json::read_record(r, answer, kAnswer); });
  if (!read) return std::unexpected(fail(IdpError::Kind::InvalidResponse, "json: " + read.error().message()));
  // Checked before decoding because 64 digits fill the 32 bytes of key exactly. A 62-digit value
  // stops here as InvalidResponse with its length in the message; 64 characters with a "g" among
  // them get past this and fail below as HexDecode.
  if (answer.master_key_hex.size() != 64)
    return std::unexpected(
        fail(IdpError::Kind::InvalidResponse, fmt::format("expected 64 hex chars, got {}", answer.master_key_hex.size())));
  brelk::Secret<32> key;
  if (auto decoded = brelk::hex_text_decode_into(answer.master_key_hex.view(), key.span()); !decoded)
    return std::unexpected(fail(IdpError::Kind::HexDecode, decoded.error().message()));
  return key;
}

std::string refusal_text(unsigned status, std::string_view body, bool cut_at_cap) {
  // The body whole: the read cap is its only bound. Control characters are
  // left as they came; the logger spells them out on the one line it writes.
  return fmt::format("IdP returned {}: {}{}", status_text(status), brelk::utf8_lossy(body),
                     cut_at_cap ? brelk::kCutMark : std::string_view());
}

std::string status_text(unsigned status) { return vesk_http::status_text(status); }

boost::asio::awaitable<std::expected<brelk::Secret<32>, IdpError>> IdpClient::request_master_key(
    std::string_view employee_id, std::string_view org_id) const {
  vesk_http::ClientOptions options;
  options.total_timeout = settings_.timeout;
  options.body_cap = kBodyCap;
  // A body over the cap comes back cut and marked in response->truncated instead of failing the
  // call, so a long refusal can still be quoted.
  options.truncate_at_cap = true;
  options.secret_body = true;
  // Plain http only to this host itself: the answer is the key to every
  // agent's K_unseal.
  options.allow_plain_loopback = true;
  const vesk_http::Client client(options);
  vesk_http::Request request;
  request.method = "POST";
  request.url = endpoint_ + "/v1/unseal/request";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = request_body(employee_id, org_id);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    const auto& failed = response.error();
    // An answer came but its body could not be read: a refusal is still
    // reported as one, with no body; a success has nothing to read the key
    // from.
    if (const auto status = failed.answered_status()) {
      if (*status < 200 || *status > 299)
        co_return std::unexpected(fail(IdpError::Kind::ZkpFailed, refusal_text(*status, {}, false)));
      co_return std::unexpected(fail(IdpError::Kind::InvalidResponse, "json: " + failed.message));
    }
    // Reached only when no status arrived. A failure after a 403, for instance, has already been
    // reported above as ZkpFailed.
    if (failed.kind == vesk_http::HttpErrorKind::Timeout) co_return std::unexpected(fail(IdpError::Kind::Timeout, {}));
    co_return std::unexpected(fail(IdpError::Kind::Network, failed.message));
  }
  // Only a view into response, which has to outlive it; the key is decoded into its own storage
  // before this frame ends.
  const std::string_view body(reinterpret_cast<const char*>(response->secret_body.data()),
                              response->secret_body.size());
  // Status comes before truncation: a cut refusal is still a refusal and its text is marked as
  // cut, while a cut success below is rejected because its JSON cannot be relied on to be
  // complete.
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        fail(IdpError::Kind::ZkpFailed, refusal_text(response->status, body, response->truncated.has_value())));
  if (response->truncated)
    co_return std::unexpected(fail(IdpError::Kind::InvalidResponse, "json: " + response->truncated->message));
  co_return read_unseal_response(body);
}

}  // namespace vesk_unseal_orch::idp_client
