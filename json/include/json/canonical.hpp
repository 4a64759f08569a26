// The one canonical JSON writer (RFC 8785, JSON Canonicalization Scheme)
// behind every digest and signature over JSON. Callers never sort members or
// escape strings on their own: two peers agree on a digest only if both write
// exactly these bytes.
//
// One deliberate difference from RFC 8785: a number held as a 64-bit integer
// (signed or unsigned) is written as its exact decimal digits, also above
// 2^53, where the double form would round. Every other number is written in
// the ECMAScript shortest round-trip form, -0 as "0".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk_json::canonical {

struct CanonicalError {
  enum class Kind {
    InvalidUtf8Name,    // a member name is not valid UTF-8
    InvalidUtf8String,  // a string value is not valid UTF-8
    NonFiniteNumber,    // NaN or an infinity: JSON has no spelling for them
    NotJson,            // a binary or discarded value, which JSON cannot hold
  };
  Kind kind;
  // Where the refused value sits, as a JSON Pointer ("" is the whole value;
  // for a bad member name, the object holding it).
  std::string pointer;

  std::string message() const;
};

// The canonical UTF-8 text of `value`. Fails only for invalid UTF-8 in a name
// or string, a non-finite number or a non-JSON value; a value produced by
// reading JSON text never fails.
std::expected<std::string, CanonicalError> to_canonical(const nlohmann::json& value);
std::expected<std::string, CanonicalError> to_canonical(const nlohmann::ordered_json& value);

// SHA-256 over the canonical text: 32 raw bytes, or 64 lower-case hex digits.
std::expected<std::array<std::uint8_t, 32>, CanonicalError> canonical_sha256(
    const nlohmann::json& value);
std::expected<std::array<std::uint8_t, 32>, CanonicalError> canonical_sha256(
    const nlohmann::ordered_json& value);
std::expected<std::string, CanonicalError> canonical_sha256_hex(const nlohmann::json& value);
std::expected<std::string, CanonicalError> canonical_sha256_hex(
    const nlohmann::ordered_json& value);

}  // namespace vesk_json::canonical
