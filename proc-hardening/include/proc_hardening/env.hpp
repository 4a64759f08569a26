// Readers of the environment switches that turn security controls on and off.
//
// A misspelt value must never silently turn a control off, and a development
// escape hatch must never work on a production host: every switch is a strict
// boolean, and opt-outs are refused while VESK_PRODUCTION_MODE is true. Each
// call reads the process environment afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "proc_hardening/error.hpp"

namespace vesk_proc_hardening {

// A refusal: the text the caller turns into its start-up error.
using Refusal = std::string;

// The log target of this component.
inline constexpr std::string_view kLogTarget = "vesk_proc_hardening";

// `value` written in double quotes with `"`, `\` and control characters
// escaped (\" \\ \n \r \t \0, other controls as \u{hex}), as refusals show
// values found in the environment.
std::string quote_escaped(std::string_view value);

// Trims leading and trailing whitespace (ASCII and Unicode White_Space).
std::string_view trim_whitespace(std::string_view s);

// Decimal u32/u64 with an optional leading '+', digits only, no overflow.
// The text is taken as is (callers trim where the format allows blanks).
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// "1"/"true"/"yes"/"on" -> true, "0"/"false"/"no"/"off" -> false, after
// trimming and ASCII case folding; absent, empty or blank -> false; anything
// else is refused with a text naming `name` and quoting the value untrimmed.
// Reads no environment.
std::expected<bool, Refusal> parse_strict_bool(std::string_view name,
                                               std::optional<std::string_view> value);

// parse_strict_bool of the variable's value; unset is false, a non-UTF-8
// value is refused.
std::expected<bool, Refusal> env_strict_bool(std::string_view name);

// The strict boolean VESK_PRODUCTION_MODE.
std::expected<bool, Refusal> production_mode_from_env();

// Whether the control that the opt-out variable `name` switches off is
// enforced: true unless the opt-out is true; an opt-out that is true while
// production mode is on is refused.
std::expected<bool, Refusal> control_enforced(std::string_view name);

// control_enforced("VESK_ALLOW_UNHARDENED_DEV"): the general hardening switch.
std::expected<bool, Refusal> hardening_enforced();

// Whether the development opt-out `name` is on; refused when it is on while
// production mode is on.
std::expected<bool, Refusal> dev_opt_out(std::string_view name);

// Refuses when production mode is on; the caller calls it before using the
// development-only setting `name` (which is not read here).
std::expected<void, Refusal> refuse_in_production(std::string_view name);

// Enforced: returns `error` and logs nothing. Otherwise logs one warning
// "{warning} (dev mode; would REFUSE with hardening enforced)" with `fields`
// and returns success.
std::expected<void, HardenError> fail_or_warn(bool enforced, HardenError error,
                                              std::string_view warning,
                                              std::vector<brelk::log::Field> fields = {});

// The uids of a comma-separated variable. Empty pieces (a trailing comma) are
// dropped; a non-empty piece that is not a decimal u32 is kept, trimmed, in
// `refused`, so that a list written with blanks instead of commas is noticed
// instead of reading as an empty set.
struct UidSet {
  std::set<std::uint32_t> uids;
  std::vector<std::string> refused;
};
UidSet env_u32_set(std::string_view name);

// The trimmed, ASCII-lower-cased, non-empty pieces of a comma-separated
// variable. Unset or non-UTF-8: empty.
std::set<std::string> csv_set(std::string_view name);

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8(std::string_view name);

}  // namespace vesk_proc_hardening
