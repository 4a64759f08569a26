/*
 * Turns a class manifest into one canonical JSON text and uses that text to check the admin's
 * signature and the file's exact bytes. verify_v2 drives the work: it parses the bytes, writes the
 * record back through the to_value overloads, compares the two texts and then checks the signature
 * over the same form without admin_signature. check_version_transition_v2 is a separate step that
 * compares an already read candidate with its predecessor and looks at neither signature nor age.
 * Any change to to_value alters the signed bytes, so manifests signed earlier may stop verifying.
 */
#include "core/class_manifest.hpp"

#include <span>
#include <nlohmann/json.hpp>

#include "core/lineage_attestation.hpp"
#include "crypto/schnorr_sig.hpp"
#include "json/canonical.hpp"
#include "json/value.hpp"

namespace vesk_core::class_manifest {
namespace {

using vesk_json::Value;

// Starts from an array, so an empty list is written as [] and not as null. The order of the
// entries is kept and is therefore part of what is signed.
Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Value to_value(const ToolEntitlement& t) {
  Value v = Value::object();
  v["target_rs_url"] = t.target_rs_url;
  v["http_method"] = t.http_method;
  v["action"] = strings(t.action);
  v["resource"] = t.resource;
  v["provider"] = t.provider;
  return v;
}

Value to_value(const EgressEndpoint& e) {
  Value v = Value::object();
  v["host"] = e.host;
  v["port"] = static_cast<std::uint64_t>(e.port);
  // An empty list and an absent member read back as the same record, so only the absent form is
  // written. A file that spells out "allowed_ips":[] parses but then fails the byte comparison in
  // verify_v2.
  if (!e.allowed_ips.empty()) v["allowed_ips"] = strings(e.allowed_ips);
  return v;
}

Value to_value(const RuntimeParams& p) {
  Value v = Value::object();
  // Anything but Enterprise is written as "Standard". A third profile needs a case here as well as
  // an entry in the reader's name table, or it would be signed under the wrong name.
  v["profile"] = p.profile == Profile::Enterprise ? "Enterprise" : "Standard";
  v["assembler_pool_n"] = static_cast<std::uint64_t>(p.assembler_pool_n);
  v["eib_required"] = p.eib_required;
  v["provider_sidecars"] = strings(p.provider_sidecars);
  v["mcp_transports"] = strings(p.mcp_transports);
  v["allowed_workload_selectors"] = strings(p.allowed_workload_selectors);
  // With no lanes the whole egress member is left out, so a file holding "egress":{"lanes":{}} is
  // not canonical.
  if (!p.egress.lanes.empty()) {
    Value lanes = Value::object();
    for (const auto& [name, lane] : p.egress.lanes) {
      Value endpoints = Value::array();
      for (const auto& e : lane.endpoints) endpoints.push_back(to_value(e));
      lanes[name] = Value{{"endpoints", std::move(endpoints)}};
    }
    v["egress"] = Value{{"lanes", std::move(lanes)}};
  }
  return v;
}

// The record's JSON form: members the writer leaves out (an empty signature
// or kid, no minimum version, an egress without lanes, an empty allowed_ips)
// are absent, never null, so one record has one text.
Value to_value(const ClassManifestV2& m, bool with_signature) {
  Value v = Value::object();
  v["org_id"] = m.org_id;
  v["agent_class"] = m.agent_class;
  v["version"] = m.version;
  v["status"] = m.status == ManifestStatus::Active ? "active" : "superseded";
  v["issued_at"] = m.issued_at;
  v["max_age_secs"] = m.max_age_secs;
  Value tools = Value::object();
  for (const auto& [name, t] : m.entitled_tools) tools[name] = to_value(t);
  v["entitled_tools"] = std::move(tools);
  v["runtime"] = to_value(m.runtime);
  if (m.min_binary_version) v["min_binary_version"] = *m.min_binary_version;
  // A signature cannot cover itself, so the payload form drops it. The kid below is written in
  // both forms and is thus covered by the signature: changing it afterwards breaks verification.
  if (with_signature && !m.admin_signature.empty()) v["admin_signature"] = m.admin_signature;
  if (!m.admin_signing_kid.empty()) v["admin_signing_kid"] = m.admin_signing_kid;
  return v;
}

// Both public text forms go through here, so the stored file and the signed payload can differ in
// admin_signature alone.
std::expected<std::string, ClassManifestError> canonical_text(const ClassManifestV2& m, bool with_signature) {
  auto text = vesk_json::canonical::to_canonical(to_value(m, with_signature));
  // Only a text that is not UTF-8 gets here; never an empty payload.
  if (!text) return std::unexpected(ClassManifestError::Malformed);
  return std::move(*text);
}

}  // namespace

std::string_view message(ClassManifestError error) noexcept {
  switch (error) {
    case ClassManifestError::Malformed: return "brelk/class-manifest/v1: malformed or closed-schema violation";
    case ClassManifestError::SignatureInvalid: return "brelk/class-manifest/v1: admin_signature failed verification";
    case ClassManifestError::NotActive: return "brelk/class-manifest/v1: candidate manifest is not active";
    case ClassManifestError::VersionRollback: return "brelk/class-manifest/v1: version rollback rejected";
    case ClassManifestError::IdentityMismatch: return "brelk/class-manifest/v1: org_id/agent_class identity mismatch";
    case ClassManifestError::Expired: return "brelk/class-manifest/v2: manifest expired (issued_at + max_age_secs < now)";
    case ClassManifestError::NotYetValid: return "brelk/class-manifest/v2: manifest not yet valid (now < issued_at)";
  }
  // Reached only by a value outside the enumerators; it is reported as malformed so that the
  // caller never gets an empty text.
  return "brelk/class-manifest/v1: malformed or closed-schema violation";
}

std::string_view name(ClassManifestError error) noexcept {
  switch (error) {
    case ClassManifestError::Malformed: return "Malformed";
    case ClassManifestError::SignatureInvalid: return "SignatureInvalid";
    case ClassManifestError::NotActive: return "NotActive";
    case ClassManifestError::VersionRollback: return "VersionRollback";
    case ClassManifestError::IdentityMismatch: return "IdentityMismatch";
    case ClassManifestError::Expired: return "Expired";
    case ClassManifestError::NotYetValid: return "NotYetValid";
  }
  return "Malformed";
}

// Exact, case-sensitive comparison with no wildcards; an empty list allows no workload.
bool RuntimeParams::allows_workload(std::string_view selector) const noexcept {
  for (const auto& s : allowed_workload_selectors) {
    if (s == selector) return true;
  }
  return false;
}

std::expected<std::string, ClassManifestError> ClassManifestV2::canonical_v2() const {
  return canonical_text(*this, true);
}

// The signer must sign exactly these bytes, so admin_signing_kid and every other member have to be
// final before signing.
std::expected<std::string, ClassManifestError> ClassManifestV2::admin_signature_payload() const {
  return canonical_text(*this, false);
}

// Rebuilds the payload from the record's members instead of taking bytes from the caller. A
// signature that does not decode and one that does not match give the same error; a record that
// cannot be written gives Malformed.
std::expected<void, ClassManifestError> ClassManifestV2::verify_admin_signature(const AdminKey& admin_key) const {
  // One spelling only: padding, "+/", set trailing bits or s >= l all fail
  // here, so a signature cannot be re-encoded into a second valid file.
  const auto sig = vesk_core::lineage_attestation::decode_schnorr_64(admin_signature);
  if (!sig) return std::unexpected(ClassManifestError::SignatureInvalid);
  auto payload = admin_signature_payload();
  if (!payload) return std::unexpected(payload.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload->data());
  // schnorr_verify refuses an identity R or an identity key: either would
  // let anyone forge a manifest.
  if (!vesk_crypto::schnorr_sig::schnorr_verify(admin_key, std::span(bytes, payload->size()),
                                                vesk_crypto::schnorr_sig::kClassManifestContext, *sig)) {
    return std::unexpected(ClassManifestError::SignatureInvalid);
  }
  return {};
}

// Reader errors are reduced to Malformed, without their position. The signature is checked last,
// over a record already known to match its file byte for byte, and the manifest is handed out only
// after that.
std::expected<ClassManifestV2, ClassManifestError> verify_v2(std::string_view bytes, const AdminKey& admin_key) {
  auto m = read_manifest(bytes);
  if (!m) return std::unexpected(ClassManifestError::Malformed);
  auto canonical = m->canonical_v2();
  if (!canonical) return std::unexpected(canonical.error());
  // Byte for byte: a reordered, re-escaped or padded file is refused even
  // when its signature would verify over the canonical payload.
  if (*canonical != bytes) return std::unexpected(ClassManifestError::Malformed);
  if (auto ok = m->verify_admin_signature(admin_key); !ok) return std::unexpected(ok.error());
  return std::move(*m);
}

// Refusals come in a fixed order: candidate status, previous status, identity, then version. The
// signature is not looked at, so the candidate should come from verify_v2.
std::expected<void, ClassManifestError> check_version_transition_v2(const ClassManifestV2* previous,
                                                                    const ClassManifestV2& candidate) {
  if (candidate.status != ManifestStatus::Active) return std::unexpected(ClassManifestError::NotActive);
  // With no predecessor there is nothing to roll back from, so an active candidate is accepted at
  // whatever version it carries.
  if (previous == nullptr) return {};
  if (previous->status != ManifestStatus::Active) return std::unexpected(ClassManifestError::NotActive);
  if (previous->org_id != candidate.org_id || previous->agent_class != candidate.agent_class) {
    return std::unexpected(ClassManifestError::IdentityMismatch);
  }
  // An equal version is a replay, refused like a lower one.
  if (previous->version < candidate.version) return {};
  // With version 7 in place, 8 has passed above, while 7 and 6 end here.
  return std::unexpected(ClassManifestError::VersionRollback);
}

}  // namespace vesk_core::class_manifest
