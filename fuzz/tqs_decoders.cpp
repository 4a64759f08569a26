// The token core's readers of outside text: the first byte picks the reader,
// the rest is its input.
//   0  a claimed intent hash, and the intent check that compares it
//   1  a session-id text
//   2  a mint policy, read into the update its JITs get
//   3  a request scope, rewritten into the form the token carries
//   4  a request scope and a mandate's ceiling (split at the first NUL),
//      through the mandate gate
// Cases 3 and 4 take one more byte first: flags choosing what the call is
// given besides the text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "common/codec.hpp"
#include "core/delegation.hpp"
#include "fuzz.hpp"
#include "json/reader.hpp"
#include "tqs_common/session.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_precompute_bin/policy_readers.hpp"

namespace tqs_decoders_fuzz {

const bool kQuiet = brelk_fuzz::quiet();

namespace fin = vesk_tqs_common::finalize;
namespace pre = vesk_tqs_precompute_bin::runtime;
using vesk_tqs_common::session::CachedIntent;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void intent_hash(std::string_view text) {
  auto hash = CachedIntent::parse_intent_hash(text);
  if (hash) {
    BRELK_FUZZ_CHECK(brelk::codec::hex_encode(*hash) == lower(text));
  } else {
    BRELK_FUZZ_CHECK(hash.error().message() == "expected hex digits only in intent hash" ||
                     hash.error().message() == "expected 64-char hex intent hash, got " + std::to_string(text.size()) + " chars");
  }
  // The intent check binds exactly the hash it read, and only when it is the
  // session's cached one.
  CachedIntent cached;
  cached.intent_hash.fill(0x5a);
  cached.intent_hash_hex = brelk::codec::hex_encode(cached.intent_hash);
  const fin::IntentEnforcement enforcement{cached, false};
  auto bound = fin::validate_intent(std::string(text), enforcement);
  if (bound) BRELK_FUZZ_CHECK(hash && *bound == *hash && *hash == cached.intent_hash);
  else BRELK_FUZZ_CHECK(!bound.error().message().empty());
}

void session_id(std::string_view text) {
  const auto number = vesk_tqs_common::session::session_id_number(text);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  std::uint64_t decimal = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), decimal);
  if (ec == std::errc() && end == digits.data() + digits.size()) BRELK_FUZZ_CHECK(number == decimal);
}

void mint_policy(brelk_fuzz::Input bytes) {
  vesk_ipc::messages::auth_tqs::SetMintPolicy policy;
  policy.policy_seq = 9;
  policy.policy_json.assign(bytes.begin(), bytes.end());
  const auto read = pre::policy_update(42, policy);
  // Only a document that is a JSON object the reader takes becomes an
  // update; anything else is refused whole, never read as defaults.
  auto whole = vesk_json::parse_generic(brelk_fuzz::text(bytes));
  BRELK_FUZZ_CHECK(read.has_value() == (whole.has_value() && whole->is_object()));
  if (!read) {
    BRELK_FUZZ_CHECK(!read.error().message().empty());
    return;
  }
  const auto& update = *read;
  BRELK_FUZZ_CHECK(update.session_id == 42 && update.policy_seq == 9);
  // A binding passed on is JSON the JIT can read back to the same value.
  if (update.idp_binding) {
    const std::string_view written(reinterpret_cast<const char*>(update.idp_binding->data()),
                                   update.idp_binding->size());
    auto again = vesk_json::parse_generic(written);
    BRELK_FUZZ_CHECK(again.has_value());
    auto doc = vesk_json::parse_generic(brelk_fuzz::text(bytes));
    BRELK_FUZZ_CHECK(doc.has_value() && *again == (*doc)["idp_binding"]);
  }
  // What the JITs receive is what the precompute read.
  const auto encoded = update.encode();
  using vesk_ipc::messages::precompute_jit::PolicyUpdateMessage;
  auto received = PolicyUpdateMessage::decode(encoded.body.span());
  BRELK_FUZZ_CHECK(received.has_value());
  BRELK_FUZZ_CHECK(received->allowed_actions == update.allowed_actions);
  BRELK_FUZZ_CHECK(received->ciba_actions == update.ciba_actions);
  BRELK_FUZZ_CHECK(received->require_ciba == update.require_ciba &&
                   received->require_intent_capture == update.require_intent_capture &&
                   received->idp_binding == update.idp_binding &&
                   received->idp_binding_requirement == update.idp_binding_requirement);
}

fin::IdpBinding binding_of(std::uint8_t legs) {
  fin::IdpBinding b;
  b.bound_at = 5;
  if (legs & 1) b.oidc = vesk_core::idp_binding::OidcLeg{"https://iss", "sub", "aud", 9, std::nullopt, std::nullopt};
  if (legs & 2) b.spiffe = vesk_core::idp_binding::SpiffeLeg{"spiffe://d/w", 9};
  return b;
}

void rewrite(std::uint8_t flags, std::string_view scope) {
  std::optional<vesk_json::Value> ceiling;
  if (flags & 1) ceiling = vesk_json::Value::parse(R"({"tool":"t","action":["read"]})");
  const auto embed = (flags & 2) ? fin::CeilingEmbed::Full : fin::CeilingEmbed::Digest;
  std::optional<fin::CibaApprovalStamp> stamp;
  if (flags & 4) stamp = fin::CibaApprovalStamp{"agent-1", "write", 1700000000, {}};
  std::optional<fin::IdpBinding> binding;
  if (flags & 8) binding = binding_of(3);
  std::optional<fin::OrgMandateReference> reference;
  if (flags & 16) reference = fin::OrgMandateReference{1, "m-1", 2, "org", "ff"};
  const std::string out = fin::rewrite_per_rs_block(scope, 7, ceiling, embed, stamp, binding, reference);
  if (out == scope) return;
  // Anything rewritten is a JSON object carrying what was set.
  auto doc = vesk_json::parse_generic(out);
  BRELK_FUZZ_CHECK(doc.has_value() && doc->is_object());
  if (binding) BRELK_FUZZ_CHECK(doc->contains("idp_binding") && (*doc)["idp_binding"] == binding->to_value());
  if (reference) BRELK_FUZZ_CHECK(doc->contains("org_mandate"));
  if (stamp) BRELK_FUZZ_CHECK((*doc)["action"] == "write" && (*doc)["agent_instance_id"] == "agent-1");
  if (auto it = doc->find("brelk_per_rs"); it != doc->end() && it->is_object())
    BRELK_FUZZ_CHECK((*it)["policy_epoch"] == 7u);
}

void mandate(std::uint8_t flags, std::string_view input) {
  const auto nul = input.find('\0');
  const std::string_view requested = input.substr(0, nul);
  const std::string_view ceiling = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  fin::MandateResolved r;
  r.mandate.mandate_id = r.reference.mandate_id = "m-1";
  r.mandate.org_id = r.reference.org_id = "org";
  r.mandate.mandate_version = r.reference.mandate_version = 2;
  r.mandate.issued_at = 100;
  r.mandate.expires_at = 200;
  r.mint_clock = 150;
  // A ceiling text that is not JSON stands in as a string, which the gate
  // must refuse as no scope template.
  auto read_ceiling = vesk_json::parse_generic(ceiling);
  r.mandate.scope_ceiling = read_ceiling ? std::move(*read_ceiling) : vesk_json::Value(std::string(ceiling));
  static constexpr const char* kRequirements[] = {"oidc", "spiffe", "both", "none"};
  r.mandate.workload_identity_requirement = kRequirements[flags & 3];
  r.revocation = static_cast<fin::RevocationStatus>((flags >> 2) % 3);
  r.revocation_check = (flags >> 4) & 1;
  const auto class_requirement = static_cast<fin::IdpBindingRequirement>((flags >> 5) & 3);
  std::optional<fin::IdpBinding> binding;
  if (flags & 0x80) binding = binding_of(3);
  else binding = binding_of(1);
  auto gate = fin::check_mandate(r, requested, class_requirement, binding);
  if (!gate) {
    BRELK_FUZZ_CHECK(!gate.error().reason().empty());
    return;
  }
  // Passing means every rule held: the request is a scope inside the
  // ceiling, the revocation state allows it, the identity floor is met.
  BRELK_FUZZ_CHECK(vesk_core::delegation::read_scope_template(requested).has_value());
  BRELK_FUZZ_CHECK(r.revocation == fin::RevocationStatus::KnownClear ||
                   (r.revocation == fin::RevocationStatus::Unknown && r.revocation_check != 0));
  BRELK_FUZZ_CHECK(fin::binding_satisfies(class_requirement, binding));
  BRELK_FUZZ_CHECK(r.mandate.workload_identity_requirement != std::string("none"));
}

}  // namespace tqs_decoders_fuzz

BRELK_FUZZ_ENTRY(tqs_decoders)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  switch (which % 5) {
    case 0: intent_hash(brelk_fuzz::text(rest)); break;
    case 1: session_id(brelk_fuzz::text(rest)); break;
    case 2: mint_policy(rest); break;
    case 3:
    case 4: {
      auto [flags, input] = brelk_fuzz::select(rest);
      if (which % 5 == 3) rewrite(flags, brelk_fuzz::text(input));
      else mandate(flags, brelk_fuzz::text(input));
      break;
    }
  }
  return 0;
}
