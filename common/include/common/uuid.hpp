// UUIDs: read from any of the standard text forms, always written lower-case
// hyphenated, and fresh random (version 4) ones.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brelk {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 characters, 8-4-4-4-12 lower-case hex digits.
  std::string to_string() const;

  // The hyphenated form, the 32 digits without hyphens, the hyphenated form
  // in braces or behind "urn:uuid:", hex digits in either case. The error
  // says what is wrong and where, without repeating the text: a credential
  // pasted into a UUID slot by mistake must not reach a log line.
  static std::expected<Uuid, Error> parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// 16 bytes from the system's random source with the version (4) and the
// RFC 4122 variant bits set.
std::array<std::uint8_t, 16> uuid_v4_bytes();
Uuid uuid_v4();

}  // namespace brelk
