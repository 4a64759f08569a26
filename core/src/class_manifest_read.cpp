// The closed-schema reader of a manifest document. Every record refuses a
// member it does not declare, so nothing unsigned-for can ride along in a
// signed file; the array form and one-member enum objects are refused too
// (they are never the canonical text anyway).
#include <array>
#include <string>

#include "core/class_manifest.hpp"
#include "core/class_manifest_egress.hpp"
#include "json/reader.hpp"

namespace vesk_core::class_manifest {

bool json_read(vesk_json::Reader& r, EgressEndpoint& e);
bool json_read(vesk_json::Reader& r, EgressLane& l);
bool json_read(vesk_json::Reader& r, EgressPolicy& p);
bool json_read(vesk_json::Reader& r, RuntimeParams& p);
bool json_read(vesk_json::Reader& r, ToolEntitlement& t);
bool json_read(vesk_json::Reader& r, ClassManifestV2& m);

namespace {

using vesk_json::custom;
using vesk_json::Field;
using vesk_json::member;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;

constexpr std::string_view kStatusNames[] = {"active", "superseded"};
constexpr std::string_view kProfileNames[] = {"Enterprise", "Standard"};

// A unit enum spelled only as a string naming the variant.
template <class E, std::size_t N>
bool read_enum_string(Reader& r, const std::string_view (&names)[N], std::string_view expecting, E& out) {
  if (r.peek().kind != vesk_json::TokenKind::String) return r.invalid_type(expecting);
  const vesk_json::Token t = r.take();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == t.text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return r.fail_at(t, vesk_json::unknown_variant_text(t.text, names));
}

bool read_status(Reader& r, ClassManifestV2& m) {
  return read_enum_string(r, kStatusNames, "enum ManifestStatus", m.status);
}

bool read_profile(Reader& r, RuntimeParams& p) {
  return read_enum_string(r, kProfileNames, "enum Profile", p.profile);
}

// The host is tested as soon as it is read: a bad name never reaches the
// egress broker's matcher.
bool read_host(Reader& r, EgressEndpoint& e) {
  const vesk_json::Token where = r.peek();
  if (r.failed()) return false;
  if (!r.read_string(e.host)) return false;
  if (!validate_host_pattern(e.host)) {
    return r.fail_at(where, "egress endpoint host is not a valid hostname or single-leading-label wildcard");
  }
  return true;
}

// The whole list first, then each entry in order.
bool read_allowed_ips(Reader& r, EgressEndpoint& e) {
  const vesk_json::Token where = r.peek();
  if (r.failed()) return false;
  if (!vesk_json::json_read(r, e.allowed_ips)) return false;
  for (const auto& cidr : e.allowed_ips) {
    if (!validate_cidr(cidr)) return r.fail_at(where, "egress endpoint allowed_ips entry is not a valid CIDR");
  }
  return true;
}

const Field kEndpointFields[] = {
    {"host", {}, Presence::Required, custom<&read_host>},
    {"port", {}, Presence::Required, member<&EgressEndpoint::port>},
    {"allowed_ips", {}, Presence::Default, custom<&read_allowed_ips>},
};
constexpr RecordSpec kEndpoint{"struct EgressEndpoint", kEndpointFields, true, false};

const Field kLaneFields[] = {
    {"endpoints", {}, Presence::Required, member<&EgressLane::endpoints>},
};
constexpr RecordSpec kLane{"struct EgressLane", kLaneFields, true, false};

// A repeated lane name keeps the later lane; the canonical comparison
// refuses such a file all the same.
bool read_lanes(Reader& r, EgressPolicy& p) { return vesk_json::read_map(r, p.lanes, false); }

const Field kPolicyFields[] = {
    {"lanes", {}, Presence::Required, custom<&read_lanes>},
};
constexpr RecordSpec kPolicy{"struct EgressPolicy", kPolicyFields, true, false};

const Field kRuntimeFields[] = {
    {"profile", {}, Presence::Required, custom<&read_profile>},
    {"assembler_pool_n", {}, Presence::Required, member<&RuntimeParams::assembler_pool_n>},
    {"eib_required", {}, Presence::Required, member<&RuntimeParams::eib_required>},
    {"provider_sidecars", {}, Presence::Required, member<&RuntimeParams::provider_sidecars>},
    {"mcp_transports", {}, Presence::Required, member<&RuntimeParams::mcp_transports>},
    {"allowed_workload_selectors", {}, Presence::Required, member<&RuntimeParams::allowed_workload_selectors>},
    {"egress", {}, Presence::Default, member<&RuntimeParams::egress>},
};
constexpr RecordSpec kRuntime{"struct RuntimeParams", kRuntimeFields, true, false};

const Field kToolFields[] = {
    {"target_rs_url", {}, Presence::Required, member<&ToolEntitlement::target_rs_url>},
    {"http_method", {}, Presence::Required, member<&ToolEntitlement::http_method>},
    {"action", {}, Presence::Required, member<&ToolEntitlement::action>},
    {"resource", {}, Presence::Required, member<&ToolEntitlement::resource>},
    {"provider", {}, Presence::Required, member<&ToolEntitlement::provider>},
};
constexpr RecordSpec kTool{"struct ToolEntitlement", kToolFields, true, false};

// A tool named twice would leave it open which entitlement the proxy routes.
bool read_tools(Reader& r, ClassManifestV2& m) {
  return vesk_json::read_map(r, m.entitled_tools, true, "a JSON object with no duplicate keys");
}

const Field kManifestFields[] = {
    {"org_id", {}, Presence::Required, member<&ClassManifestV2::org_id>},
    {"agent_class", {}, Presence::Required, member<&ClassManifestV2::agent_class>},
    {"version", {}, Presence::Required, member<&ClassManifestV2::version>},
    {"status", {}, Presence::Required, custom<&read_status>},
    {"issued_at", {}, Presence::Required, member<&ClassManifestV2::issued_at>},
    {"max_age_secs", {}, Presence::Required, member<&ClassManifestV2::max_age_secs>},
    {"entitled_tools", {}, Presence::Required, custom<&read_tools>},
    {"runtime", {}, Presence::Required, member<&ClassManifestV2::runtime>},
    {"min_binary_version", {}, Presence::Optional, member<&ClassManifestV2::min_binary_version>},
    {"admin_signature", {}, Presence::Default, member<&ClassManifestV2::admin_signature>},
    {"admin_signing_kid", {}, Presence::Default, member<&ClassManifestV2::admin_signing_kid>},
};
constexpr RecordSpec kManifest{"struct ClassManifestV2", kManifestFields, true, false};

}  // namespace

// Found by argument-dependent lookup from the field tables and maps above.
bool json_read(Reader& r, EgressEndpoint& e) { return vesk_json::read_record(r, e, kEndpoint); }
bool json_read(Reader& r, EgressLane& l) { return vesk_json::read_record(r, l, kLane); }
bool json_read(Reader& r, EgressPolicy& p) { return vesk_json::read_record(r, p, kPolicy); }
bool json_read(Reader& r, RuntimeParams& p) { return vesk_json::read_record(r, p, kRuntime); }
bool json_read(Reader& r, ToolEntitlement& t) { return vesk_json::read_record(r, t, kTool); }
bool json_read(Reader& r, ClassManifestV2& m) { return vesk_json::read_record(r, m, kManifest); }

std::expected<ClassManifestV2, vesk_json::ReadError> read_manifest(std::string_view bytes) {
  return vesk_json::read_text<ClassManifestV2>(bytes);
}

}  // namespace vesk_core::class_manifest
