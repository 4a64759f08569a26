/*
 * Turns a BuildError into text in three forms: a sentence for the operator, the underlying system
 * error if there is one, and the variant name with its fields. Each form selects on kind and reads
 * only the fields that belong to that kind, so whoever creates the error must fill them first. The
 * same field changes meaning with the kind: text may be a message, a path, a file name or the noun
 * in a sentence. No form changes the error, so they can be called in any order.
 */
#include <fmt/format.h>

#include "common/quote.hpp"
#include "policy_caa/bundle_build.hpp"

namespace vesk_policy_caa::bundle_build {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind here and in debug().
std::string BuildError::message() const {
  switch (kind) {
    case Kind::InputUnreadable: return "input file not readable: " + text;
    case Kind::InputTooLarge: return fmt::format("input file is {} bytes, over the {}-byte limit", actual, max);
    case Kind::InputMalformed: return "input file is not valid JSON for the bundle build schema: " + text;
    case Kind::UnsupportedVersion: return fmt::format("unsupported input version {} (expected 1)", actual);
    case Kind::NoAgentClasses: return "input has no agent_classes \u2014 the bundle would permit nothing";
    case Kind::NoUsers: return "input has no users \u2014 the bundle would resolve nobody, denying everyone";
    // text supplies the noun: "users" with actual 100001 and max 100000 gives "too many users:
    // 100001 exceeds the limit of 100000".
    case Kind::TooMany: return fmt::format("too many {}: {} exceeds the limit of {}", text, actual, max);
    case Kind::Duplicate: return fmt::format("duplicate {}: {}", text, brelk::quoted(value));
    case Kind::InvalidClassName: return fmt::format("invalid class_name {}: {}", brelk::quoted(value), reason);
    case Kind::InvalidUserId: return fmt::format("invalid user_id {}: {}", brelk::quoted(value), reason);
    case Kind::InvalidGrade:
      // The upper bound comes from kMaxGrade, not from max, which this kind leaves unused. Both
      // ends are allowed values; a grade of -1 reads "-1 is outside 0..=1000000".
      return fmt::format("invalid grade for {}: {} is outside 0..={}", brelk::quoted(text), grade, kMaxGrade);
    case Kind::ReservedAttribute:
      return fmt::format("reserved attribute name {} on a user: it would shadow the generated grade_level",
                         brelk::quoted(text));
    case Kind::OutputNotEmpty:
      return fmt::format("output directory {} already exists and is not empty \u2014 remove it or pick another", text);
    case Kind::OutputUnwritable: return fmt::format("could not create output directory {}: {}", text, reason);
    // bundle is optional, so an error built with this kind but no nested error gets a fixed text
    // instead of dereferencing an empty optional.
    case Kind::Bundle: return bundle ? bundle->message() : std::string("bundle error");
    case Kind::OutputTooLarge:
      return fmt::format(
          "{} would be {} bytes, over the {}-byte limit of the bundle loader \u2014 list fewer users or classes, or "
          "shorter attribute values",
          text, actual, max);
  }
  // Reached only when kind holds a value outside the enumeration, since every enumerator returns
  // above.
  return "build error";
}

// Tests kind rather than whether reason is filled, because the invalid-name kinds also use reason,
// for the rule that was broken. message() already includes this text, so printing both repeats it.
std::optional<std::string> BuildError::source() const {
  if (kind == Kind::OutputUnwritable) return reason;
  return std::nullopt;
}

// Doubled braces in the format strings print as single ones.
std::string BuildError::debug() const {
  switch (kind) {
    case Kind::InputUnreadable: return fmt::format("InputUnreadable({})", brelk::quoted(text));
    case Kind::InputTooLarge: return fmt::format("InputTooLarge {{ actual: {}, max: {} }}", actual, max);
    case Kind::InputMalformed: return fmt::format("InputMalformed({})", brelk::quoted(text));
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", actual);
    case Kind::NoAgentClasses: return "NoAgentClasses";
    case Kind::NoUsers: return "NoUsers";
    case Kind::TooMany:
      return fmt::format("TooMany {{ kind: {}, actual: {}, max: {} }}", brelk::quoted(text), actual, max);
    case Kind::Duplicate: return fmt::format("Duplicate {{ kind: {}, value: {} }}", brelk::quoted(text), brelk::quoted(value));
    case Kind::InvalidClassName:
      return fmt::format("InvalidClassName {{ value: {}, reason: {} }}", brelk::quoted(value), brelk::quoted(reason));
    case Kind::InvalidUserId:
      return fmt::format("InvalidUserId {{ value: {}, reason: {} }}", brelk::quoted(value), brelk::quoted(reason));
    // The label value shows the number in grade, not the string member named value.
    case Kind::InvalidGrade: return fmt::format("InvalidGrade {{ subject: {}, value: {} }}", brelk::quoted(text), grade);
    case Kind::ReservedAttribute: return fmt::format("ReservedAttribute({})", brelk::quoted(text));
    case Kind::OutputNotEmpty: return fmt::format("OutputNotEmpty({})", brelk::quoted(text));
    case Kind::OutputUnwritable:
      return fmt::format("OutputUnwritable {{ path: {}, source: {} }}", brelk::quoted(text), brelk::quoted(reason));
    // The nested error appears as its message(), in quotes; without one the quotes are empty.
    case Kind::Bundle: return fmt::format("Bundle({})", brelk::quoted(bundle ? bundle->message() : std::string()));
    case Kind::OutputTooLarge:
      return fmt::format("OutputTooLarge {{ file: {}, actual: {}, max: {} }}", brelk::quoted(text), actual, max);
  }
  return "BuildError";
}

}  // namespace vesk_policy_caa::bundle_build
