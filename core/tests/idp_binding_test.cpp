/*
 * Exercises the path of an identity binding from JSON text to authenticated bytes. A parsed value
 * goes through IdpBinding::from_value, which either yields a binding or names the first broken
 * rule; canonical_json turns the binding into sorted, compact text; build_aad_idp_block hashes
 * that text under a label; and assemble_aad_for_crypto appends the block to the first 104 bytes of
 * a token header. Exact error texts and exact bytes are compared, so a change in wording, member
 * order or check order shows up here. The reading of the scope requirement and the normalising of
 * Entra GUIDs are tested separately at the end.
 */
#include "core/idp_binding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto_signcrypt/scalar.hpp"

namespace {

using namespace vesk_core::idp_binding;
using Value = vesk_json::Value;

// Folds success into the text "ok", so accepted and refused inputs can share one table.
std::string read_error(std::string_view json) {
  auto r = IdpBinding::from_value(Value::parse(json));
  return r ? std::string("ok") : r.error().message();
}

// Closes the inner object but not the outer one, which is why each case that uses it appends a
// final brace.
constexpr const char* kOidc = R"("oidc":{"iss":"https://i","sub":"s","aud":"a","exp":10})";

// Several cases break more than one rule, and the expected text then fixes which check comes
// first. An oidc leg holding x and only iss reports oidc.x, not the missing sub, so the search for
// unknown members reaches into the legs before their fields are read.
TEST(IdpBindingReader, RefusalTexts) {
  // A std::string is needed because two string literals or char pointers cannot be joined with +.
  const std::string oidc = kOidc;
  // Integers are judged by how they are written, not by their value: 1.0 is refused as v and as
  // exp, and 1e3 as bound_at. bound_at may be negative, but 18446744073709551615, which is 2^64 -
  // 1 and beyond a signed 64-bit integer, is refused. A null member counts as absent: a null oidc
  // alone leaves no leg, while next to a spiffe leg it is accepted. The provider is compared with
  // its case, so "Entra" with a tid breaks the tenant rule just as "entra" without one does.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "idp_binding must be a JSON object"},
      {R"({"v":1,"bound_at":5})", "idp_binding must carry at least one of `oidc` / `spiffe`"},
      {R"({"v":1,"bound_at":5,"oidc":null})", "idp_binding must carry at least one of `oidc` / `spiffe`"},
      // Unknown members are found before v is looked at, first in document order.
      {R"({"v":"x","bound_at":5,"x":1,"y":2,)" + oidc + "}",
       "idp_binding contains a member outside the closed §48.3 schema: x"},
      {R"({"v":1,"bound_at":5,"oidc":{"x":1,"iss":"i"}})",
       "idp_binding contains a member outside the closed §48.3 schema: oidc.x"},
      {R"({"v":1,"bound_at":5,"spiffe":{"id":"spiffe://td","exp":1,"nonce":2}})",
       "idp_binding contains a member outside the closed §48.3 schema: spiffe.nonce"},
      {R"({"bound_at":5,)" + oidc + "}", "idp_binding.v must be the integer 1 (got absent)"},
      {R"({"v":"1","bound_at":5,)" + oidc + "}", "idp_binding.v must be the integer 1 (got \"1\")"},
      {R"({"v":1.0,"bound_at":5,)" + oidc + "}", "idp_binding.v must be the integer 1 (got 1.0)"},
      {R"({"v":-1,"bound_at":5,)" + oidc + "}", "idp_binding.v must be the integer 1 (got -1)"},
      {R"({"v":2,"bound_at":5,)" + oidc + "}", "idp_binding.v must be the integer 1 (got 2)"},
      {R"({"v":1,)" + oidc + "}", "idp_binding.bound_at must be a JSON integer (no fraction/exponent)"},
      {R"({"v":1,"bound_at":1.5,)" + oidc + "}", "idp_binding.bound_at must be a JSON integer (no fraction/exponent)"},
      {R"({"v":1,"bound_at":1e3,)" + oidc + "}", "idp_binding.bound_at must be a JSON integer (no fraction/exponent)"},
      {R"({"v":1,"bound_at":18446744073709551615,)" + oidc + "}",
       "idp_binding.bound_at must be a JSON integer (no fraction/exponent)"},
      {R"({"v":1,"bound_at":5,"oidc":[]})", "idp_binding.oidc must be a JSON object when present"},
      {R"({"v":1,"bound_at":5,"spiffe":"x"})", "idp_binding.spiffe must be a JSON object when present"},
      {R"({"v":1,"bound_at":5,"oidc":{"sub":"s","aud":"a","exp":1}})", "idp_binding.oidc.iss must be a string"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":1,"aud":"a","exp":1}})", "idp_binding.oidc.sub must be a string"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":"s","aud":"a","exp":1,"provider":5}})",
       "idp_binding.oidc.provider must be a string"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":"s","aud":"a","exp":1.0}})",
       "idp_binding.oidc.exp must be a JSON integer (no fraction/exponent)"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":"s","aud":"a","exp":1,"provider":"entra","tid":7}})",
       "idp_binding.oidc.tid must be a string"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":"s","aud":"a","exp":1,"provider":"entra"}})",
       "idp_binding.oidc.tid is REQUIRED iff provider==\"entra\" and FORBIDDEN otherwise"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":"s","aud":"a","exp":1,"provider":"Entra","tid":"t"}})",
       "idp_binding.oidc.tid is REQUIRED iff provider==\"entra\" and FORBIDDEN otherwise"},
      {R"({"v":1,"bound_at":5,"spiffe":{"exp":1}})", "idp_binding.spiffe.id must be a string"},
      {R"({"v":1,"bound_at":5,"spiffe":{"id":"x","exp":"1"}})",
       "idp_binding.spiffe.exp must be a JSON integer (no fraction/exponent)"},
      // Accepted.
      {R"({"v":1,"bound_at":-5,)" + oidc + "}", "ok"},
      {R"({"v":1,"bound_at":5,"oidc":{"iss":"i","sub":"s","aud":"a","exp":-1,"provider":null}})", "ok"},
      {R"({"v":1,"bound_at":5,"spiffe":{"id":"x","exp":1},"oidc":null})", "ok"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(read_error(json), text) << json;
}

TEST(IdpBindingErrorTest, TextsInTagOrder) {
  using K = IdpBindingError::Kind;
  // The second member fills the gap in the text: the offending v as it was written, a leg name, or
  // a dotted path such as oidc.exp. Only HeaderTooShort uses the third, the length that was
  // received.
  const std::pair<IdpBindingError, std::string> cases[] = {
      {{K::NotAnObject, {}}, "idp_binding must be a JSON object"},
      {{K::BadVersion, "absent"}, "idp_binding.v must be the integer 1 (got absent)"},
      {{K::NoLeg, {}}, "idp_binding must carry at least one of `oidc` / `spiffe`"},
      {{K::LegNotAnObject, "oidc"}, "idp_binding.oidc must be a JSON object when present"},
      {{K::NotAString, "spiffe.id"}, "idp_binding.spiffe.id must be a string"},
      {{K::NotAnInteger, "oidc.exp"}, "idp_binding.oidc.exp must be a JSON integer (no fraction/exponent)"},
      {{K::TenantRule, {}}, "idp_binding.oidc.tid is REQUIRED iff provider==\"entra\" and FORBIDDEN otherwise"},
      {{K::UnknownMember, "oidc.nonce"}, "idp_binding contains a member outside the closed §48.3 schema: oidc.nonce"},
      {{K::BadEntraGuid, {}}, "Entra GUID must be 32 hex digits (optionally braced/hyphenated)"},
      {{K::Canonicalization, {}}, "idp_binding canonical-JSON (JCS) serialization failed"},
      {{K::HeaderTooShort, {}, 103}, "token header must be at least 104 bytes to assemble AAD_for_crypto (got 103)"},
  };
  // Counts up with the table, so the kinds must keep the values 0 to 10 in this order. A new kind
  // put in the middle would shift the later ones and fail here.
  int tag = 0;
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(static_cast<int>(e.kind), tag++);
    EXPECT_EQ(e.message(), text);
  }
}

TEST(IdpBindingCanonical, BytesAndRoundTrip) {
  // Null members and another member order in the input must leave no trace: both texts give equal
  // bindings and the same canonical bytes.
  const auto a = IdpBinding::from_value(Value::parse(
      R"({"v":1,"bound_at":7,"oidc":{"sub":"s","iss":"i","aud":"a","exp":9,"provider":null,"tid":null}})"));
  const auto b = IdpBinding::from_value(Value::parse(R"({"oidc":{"iss":"i","sub":"s","aud":"a","exp":9},"bound_at":7,"v":1})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Members come out sorted by name at both levels, and absent ones are left out instead of being
  // written as null.
  EXPECT_EQ(canonical_json(*a).value(), R"({"bound_at":7,"oidc":{"aud":"a","exp":9,"iss":"i","sub":"s"},"v":1})");

  // Filled by position: v, bound_at, then the two legs. The oidc leg takes iss, sub, aud, exp,
  // provider, tid, an order that differs from the sorted output.
  IdpBinding both{1, -3, OidcLeg{"i", "s", "a", 9, "entra", "t"}, SpiffeLeg{"spiffe://td/x", 11}};
  EXPECT_EQ(canonical_json(both).value(),
            R"({"bound_at":-3,"oidc":{"aud":"a","exp":9,"iss":"i","provider":"entra","sub":"s","tid":"t"},)"
            R"("spiffe":{"exp":11,"id":"spiffe://td/x"},"v":1})");
  // Goes back through the reader, so to_value must write nothing that from_value would refuse.
  EXPECT_EQ(IdpBinding::from_value(both.to_value()).value(), both);
}

TEST(IdpBindingAad, BlockAndAssembly) {
  const IdpBinding b{1, 7, std::nullopt, SpiffeLeg{"spiffe://td", 3}};
  const auto block = build_aad_idp_block(b).value();
  // Six fixed bytes lead the block; the last of them, 0x20, equals the 32 bytes of hash that
  // follow.
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 6),
            (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x00, 0x00, 0x20}));
  const std::string c = canonical_json(b).value();
  // The explicit length keeps the closing NUL, which is part of the hashed label: 20 characters
  // plus 1. Built from the bare literal, the string would stop before it and the hash would
  // differ.
  const std::string label("brelk-idp-binding-v1\0", 21);
  // The joined string is a temporary that lives until the end of this statement, so the span into
  // it must be used up within the call.
  const auto h = qk_crypto_signcrypt::scalar::scalar_reduce_h(
      {std::span(reinterpret_cast<const std::uint8_t*>((label + c).data()), label.size() + c.size())});
  EXPECT_TRUE(std::equal(block.begin() + 6, block.end(), h.bytes().begin()));

  // Longer than the 104 bytes that are used, with a different value in each of those, so a copy
  // taken from the wrong offset would not match.
  std::vector<std::uint8_t> header(184);
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i);
  const auto with = assemble_aad_for_crypto(header, b).value();
  // 104 header bytes + 6 + 32 = 142.
  ASSERT_EQ(with.size(), 142u);
  EXPECT_TRUE(std::equal(with.begin(), with.begin() + 104, header.begin()));
  EXPECT_TRUE(std::equal(with.begin() + 104, with.end(), block.begin()));
  // Without a binding no block is added, and the header's last 80 bytes are dropped.
  EXPECT_EQ(assemble_aad_for_crypto(header, std::nullopt).value().size(), 104u);
  // A header of exactly 104 bytes is the shortest accepted; 103 is refused below.
  EXPECT_EQ(assemble_aad_for_crypto(std::span(header).first(104), std::nullopt).value().size(), 104u);
  EXPECT_EQ(assemble_aad_for_crypto(std::span(header).first(103), b).error().message(),
            "token header must be at least 104 bytes to assemble AAD_for_crypto (got 103)");
}

// Only the exact lowercase strings select a requirement. Another case, a leading space, a number,
// a missing member or a value that is not an object all give None and no error.
TEST(IdpBindingRequirementTest, FromScopeCeiling) {
  const std::pair<const char*, IdpBindingRequirement> cases[] = {
      {R"({"idp_binding_requirement":"oidc"})", IdpBindingRequirement::Oidc},
      {R"({"idp_binding_requirement":"spiffe"})", IdpBindingRequirement::Spiffe},
      {R"({"idp_binding_requirement":"both"})", IdpBindingRequirement::Both},
      {R"({"idp_binding_requirement":"OIDC"})", IdpBindingRequirement::None},
      {R"({"idp_binding_requirement":" oidc"})", IdpBindingRequirement::None},
      {R"({"idp_binding_requirement":1})", IdpBindingRequirement::None},
      {R"({})", IdpBindingRequirement::None},
      {R"(["oidc"])", IdpBindingRequirement::None},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(from_scope_ceiling(Value::parse(json)), want) << json;
  EXPECT_EQ(debug_name(IdpBindingRequirement::Both), "Both");
}

TEST(EntraGuid, Normalisation) {
  const std::string want = "01234567-89ab-cdef-0123-456789abcdef";
  // Hyphens are ignored wherever they stand, a matching pair of braces is removed, and surrounding
  // white space is trimmed, including the non-breaking space and the em space written here as
  // UTF-8 bytes. The result is lowercase in 8-4-4-4-12 form.
  for (const char* ok : {"0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef",
                         "{01234567-89AB-CDEF-0123-456789ABCDEF}", "  0123456789ABCDEF0123456789abcdef\t",
                         "\xc2\xa0{0123456789abcdef0123456789abcdef}\xe2\x80\x83", "0-1-2-3456789abcdef0123456789abcdef--"})
    EXPECT_EQ(normalize_entra_guid(ok).value_or("refused"), want) << ok;
  // One brace without its partner, 31 digits, 33 digits, the letter g, and two inputs with no
  // digits at all.
  for (const char* bad : {"{0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef}",
                          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789abcdef0123456789abcdeg", "{}", ""}) {
    auto r = normalize_entra_guid(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "Entra GUID must be 32 hex digits (optionally braced/hyphenated)");
  }
}

}  // namespace
