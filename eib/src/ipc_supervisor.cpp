// The supervisor-channel records.
#include <utility>

#include "eib/ipc.hpp"
#include "ipc_fields.hpp"

namespace vesk_eib::ipc {

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::RecordSpec;
using vesk_json::TaggedSpec;
using vesk_json::member;

using Initiate = SupervisorRequest::InitiateOAuthGrant;
using Deliver = SupervisorRequest::DeliverExchangedGrant;
using Refresh = SupervisorRequest::RefreshGrant;

// Optional and defaulted members use Default presence: the array form may
// leave them off at its end.
const Field kInitiateFields[] = {
    {"provider", {}, Presence::Required, member<&Initiate::provider>},
    {"auth_uuid", {}, Presence::Required, member<&Initiate::auth_uuid>},
    {"authorization_code", {}, Presence::Required, member<&Initiate::authorization_code>},
    {"pkce_verifier", {}, Presence::Required, member<&Initiate::pkce_verifier>},
    {"provider_config", {}, Presence::Required, member<&Initiate::provider_config>},
    {"account_ref", {}, Presence::Default, member<&Initiate::account_ref>},
    {"allowed_tools", {}, Presence::Default, member<&Initiate::allowed_tools>},
};
// In array form the last four members may be left off, but refresh_token may not: required members
// follow it, so its element must still be there. Moving a member changes the array form.
const Field kDeliverFields[] = {
    {"provider", {}, Presence::Required, member<&Deliver::provider>},
    {"auth_uuid", {}, Presence::Required, member<&Deliver::auth_uuid>},
    {"access_token", {}, Presence::Required, member<&Deliver::access_token>},
    {"refresh_token", {}, Presence::Default, member<&Deliver::refresh_token>},
    {"expires_at", {}, Presence::Required, member<&Deliver::expires_at>},
    {"scopes", {}, Presence::Required, member<&Deliver::scopes>},
    {"account_ref", {}, Presence::Default, member<&Deliver::account_ref>},
    {"allowed_tools", {}, Presence::Default, member<&Deliver::allowed_tools>},
    {"destination", {}, Presence::Default, member<&Deliver::destination>},
    {"provider_config", {}, Presence::Default, member<&Deliver::provider_config>},
};
// No member is optional, so the array form must carry all three after the tag.
const Field kRefreshFields[] = {
    {"provider", {}, Presence::Required, member<&Refresh::provider>},
    {"auth_uuid", {}, Presence::Required, member<&Refresh::auth_uuid>},
    {"provider_config", {}, Presence::Required, member<&Refresh::provider_config>},
};
// The flags are closed, accept_array and credential_bearing, in that order. These outer records
// are open, so an unknown member does not fail the read, while the provider_config nested inside
// is closed and does refuse one.
constexpr RecordSpec kInitiate{"struct variant SupervisorRequest::InitiateOAuthGrant", kInitiateFields, false, true,
                               true};
constexpr RecordSpec kDeliver{"struct variant SupervisorRequest::DeliverExchangedGrant", kDeliverFields, false, true,
                              true};
constexpr RecordSpec kRefresh{"struct variant SupervisorRequest::RefreshGrant", kRefreshFields, false, true, true};
// The memberless alternatives skip any member in object form and take no
// element after the tag in array form.
constexpr RecordSpec kSuspend{"unit variant SupervisorRequest::Suspend", {}, false, true, true};
constexpr RecordSpec kResume{"unit variant SupervisorRequest::Resume", {}, false, true, true};
constexpr RecordSpec kRevoke{"unit variant SupervisorRequest::Revoke", {}, false, true, true};
constexpr RecordSpec kShutdown{"unit variant SupervisorRequest::Shutdown", {}, false, true, true};
// The position ties three things together: this table, kSupervisorNames and the alternatives of
// SupervisorRequest's variant. A new request has to be added at the same place in each, or its tag
// would select another request's fields.
constexpr const RecordSpec* kSupervisorKinds[] = {&kInitiate, &kDeliver, &kRefresh, &kSuspend,
                                                  &kResume,   &kRevoke,  &kShutdown};
constexpr std::string_view kSupervisorNames[] = {"InitiateOAuthGrant", "DeliverExchangedGrant", "RefreshGrant",
                                                 "Suspend",            "Resume",                "Revoke",
                                                 "Shutdown"};
constexpr TaggedSpec kSupervisorSpec{"internally tagged enum SupervisorRequest", "kind", kSupervisorNames,
                                     /*credential_bearing=*/true};

// Indexed by the response variant's index() in write_response, so the order must be that of its
// alternatives: Ok 0, GrantInitiated 1, Error 2.
constexpr std::string_view kSupervisorResponseNames[] = {"Ok", "GrantInitiated", "Error"};

}  // namespace

std::expected<SupervisorRequest, brelk::Error> SupervisorRequest::from_json(std::string_view text) {
  // The tag picks the field table and the alternative to build, so a caller gets either one
  // complete request or an error, never a partly read one.
  auto v = vesk_json::read_tagged_text<decltype(SupervisorRequest::value)>(text, kSupervisorSpec, kSupervisorKinds);
  if (!v) return std::unexpected(brelk::Error(v.error().message()));
  return SupervisorRequest{std::move(*v)};
}

namespace {

// Writes the object member by member, with the tag first. The reason comes in separately from the
// value because it may have been shortened to fit the frame; the Error's own reason is not looked
// at here.
brelk::SecretBytes write_response(const std::variant<SupervisorResponse::Ok, SupervisorResponse::GrantInitiated,
                                                     SupervisorResponse::Error>& value,
                                  std::string_view reason) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string(kSupervisorResponseNames[value.index()]);
  // Ok matches neither branch and is written as the tag alone, {"kind":"Ok"}.
  if (const auto* g = std::get_if<SupervisorResponse::GrantInitiated>(&value)) {
    w.key("provider");
    w.string(g->provider);
    w.key("expires_at");
    w.signed_int(g->expires_at);
    w.key("scopes");
    (void)vesk_json::json_write(w, g->scopes);
  } else if (std::holds_alternative<SupervisorResponse::Error>(value)) {
    // Written even when the reason is empty, which is what lets the measuring call count the
    // member's name and quotes as part of the record's fixed size.
    w.key("reason");
    w.string(reason);
  }
  w.end_object();
  // The finished text moves to zeroizing storage and the writer's buffer is wiped, as for the
  // other records.
  return take_secret(std::move(w));
}

}  // namespace

brelk::SecretBytes SupervisorResponse::to_json() const {
  // The callback is called once with an empty reason to measure and once with the reason to send.
  // It captures this, which is sound because both calls finish before to_json returns.
  if (const auto* e = std::get_if<Error>(&value))
    return write_fitting_frame(e->reason, [this](std::string_view reason) { return write_response(value, reason); });
  // The empty reason is a filler: the value is not an Error here, so write_response leaves it out.
  return write_response(value, {});
}

}  // namespace vesk_eib::ipc
