/*
 * Finds entries by exact, case-sensitive text; the returned pointers point into the config's
 * vectors and dangle once those change or go.
 */
#include "idp_authn/config.hpp"

namespace vesk_idp_authn {

const AcceptedIssuer* OrgIdpConfig::issuer_for(std::string_view iss) const {
  for (const auto& i : issuers)
    if (i.issuer == iss) return &i;
  return nullptr;
}

const vesk_jwt::JwkSet* TrustBundleConfig::bundle_for(std::string_view trust_domain) const {
  for (const auto& [td, set] : bundles)
    if (td == trust_domain) return &set;
  return nullptr;
}

}  // namespace vesk_idp_authn
