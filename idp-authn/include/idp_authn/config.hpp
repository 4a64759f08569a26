// The organisation's identity-provider settings and SPIFFE trust bundles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jwt/jwt.hpp"

namespace vesk_idp_authn {

struct AcceptedIssuer {
  std::string issuer;                   // compared byte for byte with `iss`
  std::optional<std::string> jwks_uri;  // absent: discovered
  bool entra = false;                   // Microsoft Entra tokens, Entra leg
};

struct OrgIdpConfig {
  std::vector<AcceptedIssuer> issuers;
  std::vector<std::string> audiences;  // configuration order wins
  std::optional<std::string> entra_tenant;

  // The first issuer equal to iss, or null.
  const AcceptedIssuer* issuer_for(std::string_view iss) const;
};

// Which Entra token type an agent class accepts.
enum class EntraMode { App, User };

struct TrustBundleConfig {
  std::vector<std::pair<std::string, vesk_jwt::JwkSet>> bundles;  // trust domain, key set
  std::vector<std::string> audiences;

  // The key set of the first entry with exactly that trust domain, or null.
  const vesk_jwt::JwkSet* bundle_for(std::string_view trust_domain) const;
};

}  // namespace vesk_idp_authn
