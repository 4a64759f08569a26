/*
 * Reads an identity-provider binding from JSON under a closed schema, writes it back as canonical
 * JSON, and hashes that text into a block that extends a token header into AAD. On the way in,
 * from_value checks the top level and passes each leg to its own reader; the first failure ends
 * the read as an IdpBindingError, which message() turns into text. On the way out, to_value feeds
 * canonical_json, then build_aad_idp_block, then assemble_aad_for_crypto. The scope-ceiling lookup
 * and the Entra GUID normalizer stand apart from both paths.
 */
#include "core/idp_binding.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto_signcrypt/scalar.hpp"
#include "json/canonical.hpp"

namespace vesk_core::idp_binding {
namespace {

using Kind = IdpBindingError::Kind;
using Value = vesk_json::Value;

// The trailing zero is the error's length field, which message() prints only for HeaderTooShort;
// that kind is built directly in assemble_aad_for_crypto instead.
std::unexpected<IdpBindingError> fail(Kind k, std::string detail = {}) {
  return std::unexpected(IdpBindingError{k, std::move(detail), 0});
}

// An integer written without fraction or exponent, within i64.
std::optional<std::int64_t> as_i64(const Value& v) {
  // nlohmann reports unsigned numbers as integers too, so they are excluded here and range-checked
  // below. 9223372036854775808 is one above INT64_MAX and gives nullopt, as does the float 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The pointer leads into obj, so it must not outlive it. Null means the member is absent; a member
// written as JSON null still gives a pointer.
const Value* member(const Value& obj, std::string_view name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Makes an explicit null count as absent, both for optional members and for the two legs.
bool present(const Value* v) { return v != nullptr && !v->is_null(); }

// The first member outside `allowed`, in document order.
std::optional<std::string> unknown_member(const Value& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, _] : obj.items()) {
    bool known = false;
    for (const auto a : allowed) known = known || name == a;
    if (!known) return name;
  }
  return std::nullopt;
}

// A missing member, a null and a value of another type all end in NotAString; there is no separate
// error for absence.
std::expected<std::string, IdpBindingError> read_string(const Value& obj, std::string_view name, std::string path) {
  const Value* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return fail(Kind::NotAString, std::move(path));
  return v->get<std::string>();
}

// The result has two layers: the outer one is the error, the inner one tells whether the member
// was there. Callers must test the outer layer first, since an empty inner optional is a success.
std::expected<std::optional<std::string>, IdpBindingError> read_opt_string(const Value& obj, std::string_view name,
                                                                          std::string path) {
  const Value* v = member(obj, name);
  if (!present(v)) return std::optional<std::string>();
  if (!v->is_string()) return fail(Kind::NotAString, std::move(path));
  return std::optional<std::string>(v->get<std::string>());
}

// A missing member is reported as NotAnInteger, the same as a fraction or a value beyond i64.
std::expected<std::int64_t, IdpBindingError> read_int(const Value& obj, std::string_view name, std::string path) {
  const Value* v = member(obj, name);
  auto i = v ? as_i64(*v) : std::nullopt;
  if (!i) return fail(Kind::NotAnInteger, std::move(path));
  return *i;
}

// The order of the checks decides which error is reported when several things are wrong: unknown
// members first, then provider, iss, sub, aud, exp and tid, and the tenant rule last.
std::expected<OidcLeg, IdpBindingError> read_oidc(const Value& v) {
  if (!v.is_object()) return fail(Kind::LegNotAnObject, "oidc");
  // Unknown members are refused instead of skipped because to_value writes only the known ones, so
  // an ignored member would vanish from the hashed text.
  if (auto u = unknown_member(v, {"provider", "aud", "exp", "iss", "sub", "tid"}))
    return fail(Kind::UnknownMember, "oidc." + *u);
  OidcLeg leg;
  auto provider = read_opt_string(v, "provider", "oidc.provider");
  if (!provider) return std::unexpected(provider.error());
  leg.provider = std::move(*provider);
  // Each tuple pairs a member and its error path with the field of leg to fill, so the three
  // required strings share one loop.
  for (auto [name, path, out] : {std::tuple{"iss", "oidc.iss", &leg.iss}, std::tuple{"sub", "oidc.sub", &leg.sub},
                                 std::tuple{"aud", "oidc.aud", &leg.aud}}) {
    auto s = read_string(v, name, path);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  auto exp = read_int(v, "exp", "oidc.exp");
  if (!exp) return std::unexpected(exp.error());
  leg.exp = *exp;
  auto tid = read_opt_string(v, "tid", "oidc.tid");
  if (!tid) return std::unexpected(tid.error());
  leg.tid = std::move(*tid);
  const bool entra = leg.provider && *leg.provider == "entra";
  // The tid must be there exactly when the provider is "entra". That provider without a tid gives
  // true != false and fails; a missing provider with a tid gives false != true and fails too. The
  // comparison is case-sensitive, so "Entra" counts as another provider.
  if (entra != leg.tid.has_value()) return fail(Kind::TenantRule);
  return leg;
}

std::expected<SpiffeLeg, IdpBindingError> read_spiffe(const Value& v) {
  if (!v.is_object()) return fail(Kind::LegNotAnObject, "spiffe");
  if (auto u = unknown_member(v, {"id", "exp"})) return fail(Kind::UnknownMember, "spiffe." + *u);
  SpiffeLeg leg;
  auto id = read_string(v, "id", "spiffe.id");
  if (!id) return std::unexpected(id.error());
  leg.id = std::move(*id);
  auto exp = read_int(v, "exp", "spiffe.exp");
  if (!exp) return std::unexpected(exp.error());
  leg.exp = *exp;
  return leg;
}

}  // namespace

std::string_view debug_name(IdpBindingRequirement r) {
  switch (r) {
    case IdpBindingRequirement::None: return "None";
    case IdpBindingRequirement::Oidc: return "Oidc";
    case IdpBindingRequirement::Spiffe: return "Spiffe";
    case IdpBindingRequirement::Both: return "Both";
  }
  // Reached only by a value cast from outside the enumeration.
  return "None";
}

// The text must match exactly: "both" gives Both, while "BOTH", a non-string or a missing member
// gives None.
IdpBindingRequirement from_scope_ceiling(const vesk_json::Value& scope_ceiling) {
  if (!scope_ceiling.is_object()) return IdpBindingRequirement::None;
  const Value* v = member(scope_ceiling, "idp_binding_requirement");
  if (v == nullptr || !v->is_string()) return IdpBindingRequirement::None;
  // Borrows the string without a copy; get_ref throws on another type, so the is_string test above
  // has to come first.
  const auto& s = v->get_ref<const std::string&>();
  if (s == "oidc") return IdpBindingRequirement::Oidc;
  if (s == "spiffe") return IdpBindingRequirement::Spiffe;
  if (s == "both") return IdpBindingRequirement::Both;
  return IdpBindingRequirement::None;
}

// For the type errors, detail holds the path below the root: "oidc.iss" under NotAString becomes
// "idp_binding.oidc.iss must be a string".
std::string IdpBindingError::message() const {
  switch (kind) {
    case Kind::NotAnObject: return "idp_binding must be a JSON object";
    case Kind::BadVersion: return "idp_binding.v must be the integer 1 (got " + detail + ")";
    case Kind::NoLeg: return "idp_binding must carry at least one of `oidc` / `spiffe`";
    case Kind::LegNotAnObject: return "idp_binding." + detail + " must be a JSON object when present";
    case Kind::NotAString: return "idp_binding." + detail + " must be a string";
    case Kind::NotAnInteger: return "idp_binding." + detail + " must be a JSON integer (no fraction/exponent)";
    case Kind::TenantRule:
      return "idp_binding.oidc.tid is REQUIRED iff provider==\"entra\" and FORBIDDEN otherwise";
    case Kind::UnknownMember: return "idp_binding contains a member outside the closed §48.3 schema: " + detail;
    case Kind::BadEntraGuid: return "Entra GUID must be 32 hex digits (optionally braced/hyphenated)";
    case Kind::Canonicalization: return "idp_binding canonical-JSON (JCS) serialization failed";
    case Kind::HeaderTooShort:
      return fmt::format("token header must be at least 104 bytes to assemble AAD_for_crypto (got {})", length);
  }
  return "idp_binding error";
}

// Absent optional members are left out, not written as null. A binding read with a null tid and
// one read without a tid therefore give the same text and the same hash.
Value IdpBinding::to_value() const {
  Value out = Value::object();
  out["bound_at"] = bound_at;
  if (oidc) {
    Value o = Value::object();
    o["aud"] = oidc->aud;
    o["exp"] = oidc->exp;
    o["iss"] = oidc->iss;
    if (oidc->provider) o["provider"] = *oidc->provider;
    o["sub"] = oidc->sub;
    if (oidc->tid) o["tid"] = *oidc->tid;
    out["oidc"] = std::move(o);
  }
  if (spiffe) {
    Value s = Value::object();
    s["exp"] = spiffe->exp;
    s["id"] = spiffe->id;
    out["spiffe"] = std::move(s);
  }
  out["v"] = v;
  return out;
}

std::expected<IdpBinding, IdpBindingError> IdpBinding::from_value(const vesk_json::Value& value) {
  if (!value.is_object()) return fail(Kind::NotAnObject);
  if (auto u = unknown_member(value, {"v", "oidc", "spiffe", "bound_at"})) return fail(Kind::UnknownMember, *u);

  const Value* v = member(value, "v");
  if (v == nullptr) return fail(Kind::BadVersion, "absent");
  // The dump shows the value as JSON, so a version given as the string 1 appears in the message
  // with its quotes.
  if (!v->is_number()) return fail(Kind::BadVersion, v->dump());
  // Lets through only non-negative integers, so the unsigned read below cannot wrap: -1 and 1.0
  // both stop here.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return fail(Kind::BadVersion, v->dump());
  // Compared at 64 bits; narrowing to a byte first would let 257 pass as 1.
  if (v->get<std::uint64_t>() != 1) return fail(Kind::BadVersion, v->dump());

  IdpBinding out;
  auto bound_at = read_int(value, "bound_at", "bound_at");
  if (!bound_at) return std::unexpected(bound_at.error());
  out.bound_at = *bound_at;
  if (const Value* o = member(value, "oidc"); present(o)) {
    auto leg = read_oidc(*o);
    if (!leg) return std::unexpected(leg.error());
    out.oidc = std::move(*leg);
  }
  if (const Value* s = member(value, "spiffe"); present(s)) {
    auto leg = read_spiffe(*s);
    if (!leg) return std::unexpected(leg.error());
    out.spiffe = std::move(*leg);
  }
  // Tested on the parsed result, so an object whose oidc and spiffe are both null ends here as
  // well.
  if (!out.oidc && !out.spiffe) return fail(Kind::NoLeg);
  return out;
}

std::expected<std::string, IdpBindingError> canonical_json(const IdpBinding& binding) {
  auto text = vesk_json::canonical::to_canonical(binding.to_value());
  if (!text) return fail(Kind::Canonicalization);
  return std::move(*text);
}

// The block is 0x01, the version byte, the hash length 32 as a big-endian u32, then the hash from
// offset 6. The mandate block has the same layout but starts with 0x02, which keeps the two apart.
std::expected<std::array<std::uint8_t, kAadBlockLen>, IdpBindingError> build_aad_idp_block(const IdpBinding& binding) {
  auto c = canonical_json(binding);
  if (!c) return std::unexpected(c.error());
  static constexpr std::uint8_t kLabel[] = "brelk-idp-binding-v1";  // the terminating zero is part of it
  // Twenty characters and the zero. The label is hashed ahead of the JSON text, so changing a
  // single byte of it changes every block.
  static_assert(sizeof(kLabel) == 21);
  const auto h = qk_crypto_signcrypt::scalar::scalar_reduce_h(
      {std::span<const std::uint8_t>(kLabel, sizeof(kLabel)),
       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c->data()), c->size())});
  std::array<std::uint8_t, kAadBlockLen> block{0x01, binding.v, 0x00, 0x00, 0x00, 0x20};
  std::ranges::copy(h.bytes(), block.begin() + 6);
  return block;
}

// Without a binding the result is just the first kTokenAadLen bytes of the header; anything after
// them is ignored in both cases.
std::expected<std::vector<std::uint8_t>, IdpBindingError> assemble_aad_for_crypto(
    std::span<const std::uint8_t> token_header, const std::optional<IdpBinding>& binding) {
  // Must come before the copy below, which would otherwise read past the end of a short header.
  // The real size goes into length for the message.
  if (token_header.size() < kTokenAadLen)
    return std::unexpected(IdpBindingError{Kind::HeaderTooShort, {}, token_header.size()});
  std::vector<std::uint8_t> out(token_header.begin(), token_header.begin() + kTokenAadLen);
  if (binding) {
    auto block = build_aad_idp_block(*binding);
    if (!block) return std::unexpected(block.error());
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

// Gives the lowercase 8-4-4-4-12 form, 36 characters long, so differently written copies of one
// GUID compare equal.
std::expected<std::string, IdpBindingError> normalize_entra_guid(std::string_view text) {
  // Trim Unicode white space at both ends.
  auto space_len_front = [](std::string_view s) -> std::size_t {
    // Reads the first byte unconditionally, so s must not be empty; both loops below make sure of
    // that.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // White space beyond ASCII is matched by its UTF-8 bytes: here U+0085 and U+00A0, and below
    // U+2000 to U+200A, U+2028, U+2029, U+202F, U+3000, U+205F and U+1680.
    if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
      return 2;
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
      const auto d = static_cast<unsigned char>(s[2]);
      if (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (s.size() >= 3 && c == 0xe3 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) == 0x80)
      return 3;
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x81 && static_cast<unsigned char>(s[2]) == 0x9f)
      return 3;
    if (s.size() >= 3 && c == 0xe1 && static_cast<unsigned char>(s[1]) == 0x9a && static_cast<unsigned char>(s[2]) == 0x80)
      return 3;
    return 0;
  };
  while (!text.empty()) {
    const std::size_t n = space_len_front(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // The end is trimmed by testing the last 3, 2 and 1 bytes as a candidate character. The
    // returned length must equal n, or a one-byte space at the front of a longer tail would take
    // the bytes after it along.
    for (std::size_t n = 3; n >= 1; --n) {
      if (text.size() >= n && space_len_front(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  // Removes one pair of braces, after the outer trim. A lone brace, a second pair or a space
  // inside the braces reaches the loop below and fails.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  std::string digits;
  for (const char c : text) {
    // Hyphens are dropped wherever they stand; only the digits and their count decide.
    if (c == '-') continue;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
    else if (c >= 'A' && c <= 'F') digits += static_cast<char>(c - 'A' + 'a');
    else return fail(Kind::BadEntraGuid);
  }
  if (digits.size() != 32) return fail(Kind::BadEntraGuid);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace vesk_core::idp_binding
