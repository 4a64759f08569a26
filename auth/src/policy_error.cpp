/*
 * Renders a PolicyError as message text or as a debug form, both driven by one table indexed by
 * the error's kind.
 */
#include <fmt/format.h>

#include "auth/policy.hpp"
#include "common/quote.hpp"

namespace vesk_auth::policy {
namespace {

struct Info {
  const char* name;
  const char* prefix;  // the message; followed by the text for variants with one
  bool has_text;
};

// Rows must stay in the order of the kind enumerators, since the lookup casts kind to an index
// without a bounds check.
constexpr Info kInfo[] = {
    {"InvalidPrincipal", "invalid principal", false},
    {"InvalidResource", "invalid resource", false},
    {"InvalidScopeCeiling", "invalid scope ceiling", false},
    {"EntityLookupFailed", "entity lookup failed: ", true},
    {"PrincipalNotFound", "principal not found: ", true},
    {"InvalidPrincipalAttributes", "invalid principal attributes: ", true},
    {"ForbidSkipped", "policy evaluation skipped a forbid, decision refused: ", true},
    {"PolicySourceTooComplex", "policy source too complex to parse safely: ", true},
    {"Internal", "internal policy error", false},
    {"AlreadySubscribed", "directive stream already subscribed", false},
};

}  // namespace

// Text is appended only where has_text is set: with text "a", PrincipalNotFound gives "principal
// not found: a", while Internal ignores it.
std::string PolicyError::message() const {
  const Info& i = kInfo[static_cast<int>(kind)];
  return i.has_text ? std::string(i.prefix) + text : std::string(i.prefix);
}

// Uses the variant name, with the text quoted in parentheses.
std::string PolicyError::debug() const {
  const Info& i = kInfo[static_cast<int>(kind)];
  return i.has_text ? fmt::format("{}({})", i.name, brelk::quoted(text)) : std::string(i.name);
}

}  // namespace vesk_auth::policy
