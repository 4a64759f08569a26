/*
 * Turns a list of allowlist entries into a JSON body and back, driven by field tables instead of
 * handwritten parsing. Both encoders pass through policy_body and then attach their own type byte,
 * so that byte is what tells the two messages apart. Decoding runs the same policy table over the
 * payload text and converts a parse failure into an IpcError.
 */
#include "ipc/messages/destination_policy.hpp"

#include <utility>

#include "ipc/messages/assembler.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "messages_json_body.hpp"

namespace vesk_ipc::messages::assembler {

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::RecordSpec;
using vesk_json::member;

// Reading and writing share this table, so a renamed key changes both directions at once. Only
// tls_trust_anchor is not marked Required.
const Field kEntryFields[] = {
    {"canonical_service_id", {}, Presence::Required, member<&RsAllowlistEntry::canonical_service_id>},
    {"aud_hash", {}, Presence::Required, member<&RsAllowlistEntry::aud_hash>},
    {"tls_trust_anchor", {}, Presence::Default, member<&RsAllowlistEntry::tls_trust_anchor>},
    {"endpoint_urls", {}, Presence::Required, member<&RsAllowlistEntry::endpoint_urls>},
};
constexpr RecordSpec kEntry{"struct RsAllowlistEntry", kEntryFields};

}  // namespace

bool json_read(vesk_json::Reader& r, RsAllowlistEntry& out) { return vesk_json::read_record(r, out, kEntry); }
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const RsAllowlistEntry& e) {
  return vesk_json::write_record(w, e, kEntry);
}

namespace {

// Both messages write the one body, byte for byte, for the same list: one
// table over either record (only the forward is ever read).
template <class M>
const Field kPolicyFields[] = {
    {"rs_allowlist", {}, Presence::Required, member<&M::rs_allowlist>},
};
template <class M>
constexpr RecordSpec kPolicy{"struct DestinationPolicyForward", kPolicyFields<M>};

// Texts only: nothing here can fail to be written.
template <class M>
std::string policy_body(const M& m) {
  // The writer gives up its text through an rvalue call, so it must not be used after take().
  vesk_json::Writer w;
  (void)vesk_json::write_record(w, m, kPolicy<M>);
  return std::move(w).take();
}

}  // namespace

Encoded SetDestinationPolicy::encode() const {
  return detail::encoded(type::kSetDestinationPolicy, policy_body(*this));
}

Encoded DestinationPolicyForward::encode() const {
  return detail::encoded(type::kDestinationPolicyForward, policy_body(*this));
}

// The lambda fills out while parsing, but out is returned only when the whole parse succeeded, so
// callers never see a partly filled record.
std::expected<DestinationPolicyForward, IpcError> DestinationPolicyForward::decode(Bytes body) {
  DestinationPolicyForward out;
  auto done = vesk_json::parse_text(detail::body_text(body), [&out](vesk_json::Reader& r) {
    return vesk_json::read_record(r, out, kPolicy<DestinationPolicyForward>);
  });
  if (!done) return std::unexpected(IpcError::invalid_payload("DestinationPolicyForward JSON: " + done.error().message()));
  return out;
}

}  // namespace vesk_ipc::messages::assembler
