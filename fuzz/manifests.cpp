// The manifest readers: the first byte picks the class manifest, the policy
// bundle manifest, its agent-class file, its principals file or the bundle
// build input; the rest is the file's text. A class manifest that reads is
// only accepted when it is its own canonical text, and a bundle manifest
// that reads renders back to a text that reads to the same record.
#include "core/class_manifest.hpp"
#include "fuzz.hpp"
#include "policy_caa/bundle.hpp"
#include "policy_caa/bundle_build.hpp"

namespace manifests_fuzz {
const bool kQuiet = brelk_fuzz::quiet();
}  // namespace manifests_fuzz

BRELK_FUZZ_ENTRY(manifests)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  namespace cm = vesk_core::class_manifest;
  namespace bundle = vesk_policy_caa::bundle;
  switch (which % 5) {
    case 0: {
      auto m = cm::read_manifest(text);
      if (!m) break;
      if (auto canonical = m->canonical_v2()) {
        auto again = cm::read_manifest(*canonical);
        BRELK_FUZZ_CHECK(again.has_value());
        auto twice = again->canonical_v2();
        BRELK_FUZZ_CHECK(twice.has_value() && *twice == *canonical);
      }
      // The signature check runs on whatever reads (it refuses here: the
      // key is the base point, whose secret nobody signs with).
      (void)cm::verify_v2(text, qk_crypto_signcrypt::ristretto::Point::base());
      break;
    }
    case 1: {
      auto m = bundle::parse_manifest(text);
      if (!m) break;
      auto again = bundle::parse_manifest(bundle::render_manifest(*m));
      BRELK_FUZZ_CHECK(again.has_value() && *again == *m);
      break;
    }
    case 2: (void)bundle::parse_agent_classes(text); break;
    case 3: (void)bundle::parse_principals(text); break;
    case 4: {
      auto input = vesk_policy_caa::bundle_build::parse_input(text);
      if (input) (void)vesk_policy_caa::bundle_build::render(*input);
      break;
    }
  }
  return 0;
}
