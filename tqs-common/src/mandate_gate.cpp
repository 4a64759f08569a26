/*
 * Decides whether a mint may go ahead under an organisation mandate, and words the refusal when it
 * may not. check_mandate runs its tests in a fixed order and returns the first failure as a
 * MandateGateReject, whose reason() turns the kind into a code name, a hex wire code and a text.
 * The workload step reads the mandate's text into a requirement, combines it with the class's own
 * and tests the staged binding against the result. No clock or revocation list is read here: both
 * answers arrive inside the resolved requirement.
 */
#include <string>

#include "core/delegation.hpp"
#include "core/mint_error.hpp"
#include "json/reader.hpp"
#include "tqs_common/finalize.hpp"

namespace vesk_tqs_common::finalize {

using vesk_core::error::CascadeRejectReason;
using Kind = MandateGateReject::Kind;

// Kinds that do not set a code keep MandateInvalid, so four different refusals share that wire
// code and can be told apart just by their text. The tests compare these texts whole, so a change
// of wording is a change of behaviour.
std::string MandateGateReject::reason() const {
  CascadeRejectReason code = CascadeRejectReason::MandateInvalid;
  std::string text;
  switch (kind) {
    case Kind::NoCoveringMandate:
      text = "no currently-valid covering OrgMandate for (org_id, agent_class) (§49.5 step 1, reason "
             "no_covering_mandate) — silently halting mint";
      break;
    case Kind::Expired:
      code = CascadeRejectReason::MandateExpired;
      text = "now is outside [issued_at, expires_at) at the mint clock (§49.5 step 2) — silently halting mint (no "
             "retry / grace / fallback)";
      break;
    case Kind::ScopeExceeded:
      code = CascadeRejectReason::MandateScopeExceeded;
      text = "requested_scope is not contained in mandate.scope_ceiling under the intersection-only §43.3.1/§48.7 "
             "semantics (§49.5 step 3)";
      break;
    case Kind::Revoked:
      code = CascadeRejectReason::MandateRevoked;
      text = "mandate_id present in the §49.9 revocation snapshot (§49.5 step 4)";
      break;
    case Kind::RevocationStateUnavailable:
      text = "revocation state unavailable under mandate_revocation_check=required (§49.5 step 4 / §49.6.2 step 10, "
             "reason revocation_state_unavailable)";
      break;
    case Kind::WorkloadFloorUnmet:
      text = "composed workload-identity floor unmet: the more-restrictive of the mandate's "
             "workload_identity_requirement and the class's idp_binding_requirement is not satisfied by the staged "
             "binding (§49.5 step 5 / §48.7)";
      break;
    case Kind::Invalid:
      // Invalid is the one kind whose text comes from detail; the other kinds ignore that field.
      text = detail;
      break;
  }
  return std::string(vesk_core::error::name(code)) + " (" + vesk_core::error::wire_code_hex(code) + "): " + text;
}

// A missing binding satisfies None and nothing else. Both needs the two legs present in the same
// binding.
bool binding_satisfies(IdpBindingRequirement requirement, const std::optional<IdpBinding>& binding) {
  switch (requirement) {
    case IdpBindingRequirement::None:
      return true;
    case IdpBindingRequirement::Oidc:
      return binding && binding->oidc;
    case IdpBindingRequirement::Spiffe:
      return binding && binding->spiffe;
    case IdpBindingRequirement::Both:
      return binding && binding->oidc && binding->spiffe;
  }
  return false;
}

// The match is exact: "OIDC", "both " and "none" all give nullopt, which check_mandate turns into
// an Invalid refusal.
std::optional<IdpBindingRequirement> workload_req_from_mandate(std::string_view requirement) {
  if (requirement == "oidc") return IdpBindingRequirement::Oidc;
  if (requirement == "spiffe") return IdpBindingRequirement::Spiffe;
  if (requirement == "both") return IdpBindingRequirement::Both;
  return std::nullopt;
}

namespace {

// The stricter of two requirements: both legs when either asks for both or
// they ask for different legs, else whichever asks for anything.
IdpBindingRequirement compose_floor(IdpBindingRequirement m, IdpBindingRequirement c) {
  using R = IdpBindingRequirement;
  if (m == R::Both || c == R::Both) return R::Both;
  if ((m == R::Oidc && c == R::Spiffe) || (m == R::Spiffe && c == R::Oidc)) return R::Both;
  // By now the two are equal or at least one is None, so Oidc with None gives Oidc, None with
  // Spiffe gives Spiffe, and None twice gives None.
  return m != R::None ? m : c;
}

std::unexpected<MandateGateReject> reject(Kind kind, std::string detail = {}) {
  return std::unexpected(MandateGateReject{kind, std::move(detail)});
}

}  // namespace

std::expected<void, MandateGateReject> check_mandate(const MandateMintRequirement& requirement,
                                                     std::string_view requested_scope,
                                                     IdpBindingRequirement class_requirement,
                                                     const std::optional<IdpBinding>& binding) {
  // With no mandate required the gate passes at once, without looking at the scope, the class
  // requirement or the binding.
  if (std::holds_alternative<MandateNotRequired>(requirement)) return {};
  if (std::holds_alternative<MandateNoCovering>(requirement)) return reject(Kind::NoCoveringMandate);
  const auto& r = std::get<MandateResolved>(requirement);
  const OrgMandate& m = r.mandate;
  // A reference for another mandate (or another version of it) must not
  // borrow this mandate's authority.
  if (r.reference.mandate_id != m.mandate_id || r.reference.org_id != m.org_id ||
      r.reference.mandate_version != m.mandate_version)
    return reject(Kind::Invalid,
                  "org_mandate reference does not pair with the resolved mandate (mandate_id/org_id/mandate_version "
                  "mismatch) (§49.5 step 1)");
  // The window is half-open: for 100 to 200, clocks 100 and 199 pass while 99 and 200 are refused.
  if (!(m.issued_at <= r.mint_clock && r.mint_clock < m.expires_at)) return reject(Kind::Expired);
  auto requested = vesk_core::delegation::read_scope_template(requested_scope);
  // An unreadable request counts as outside the ceiling, while an unreadable ceiling is Invalid,
  // because there the mandate itself is at fault.
  if (!requested) return reject(Kind::ScopeExceeded);
  auto ceiling = vesk_core::delegation::read_scope_template_value(m.scope_ceiling);
  if (!ceiling) return reject(Kind::Invalid, "mandate.scope_ceiling is not a §43.3.1 ScopeTemplate (§49.5 step 3)");
  if (!vesk_core::delegation::scope_ceiling_subset(*requested, *ceiling)) return reject(Kind::ScopeExceeded);
  if (r.revocation == RevocationStatus::Revoked) return reject(Kind::Revoked);
  // Only an Unknown status depends on revocation_check: 0 refuses it and another value lets it
  // through. Revoked was already refused above, whatever the setting.
  if (r.revocation == RevocationStatus::Unknown && r.revocation_check == 0)
    return reject(Kind::RevocationStateUnavailable);
  const auto mandate_req = workload_req_from_mandate(m.workload_identity_requirement);
  if (!mandate_req)
    return reject(Kind::Invalid,
                  "mandate.workload_identity_requirement is not one of oidc|spiffe|both ('none' is invalid on an "
                  "OrgMandate) (§49.3 / §49.5 step 5)");
  // Mandate "spiffe" with class Oidc composes to Both, so a binding with just the oidc leg is
  // refused here.
  if (!binding_satisfies(compose_floor(*mandate_req, class_requirement), binding))
    return reject(Kind::WorkloadFloorUnmet);
  return {};
}

}  // namespace vesk_tqs_common::finalize
