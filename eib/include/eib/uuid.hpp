// The agent's auth UUID as the EIB's records carry it: read from any of the
// standard text forms, always written lower-case hyphenated.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vesk_eib::ipc {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 characters, 8-4-4-4-12 lower-case hex digits.
  std::string to_string() const;

  // The hyphenated form, the 32 digits without hyphens, the hyphenated form
  // in braces or behind "urn:uuid:", hex digits in either case. The error
  // says what is wrong and where, without repeating the text.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace vesk_eib::ipc
