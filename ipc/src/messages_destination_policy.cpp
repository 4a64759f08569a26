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

const Field kEntryFields[] = {
    {"canonical_service_id", {}, Presence::Required, member<&RsAllowlistEntry::canonical_service_id>},
    {"aud_hash", {}, Presence::Required, member<&RsAllowlistEntry::aud_hash>},
    {"tls_trust_anchor", {}, Presence::Default, member<&RsAllowlistEntry::tls_trust_anchor>},
    {"endpoint_urls", {}, Presence::Required, member<&RsAllowlistEntry::endpoint_urls>},
};
constexpr RecordSpec kEntry{"struct RsAllowlistEntry", kEntryFields};

}  // namespace

bool json_read(vesk_json::Reader& r, RsAllowlistEntry& out) { return vesk_json::read_record(r, out, kEntry); }

namespace {

const Field kForwardFields[] = {
    {"rs_allowlist", {}, Presence::Required, member<&DestinationPolicyForward::rs_allowlist>},
};
constexpr RecordSpec kForward{"struct DestinationPolicyForward", kForwardFields};

// Both messages write the one body, byte for byte, for the same list.
std::string policy_body(const std::vector<RsAllowlistEntry>& list) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("rs_allowlist");
  w.begin_array();
  for (const auto& e : list) {
    w.begin_object();
    w.key("canonical_service_id");
    w.string(e.canonical_service_id);
    w.key("aud_hash");
    w.string(e.aud_hash);
    if (e.tls_trust_anchor) {
      w.key("tls_trust_anchor");
      w.string(*e.tls_trust_anchor);
    }
    w.key("endpoint_urls");
    detail::write_strings(w, e.endpoint_urls);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

}  // namespace

Encoded SetDestinationPolicy::encode() const {
  return detail::encoded(type::kSetDestinationPolicy, policy_body(rs_allowlist));
}

Encoded DestinationPolicyForward::encode() const {
  return detail::encoded(type::kDestinationPolicyForward, policy_body(rs_allowlist));
}

std::expected<DestinationPolicyForward, IpcError> DestinationPolicyForward::decode(Bytes body) {
  DestinationPolicyForward out;
  auto done = vesk_json::parse_text(detail::body_text(body), [&out](vesk_json::Reader& r) {
    return vesk_json::read_record(r, out, kForward);
  });
  if (!done) return std::unexpected(IpcError::invalid_payload("DestinationPolicyForward JSON: " + done.error().message()));
  return out;
}

}  // namespace vesk_ipc::messages::assembler
