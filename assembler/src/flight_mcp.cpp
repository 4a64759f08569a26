/*
 * Carries one tool call to a resource server over an MCP session and brings back the decrypted
 * result. execute_mcp_flight drives the path: the flight is checked locally, the body is
 * encrypted, the URL becomes a target, the session handshakes, and one tools/call goes out with
 * the token material under _meta. The token's response key and the session id from the check serve
 * both the request encryption and decrypt_tool_result, so the two directions must keep the same
 * pair. Refusals are returned as McpFlightError values, with check_flight errors translated by
 * from_check.
 */
#include "assembler/flight_mcp.hpp"

#include <fmt/format.h>

#include "assembler/flight_target.hpp"
#include "assembler/mcp_meta.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "core/error.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "json/writer.hpp"
#include "mcp/client.hpp"

namespace vesk_assembler {

namespace asio = boost::asio;
namespace log = brelk::log;
using MK = McpFlightError::Kind;
using vesk_json::Value;

namespace {

constexpr std::string_view kMcpFlightTarget = "vesk_assembler_mcp::flight_mcp";

// Sets lifetime to 0; the bearer lifetime refusal fills it in afterwards, because its message
// prints the number.
McpFlightError fail(MK k, std::string text = {}) { return McpFlightError{k, std::move(text), 0}; }

// Kinds whose message() wording is fixed drop the incoming text. Kinds without a case of their own
// become Crypto and keep their full message as text, so the detail still reaches the caller.
McpFlightError from_check(HttpFlightError e) {
  using HK = HttpFlightError::Kind;
  switch (e.kind) {
    case HK::DestinationNotAllowed: return fail(MK::DestinationNotAllowed, std::move(e.text));
    case HK::IntentMismatch: return fail(MK::IntentHashMismatch);
    case HK::IntentMalformed: return fail(MK::IntentHash, std::move(e.text));
    case HK::IntentClaimMissing: return fail(MK::IntentClaimMissing);
    case HK::TokenParse: return fail(MK::TokenParse, std::move(e.text));
    case HK::AudienceMismatch: return fail(MK::AudHashMismatch);
    default: return fail(MK::Crypto, e.message());
  }
}

// Walks capabilities, then experimental, then the capability key, and answers false as soon as a
// level is absent or not an object. Only the presence of the last key counts, not its value, so an
// empty object there is enough; build_brelk_client_info announces the client's side in that same
// form.
bool advertises_capability(const Value& init) {
  if (!init.is_object()) return false;
  auto caps = init.find("capabilities");
  if (caps == init.end() || !caps->is_object()) return false;
  auto exp = caps->find("experimental");
  return exp != caps->end() && exp->is_object() && exp->contains(mcp_meta::kCapability);
}

}  // namespace

// CapabilityMissing and BearerLifetime ignore text. The return after the switch covers a kind
// value that matches no case.
std::string McpFlightError::message() const {
  switch (kind) {
    case MK::DestinationNotAllowed: return "destination not in allowlist: " + text;
    case MK::IntentHashMismatch: return "intent hash mismatch";
    case MK::IntentHash: return "intent hash: " + text;
    case MK::IntentClaimMissing: return "token is intent-bound but request carried no claimed_intent_hash";
    case MK::TokenParse: return "token parse: " + text;
    case MK::AudHashMismatch: return "aud_hash mismatch";
    case MK::Crypto: return "crypto: " + text;
    case MK::ResponseDecrypt: return "response decrypt: " + text;
    case MK::Mcp: return "MCP error: " + text;
    case MK::CapabilityMissing:
      return "MCP server does not advertise experimental.brelk-vesk-v7-2-5 capability; OAuth-protected calls require "
             "a §45.7.5-aware RSV";
    case MK::BearerLifetime:
      return fmt::format(
          "VESK token lifetime {}s exceeds the {}s sender-constraint floor for carrying an OAuth bearer; refusing to "
          "attach the bearer",
          lifetime, kBearerLifetimeFloor);
  }
  return text;
}

// Prefers the ciphertext in _meta over the content items. Once a ciphertext has been decoded, a
// failed decryption ends in ResponseDecrypt and the content is not consulted. A result that offers
// neither a ciphertext nor a text item gives an empty vector, which is a success and not an error.
// The counter must be the one the request was encrypted under.
std::expected<std::vector<std::uint8_t>, McpFlightError> decrypt_tool_result(const Value& result,
                                                                            const brelk::Secret<32>& key,
                                                                            std::uint64_t counter) {
  if (result.is_object()) {
    auto meta = result.find("_meta");
    if (meta != result.end() && meta->is_object()) {
      auto tbac = meta->find("vesk/tbac");
      if (tbac != meta->end()) {
        if (auto read = mcp_meta::read_tbac_meta(*tbac); read && read->enc) {
          if (auto ct = brelk::codec::base64url_decode(read->enc->ct)) {
            auto plain = vesk_core::response::decrypt_response(key.span(), counter, *ct);
            if (!plain) return std::unexpected(fail(MK::ResponseDecrypt, std::string(vesk_core::error::message(plain.error()))));
            return std::move(*plain);
          }
        }
      }
    }
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      // The first text item wins and later ones are ignored: an image, then text "a", then text
      // "b" gives the single byte of "a". Entries that are not objects are skipped.
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto text = item.find("text");
        // The end checks must stay to the left of the dereferences, since an item may lack either
        // member.
        if (type != item.end() && *type == "text" && text != item.end() && text->is_string()) {
          const auto& s = text->get_ref<const std::string&>();
          return std::vector<std::uint8_t>(s.begin(), s.end());
        }
      }
    }
  }
  return std::vector<std::uint8_t>{};
}

// The parameters are references held across suspension points, so the caller must keep the
// request, token, policy and options alive until the awaitable has finished. Errors up to the
// target check are returned before a session exists.
asio::awaitable<std::expected<ToolCallResponse, McpFlightError>> execute_mcp_flight(
    const ToolCallRequest& request, const FlightToken& token, const DestinationPolicy& policy,
    const vesk_http::ClientOptions& client_options) {
  // Runs first, so that a refused flight costs no encryption and opens no connection.
  auto parsed = check_flight(request, token, policy);
  if (!parsed) co_return std::unexpected(from_check(std::move(parsed.error())));
  const std::uint64_t counter = parsed->session_id;
  if (token.bearer) {
    // The times are unsigned, so the comparison guards the subtraction: issued 1000 and expires
    // 1060 give 60, while issued 1000 and expires 940 give 0 instead of wrapping to a huge number.
    const std::uint64_t lifetime = parsed->expires_at > parsed->issued_at ? parsed->expires_at - parsed->issued_at : 0;
    // Zero stands for a token whose expiry is not after its issue time, and it is refused along
    // with lifetimes above the limit. A lifetime equal to the limit passes. Flights without a
    // bearer skip this check altogether.
    if (lifetime == 0 || lifetime > kBearerLifetimeFloor) {
      auto e = fail(MK::BearerLifetime);
      e.lifetime = lifetime;
      co_return std::unexpected(std::move(e));
    }
  }
  std::optional<mcp_meta::Bytes> ciphertext;
  // An empty body is treated like an absent one: ciphertext stays unset and the metadata then has
  // no enc member.
  if (request.plaintext_request_body && !request.plaintext_request_body->empty()) {
    // The additional data ties the ciphertext to this token and this request id, so the receiver
    // has to rebuild the same bytes for decryption to succeed.
    auto aad = request_aad(token.token_bytes, request.request_id);
    auto ct = vesk_core::request::encrypt_request(token.response_key.span(), counter, *request.plaintext_request_body, aad);
    if (!ct) co_return std::unexpected(fail(MK::Crypto, std::string(vesk_core::error::message(ct.error()))));
    ciphertext = std::move(*ct);
  }
  // A named local, so that the reference below can bind to either object without copying the
  // arguments and without dangling.
  const Value no_arguments = Value::object();
  const Value& arguments = request.tool_arguments ? *request.tool_arguments : no_arguments;
  const std::string name = request.mcp_tool_name.value_or(request.tool);
  std::optional<mcp_meta::Bytes> pop;
  // An empty proof stays unset, which leaves the pop member out instead of sending an empty
  // string.
  if (!token.pop_proof.empty()) pop = token.pop_proof;
  Value params = mcp_meta::build_tools_call_params(name, arguments, token.token_bytes, pop, ciphertext);

  // Credentials never travel in the clear to a host beyond this machine.
  auto target = flight_target(request.target_rs_url);
  if (!target) co_return std::unexpected(fail(MK::Mcp, "transport not supported: " + target.error().text));
  vesk_mcp::Session session(vesk_http::Client(client_options), std::move(*target), request.target_rs_url);
  auto init = co_await session.initialize(mcp_meta::build_brelk_client_info());
  if (!init) co_return std::unexpected(fail(MK::Mcp, "MCP connection failed: handshake: " + init.error().message));
  // Only flights with a bearer depend on this answer; others go ahead with a server that does not
  // advertise the capability.
  const bool capable = advertises_capability(*init);
  if (token.bearer) {
    // This can only be decided after the handshake, whose answer carries the capabilities, and it
    // must come before the bearer is put into the call.
    if (!capable) {
      (void)co_await session.close();
      co_return std::unexpected(fail(MK::CapabilityMissing));
    }
    // The log line gets the length of the access token, not its text.
    log::debug(kMcpFlightTarget, "attaching oauth_bearer to _meta.brelk (v7.2.5 §45.7.5)",
               {log::field("request_id", request.request_id),
                log::field("provider", request.provider.value_or("(unset)")), log::field("bearer_attached", true),
                log::field("bearer_len", std::uint64_t{token.bearer->access_token.size()})});
  } else if (log::enabled(log::Level::Trace, kMcpFlightTarget)) {
    // Every non-OAuth call passes here: its fields are built only for a
    // line that is written.
    log::trace(kMcpFlightTarget, "no oauth_bearer for this flight (non-OAuth tool)",
               {log::field("request_id", request.request_id), log::field("bearer_attached", false)});
  }
  std::optional<mcp_meta::ProofRecord> proof;
  // The detailed proof record needs both a 64-byte proof and its envelope. With either missing,
  // the record is left out of _meta.brelk, though a non-empty proof still travels in vesk/tbac.
  if (token.pop_proof.size() == 64 && token.pop_envelope) {
    const auto& env = *token.pop_envelope;
    proof = mcp_meta::ProofRecord{token.pop_proof,
                                  mcp_meta::Bytes(env.request_nonce.begin(), env.request_nonce.end()),
                                  env.method_upper, env.canonical_url, std::nullopt};
    // Tests the request's own arguments, not the substituted empty object, so a call made without
    // arguments gets no tool_arguments in its proof record. The member also stays unset if
    // serialising fails.
    if (request.tool_arguments) {
      auto text = vesk_json::write_value(*request.tool_arguments);
      if (text) proof->tool_arguments = std::move(*text);
    }
  }
  std::optional<std::string> bearer_text;
  std::optional<std::string> account_ref;
  if (token.bearer) {
    bearer_text = std::string(token.bearer->access_token.view());
    account_ref = token.bearer->account_ref;
  }
  Value meta = Value::object();
  // The parts of `params` move into the call: it is not used again.
  if (params.contains("_meta") && params["_meta"].contains("vesk/tbac"))
    meta["vesk/tbac"] = std::move(params["_meta"]["vesk/tbac"]);
  meta["brelk"] = mcp_meta::build_meta_brelk(token.token_bytes, bearer_text, account_ref, proof);
  // Has to come after build_meta_brelk, which reads this string; wiping earlier would send the
  // wiped bytes as the bearer.
  if (bearer_text) brelk::secure_wipe(bearer_text->data(), bearer_text->size());
  Value call = Value::object();
  call["name"] = name;
  // Arguments that are not an object are left out of the call.
  if (params["arguments"].is_object()) call["arguments"] = std::move(params["arguments"]);
  call["_meta"] = std::move(meta);
  auto result = co_await session.request("tools/call", std::move(call));
  // Three cases end here: the request failed, the answer is not an object, or it has no content
  // member. Passing this test is what makes the find on the result below valid.
  if (!result || !result->is_object() || !result->contains("content")) {
    std::string why = result ? std::string("the answer is not a tool result") : result.error().message;
    (void)co_await session.close();
    co_return std::unexpected(fail(MK::Mcp, "RS rejected request: tools/call: " + why));
  }
  (void)co_await session.close();
  // The session is already closed at this point, so neither outcome of the decryption needs its
  // own close.
  auto body = decrypt_tool_result(*result, token.response_key, counter);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A tool failure still delivers its body and differs only in status: isError true gives 502,
  // while an absent, false or non-boolean isError gives 200.
  const auto is_error = result->find("isError");
  const bool flagged = is_error != result->end() && is_error->is_boolean() && is_error->get<bool>();
  co_return ToolCallResponse{request.request_id, static_cast<std::uint16_t>(flagged ? 502 : 200), {}, std::move(*body)};
}

}  // namespace vesk_assembler
