// The settings layer: every read of the process environment goes through
// here, so that "unset", "not UTF-8", blanks, numbers, lists and booleans mean
// the same thing in every daemon, and a variable that was renamed or retired
// is handled by one rule instead of by each reader.
//
// Each call reads the environment afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace brelk::env {

// --- Reading one variable ------------------------------------------------

// The variable's bytes exactly as set, whatever their encoding (a path need
// not be UTF-8); nothing when it is unset.
std::optional<std::string> read_raw(std::string_view name);

// The variable's value, or nothing when it is unset or not valid UTF-8.
// Both readers build the value once, in the returned object, so a secret
// read with them leaves no other copy in memory.
std::optional<std::string> read_utf8(std::string_view name);

// The refusal of a setting whose value is not UTF-8: "{name} is set to a
// non-UTF-8 value".
Error non_utf8_refusal(std::string_view name);

// The value of a setting that carries a limit (an allowlist, a mode, a
// required posture, an expected peer): nothing when it is unset, the
// non-UTF-8 refusal when it is set to bytes that are not UTF-8, so that an
// unreadable value never passes for an unset one (which would lift the
// limit). The value is built once, in the returned object.
using Refusal = Error;
std::expected<std::optional<std::string>, Refusal> read_utf8_or_refuse(std::string_view name);

// --- Texts ---------------------------------------------------------------

// `value` written in double quotes with `"`, `\` and control characters
// escaped (\" \\ \n \r \t \0, other controls as \u{hex}); bytes that are not
// UTF-8 as \xNN. This is how refusals show a value found in the environment.
std::string quote_escaped(std::string_view value);

// Trims leading and trailing whitespace (ASCII and Unicode White_Space).
// The one trim of the project: every setting, file text or name that is
// "trimmed" goes through it, so a value one reader accepts the next never
// refuses for its blanks. Only a grammar with blanks of its own keeps them
// (JSON's, HTTP's header syntax, the URL parser's C0-and-space, the byte
// rule of the precompute's blank check).
std::string_view trim_whitespace(std::string_view s);

// The text with A-Z folded to a-z; every other byte kept.
std::string ascii_lower(std::string_view s);

// Decimal u32/u64 with an optional leading '+', digits only, no overflow.
// The text is taken as is (callers trim where the format allows blanks).
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Every piece between commas, untrimmed and empty ones included: "a,,b" is
// {"a", "", "b"} and "" is {""}.
std::vector<std::string_view> split_commas(std::string_view s);

// The pieces between commas, each trimmed (trim_whitespace), empty ones
// dropped, in the order written.
std::vector<std::string> comma_list(std::string_view s);

// --- Strict booleans -----------------------------------------------------

// A refusal (above): its message is the text the caller turns into its
// start-up error.

// "1"/"true"/"yes"/"on" -> true, "0"/"false"/"no"/"off" -> false, after
// trimming and ASCII case folding; absent, empty or blank -> false; anything
// else is refused with a text naming `name` and quoting the value untrimmed.
// Reads no environment.
std::expected<bool, Refusal> parse_strict_bool(std::string_view name,
                                               std::optional<std::string_view> value);

// parse_strict_bool of the variable's value; unset is false, a non-UTF-8
// value is refused.
std::expected<bool, Refusal> read_strict_bool(std::string_view name);

// --- Comma-separated sets ------------------------------------------------

// The numbers of a comma-separated variable. Empty pieces (a trailing comma)
// are dropped; a non-empty piece that is not a decimal u32 is kept, trimmed,
// in `refused`, so that a list written with blanks instead of commas is
// noticed instead of reading as an empty set.
struct U32Set {
  std::set<std::uint32_t> values;
  std::vector<std::string> refused;
};
U32Set read_u32_set(std::string_view name);

// The trimmed, ASCII-lower-cased, non-empty pieces of a comma-separated
// variable. Unset or non-UTF-8: empty.
std::set<std::string> read_name_set(std::string_view name);

// --- Renamed and retired variables --------------------------------------
//
// A value that is not valid UTF-8 counts as unset under every name.

// Whether a variable set to the empty text counts as set.
enum class Empty { Set, Unset };

// The warning logged when a setting is read under an older name. It carries
// the name that was read and the current one in the two fields named here.
struct Deprecation {
  Deprecation(std::string_view target, std::string_view message,
              std::string_view deprecated_field = "deprecated", std::string_view replacement_field = "replacement")
      : target(target), message(message), deprecated_field(deprecated_field), replacement_field(replacement_field) {}
  std::string_view target;
  std::string_view message;
  std::string_view deprecated_field;
  std::string_view replacement_field;
};

// A setting with its current name and the names it had before, the most
// recent first. Without a `warning`, an older name is read silently (for a
// name that is still current elsewhere).
struct Renamed {
  Renamed(std::string_view name, std::vector<std::string_view> older, std::optional<Deprecation> warning = {},
          Empty empty = Empty::Set)
      : name(name), older(std::move(older)), warning(std::move(warning)), empty(empty) {}
  std::string_view name;
  std::vector<std::string_view> older;
  std::optional<Deprecation> warning;
  Empty empty;
};

// A value and the name it was read under (a view of the table's or the
// caller's text).
struct Found {
  std::string value;
  std::string_view name;
};

// The current name wins; otherwise the first older name that is set, with one
// warning naming it and the current name. Nothing when no name is set.
std::optional<Found> read_renamed(const Renamed& setting);

// A retired variable that is refused: `text` says what to set instead.
struct Refuse {
  std::string text;
};
// A retired variable that is ignored with one warning; with a `value_field`
// the warning also carries the value that was found.
struct Ignore {
  Ignore(std::string_view target, std::string message, std::string_view value_field = {})
      : target(target), message(std::move(message)), value_field(value_field) {}
  std::string_view target;
  std::string message;
  std::string_view value_field;
};

struct Retired {
  Retired(std::string_view name, std::variant<Refuse, Ignore> handling, Empty empty = Empty::Set)
      : name(name), handling(std::move(handling)), empty(empty) {}
  std::string_view name;
  std::variant<Refuse, Ignore> handling;
  Empty empty;
};

// Unset: nothing happens. Set: refused (a ConfigRefused error with the
// caller's text) or ignored with the warning.
std::expected<void, Error> check_retired(const Retired& variable);

// The renamed and retired variables of one program.
struct Table {
  explicit Table(std::vector<Renamed> renamed, std::vector<Retired> retired = {})
      : renamed(std::move(renamed)), retired(std::move(retired)) {}
  std::vector<Renamed> renamed;
  std::vector<Retired> retired;

  // check_retired for each retired variable in order, stopping at the first
  // refusal.
  std::expected<void, Error> check_retired() const;

  // The setting whose current name is `name`, through read_renamed when the
  // table lists it, otherwise read under that one name (an empty value
  // counting as set).
  std::optional<Found> read(std::string_view name) const;
};

}  // namespace brelk::env
