// The reader of the configuration text: TOML parsed by toml++, its values
// handed as tokens to the record reader of json/, so that the found-value
// texts, the duplicate and missing-field texts and the positional form are
// the same code every other record uses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "supervisor/config.hpp"

namespace vesk_supervisor::config {

// A refusal of the text: the bare message and, where it has one, the 1-based
// line and column it concerns (0: no position, as for a key missing from
// the top level).
struct ParseFailure {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // True for a TOML syntax error (from toml++ itself).
  bool syntax = false;
};

// Parses the TOML text and reads its top-level table into the record.
std::expected<SupervisorConfig, ParseFailure> parse_config_text(std::string_view text);

// "TOML parse error at line L, column C", the source line, a caret under
// the column, and the bare message; the bare message alone without a
// position.
std::string describe_parse_failure(std::string_view text, const ParseFailure& failure);

}  // namespace vesk_supervisor::config
