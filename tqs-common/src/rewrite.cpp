/*
 * Adds the mint's own members to a JSON scope: the binding, the mandate reference, the approval
 * stamp and the contents of the per-RS block. Text that is not a JSON object, or that gains
 * nothing, comes back byte for byte; otherwise the whole document is written again from its parsed
 * form, so the caller's spacing is not kept.
 */
#include "core/canonical.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "tqs_common/finalize.hpp"
#include "common/codec.hpp"

namespace vesk_tqs_common::finalize {

std::string rewrite_per_rs_block(std::string_view scope, std::uint64_t policy_epoch,
                                 const std::optional<vesk_json::Value>& scope_ceiling, CeilingEmbed ceiling_embed,
                                 const std::optional<CibaApprovalStamp>& approval,
                                 const std::optional<IdpBinding>& binding,
                                 const std::optional<OrgMandateReference>& mandate_reference) {
  auto parsed = vesk_json::parse_generic(scope);
  if (!parsed || !parsed->is_object()) return std::string(scope);
  vesk_json::Value& doc = *parsed;
  bool inserted = false;
  // operator[] replaces a member in place and appends a new one, so the
  // caller's member order survives.
  if (binding) {
    // A staged binding replaces a member of the same name outright; the two are not merged.
    doc["idp_binding"] = binding->to_value();
    inserted = true;
  }
  if (mandate_reference) {
    doc["org_mandate"] = mandate_reference->to_value();
    inserted = true;
  }
  if (approval) {
    doc["agent_instance_id"] = approval->agent_instance_id;
    doc["action"] = approval->action;
    doc["trust_level"] = 3;
    doc["human_confirmed_at"] = approval->human_confirmed_at;
    doc["approval_digest"] = brelk::codec::hex_encode(approval->approval_digest);
    inserted = true;
  }
  // The block is filled in only where the scope already has it as an object; it is not created.
  // Its policy_epoch is set even without a ceiling, hence the unconditional insert mark below.
  if (auto it = doc.find("brelk_per_rs"); it != doc.end() && it->is_object()) {
    vesk_json::Value& block = *it;
    block["policy_epoch"] = policy_epoch;
    if (scope_ceiling) {
      vesk_json::Value ceiling = vesk_json::Value::object();
      if (ceiling_embed == CeilingEmbed::Full) {
        ceiling["enc"] = "full";
        ceiling["value"] = *scope_ceiling;
      } else {
        // Readers must look at "enc" first: "value" is the ceiling itself under "full" but a hex
        // digest of it here.
        ceiling["enc"] = "digest";
        ceiling["value"] = vesk_core::canonical::ceiling_digest_hex(*scope_ceiling);
      }
      block["ceiling"] = std::move(ceiling);
    }
    inserted = true;
  }
  if (!inserted) return std::string(scope);
  auto text = vesk_json::write_value(doc);
  return text ? std::move(*text) : std::string(scope);
}

}  // namespace vesk_tqs_common::finalize
