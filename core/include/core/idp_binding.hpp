// The IdP binding requirement: which identity-provider legs a scope ceiling
// demands of a session's binding.
#pragma once

#include <cstdint>

namespace vesk_core::idp_binding {

enum class IdpBindingRequirement : std::uint8_t {
  None = 0,
  Oidc = 1,
  Spiffe = 2,
  Both = 3,
};

}  // namespace vesk_core::idp_binding
