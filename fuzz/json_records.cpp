// The strict JSON reader over each record family: the first byte picks the
// record, the rest is its text. A record that reads and has a writer must
// survive a second trip: write(read(write(x))) == write(x).
#include <optional>
#include <string>

#include "as_client/metadata.hpp"
#include "as_client/org_token.hpp"
#include "core/delegation.hpp"
#include "core/tbac.hpp"
#include "eib/ipc.hpp"
#include "fuzz.hpp"
#include "idp_authn/oidc.hpp"
#include "ipc/messages/tool_call.hpp"
#include "ipc/messages/v070.hpp"
#include "json/reader.hpp"
#include "trust/policy_decision.hpp"

namespace json_records_fuzz {

// The text_of overloads bring each shape a writer may return down to one optional string, so that
// two writings can be compared whatever type they came in.
std::optional<std::string> text_of(const brelk::SecretBytes& b) { return std::string(b.view()); }
std::optional<std::string> text_of(const std::string& s) { return s; }
std::optional<std::string> text_of(const vesk_ipc::messages::Encoded& e) { return text_of(e.body); }
// A failed write becomes nullopt; a good one is unwrapped and handed to an overload above. Those
// must stay declared before this template: for a std::string, argument-dependent lookup searches
// only std, so an overload placed further down would not be found.
template <class T, class E>
std::optional<std::string> text_of(const std::expected<T, E>& e) {
  if (!e) return std::nullopt;
  return text_of(*e);
}

// Picks the writer at compile time: to_json() first, then encode(), so a record with both is
// compared by its JSON. A record with neither still compiles and yields nullopt.
template <class R>
std::optional<std::string> write(const R& r) {
  if constexpr (requires { r.to_json(); }) return text_of(r.to_json());
  else if constexpr (requires { r.encode(); }) return text_of(r.encode());
  else return std::nullopt;
}

// The lambda is needed because write is a template, and its bare name cannot be passed as an
// argument.
template <class Read>
void round_trip(Read read, std::string_view text) {
  brelk_fuzz::second_trip(read, [](const auto& r) { return write(r); }, text);
}

}  // namespace json_records_fuzz

BRELK_FUZZ_ENTRY(json_records)(const std::uint8_t* data, std::size_t size) {
  auto [which, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  namespace eib = vesk_eib::ipc;
  namespace v070 = vesk_ipc::messages::v070;
  namespace tc = vesk_ipc::messages::assembler;
  // The modulus must equal the number of cases, as there is no default: byte 20 gives 20 % 17 = 3,
  // an AssemblerRequest. Raising it for a new record also moves stored inputs whose first byte is
  // 17 or more to other readers.
  switch (which % 17) {
    // Where the result is cast to void, the case only runs the reader over the text and compares
    // nothing.
    case 0: (void)vesk_core::tbac::read_constraints(text); break;
    case 1: (void)vesk_core::delegation::read_scope_template(text); break;
    case 2: (void)vesk_trust::read_policy_decision(text); break;
    case 3: round_trip([](std::string_view t) { return eib::AssemblerRequest::from_json(t); }, text); break;
    case 4: round_trip([](std::string_view t) { return eib::AssemblerResponse::from_json(t); }, text); break;
    case 5: (void)eib::SupervisorRequest::from_json(text); break;
    case 6: round_trip([](std::string_view t) { return eib::ProvideStateEncryptionKey::from_json(t); }, text); break;
    case 7: round_trip([](std::string_view t) { return v070::TqsToAuthMessage::from_json(t); }, text); break;
    case 8: round_trip([](std::string_view t) { return v070::RegisterAgentRequest::from_json(t); }, text); break;
    case 9: round_trip([](std::string_view t) { return v070::RegisterAgentResult::from_json(t); }, text); break;
    case 10: round_trip([](std::string_view t) { return tc::ToolCallRequest::from_json(t); }, text); break;
    case 11: round_trip([](std::string_view t) { return tc::ToolCallResponse::from_json(t); }, text); break;
    case 12: (void)tc::ClarificationAnswer::from_json(text); break;
    case 13: (void)vesk_json::parse_generic(text); break;
    case 14: (void)vesk_auth::metadata_persistence::IdentityMetadata::from_json(text); break;
    case 15: (void)vesk_idp_authn::oidc::read_claims(text); break;
    case 16: {
      // The admin answer: a token read is the one its text spells.
      auto token = vesk_auth::org_token_client::read_org_token_answer(text);
      // Crosses two decoders: the token taken from the JSON answer is encoded, and the
      // registration message's OrgToken must accept those bytes. A refused answer passes.
      if (token) BRELK_FUZZ_CHECK(vesk_ipc::network::register_agent::OrgToken::decode(token->encode()).has_value());
      break;
    }
  }
  return 0;
}
