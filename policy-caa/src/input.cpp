// Reading and validating the operator's export.
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "json/reader.hpp"
#include "policy_caa/bundle_build.hpp"

namespace vesk_policy_caa::bundle_build {
namespace {

using Kind = BuildError::Kind;
using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;

// A name given twice in one attributes object is accepted and the last value stays, so
// {"k":2,"k":3} ends as k = 3.
bool read_attributes(Reader& r, UserInput& u) { return vesk_json::read_map(r, u.attributes, /*no_duplicates=*/false); }

// The order of the rows matters: a record may also arrive as a JSON array whose elements are
// matched to the rows by position, and the unknown-field error lists the names in this order. A
// Default field that is absent keeps the value it has in a fresh AgentClassInput.
const Field kClassFields[] = {
    {"class_name", {}, Presence::Required, vesk_json::member<&AgentClassInput::class_name>},
    {"min_grade_level", {}, Presence::Required, vesk_json::member<&AgentClassInput::min_grade_level>},
    {"trust_level", {}, Presence::Default, vesk_json::member<&AgentClassInput::trust_level>},
    {"scope_ceiling_json", {}, Presence::Default, vesk_json::member<&AgentClassInput::scope_ceiling_json>},
    {"require_ciba", {}, Presence::Default, vesk_json::member<&AgentClassInput::require_ciba>},
    {"ciba_actions", {}, Presence::Default, vesk_json::member<&AgentClassInput::ciba_actions>},
    {"max_calls", {}, Presence::Default, vesk_json::member<&AgentClassInput::max_calls>},
    {"purpose_required", {}, Presence::Default, vesk_json::member<&AgentClassInput::purpose_required>},
};
// Closed records: a misspelt key is a loud error, not a dropped entitlement.
constexpr RecordSpec kClassSpec{"struct AgentClassInput", kClassFields, /*closed=*/true};

// In array form ["u0",1] reads as user_id u0 with grade_level 1 and no attributes, because the one
// row left over is not Required.
const Field kUserFields[] = {
    {"user_id", {}, Presence::Required, vesk_json::member<&UserInput::user_id>},
    {"grade_level", {}, Presence::Required, vesk_json::member<&UserInput::grade_level>},
    {"attributes", {}, Presence::Default, vesk_json::custom<&read_attributes>},
};
constexpr RecordSpec kUserSpec{"struct UserInput", kUserFields, /*closed=*/true};

// Each element is read into a fresh T, so a field left out of one record takes its default and not
// the value of the record before it. A false return ends the read and reaches parse_input as
// InputMalformed.
template <class T>
bool read_records(Reader& r, std::vector<T>& out, const RecordSpec& spec) {
  out.clear();
  return r.read_array("a sequence", [&out, &spec](Reader& rr) {
    T v{};
    if (!vesk_json::read_record(rr, v, spec)) return false;
    out.push_back(std::move(v));
    return true;
  });
}
bool read_classes(Reader& r, BuildInput& in) { return read_records(r, in.agent_classes, kClassSpec); }
bool read_users(Reader& r, BuildInput& in) { return read_records(r, in.users, kUserSpec); }

const Field kInputFields[] = {
    {"version", {}, Presence::Required, vesk_json::member<&BuildInput::version>},
    {"agent_classes", {}, Presence::Required, vesk_json::custom<&read_classes>},
    {"users", {}, Presence::Required, vesk_json::custom<&read_users>},
};
constexpr RecordSpec kInputSpec{"struct BuildInput", kInputFields, /*closed=*/true};

BuildError error(Kind kind) { return BuildError(kind); }

// The offending value and the reason are stored apart, so message() can quote the value and a
// caller can look at the reason alone.
BuildError invalid(Kind kind, std::string_view value, std::string reason) {
  BuildError e(kind);
  e.value = std::string(value);
  e.reason = std::move(reason);
  return e;
}

// The subject is the class name or user id that carries the grade, and the grade is kept signed so
// that -1 is reported as -1.
BuildError bad_grade(std::string_view subject, std::int64_t grade) {
  BuildError e(Kind::InvalidGrade, std::string(subject));
  e.grade = grade;
  return e;
}

// Length of the UTF-8 sequence that starts with this byte (the text is
// valid UTF-8: it came through the strict reader or a checked name).
std::size_t sequence_length(unsigned char lead) {
  // Only meaningful for a lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A continuation byte
  // such as 0x85 would also give 2, so callers must step by whole sequences.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Explicit ranges keep the answer independent of the locale, and bytes from 0x80 up are never
// alphanumeric here.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

BuildError system_unreadable(const std::filesystem::path& path, const std::error_code& ec) {
  return BuildError(Kind::InputUnreadable, brelk::quoted(bundle::display(path)) + ": " + brelk::os_error_text(ec));
}

}  // namespace

std::string_view default_scope_ceiling() { return "{}"; }

std::expected<void, BuildError> check_class_name(std::string_view name) {
  if (name.empty()) return std::unexpected(invalid(Kind::InvalidClassName, name, "empty"));
  // The limit counts bytes, not characters: 128 bytes pass and 129 are refused.
  if (name.size() > 128) {
    return std::unexpected(
        invalid(Kind::InvalidClassName, name, fmt::format("{} bytes exceeds the {}-byte limit", name.size(), 128)));
  }
  // Stricter than the loop below: '-', '_' and '.' are allowed later in a name but not first, so
  // "_a" fails here while "a_" passes.
  if (!ascii_alnum(static_cast<unsigned char>(name[0]))) {
    return std::unexpected(invalid(Kind::InvalidClassName, name, "must start with an ASCII letter or digit"));
  }
  // The name goes into the Cedar text unescaped, so only characters that
  // need no escaping there are allowed.
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The length is needed for the error text, so that a multi-byte character is quoted whole and
    // not as its first byte. The minimum keeps it inside the string.
    const std::size_t n = std::min(sequence_length(c), name.size() - i);
    if (!(ascii_alnum(c) || c == '-' || c == '_' || c == '.')) {
      return std::unexpected(invalid(Kind::InvalidClassName, name,
                                     fmt::format("contains {}; allowed: ASCII alphanumerics and '-', '_', '.'",
                                                 brelk::quoted_char(name.substr(i, n)))));
    }
    i += n;
  }
  return {};
}

// Looser than check_class_name: spaces and non-ASCII letters pass, while control characters, the
// double quote and the backslash are refused.
std::expected<void, BuildError> check_user_id(std::string_view id) {
  if (id.empty()) return std::unexpected(invalid(Kind::InvalidUserId, id, "empty"));
  if (id.size() > 256) {
    return std::unexpected(
        invalid(Kind::InvalidUserId, id, fmt::format("{} bytes exceeds the {}-byte limit", id.size(), 256)));
  }
  for (std::size_t i = 0; i < id.size();) {
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and c
    // < 0x20 would refuse every non-ASCII id.
    const auto c = static_cast<unsigned char>(id[i]);
    const std::size_t n = std::min(sequence_length(c), id.size() - i);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. So C2 85 is refused, while C2 A0 (U+00A0)
    // passes. Testing n == 2 first keeps id[i + 1] within the string.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(id[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1 || c == '"' || c == '\\') {
      return std::unexpected(invalid(Kind::InvalidUserId, id,
                                     "contains the disallowed character " + brelk::quoted_char(id.substr(i, n))));
    }
    i += n;
  }
  return {};
}

// Returns the first failure in a fixed order: JSON shape, version, empty lists, list sizes, then
// the classes one by one, then the users.
std::expected<BuildInput, BuildError> parse_input(std::string_view bytes) {
  BuildInput in;
  auto done = vesk_json::parse_text(bytes, [&in](Reader& r) { return vesk_json::read_record(r, in, kInputSpec); });
  if (!done) return std::unexpected(BuildError(Kind::InputMalformed, done.error().message()));
  // The whole text has already been read against the schema, so a version 2 input with an unknown
  // key is reported as malformed, not as an unsupported version.
  if (in.version != 1) {
    BuildError e(Kind::UnsupportedVersion);
    e.actual = in.version;
    return std::unexpected(std::move(e));
  }
  if (in.agent_classes.empty()) return std::unexpected(error(Kind::NoAgentClasses));
  if (in.users.empty()) return std::unexpected(error(Kind::NoUsers));
  auto too_many = [](std::string_view kind, std::size_t actual, std::size_t max) {
    BuildError e(Kind::TooMany, std::string(kind));
    e.actual = actual;
    e.max = max;
    return std::unexpected(std::move(e));
  };
  // The sizes are checked before the loops, which bounds the work done per entry.
  if (in.agent_classes.size() > kMaxAgentClasses) return too_many("agent_classes", in.agent_classes.size(), kMaxAgentClasses);
  if (in.users.size() > kMaxUsers) return too_many("users", in.users.size(), kMaxUsers);

  // One unsigned comparison: a negative grade wraps above the bound.
  auto grade_ok = [](std::int64_t g) { return static_cast<std::uint64_t>(g) <= static_cast<std::uint64_t>(kMaxGrade); };
  // Holds views into the strings of in, so the vectors must not change while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(in.agent_classes.size());
  for (const auto& c : in.agent_classes) {
    if (auto ok = check_class_name(c.class_name); !ok) return std::unexpected(std::move(ok.error()));
    if (!seen.insert(c.class_name).second) {
      BuildError e(Kind::Duplicate, "class_name");
      e.value = c.class_name;
      return std::unexpected(std::move(e));
    }
    if (!grade_ok(c.min_grade_level)) return std::unexpected(bad_grade(c.class_name, c.min_grade_level));
  }
  // Class names and user ids are separate name spaces; without this a user named like a class
  // would be reported as a duplicate.
  seen.clear();
  seen.reserve(in.users.size());
  for (const auto& u : in.users) {
    if (auto ok = check_user_id(u.user_id); !ok) return std::unexpected(std::move(ok.error()));
    if (!seen.insert(u.user_id).second) {
      BuildError e(Kind::Duplicate, "user_id");
      e.value = u.user_id;
      return std::unexpected(std::move(e));
    }
    if (!grade_ok(u.grade_level)) return std::unexpected(bad_grade(u.user_id, u.grade_level));
    // The match is exact, so "Grade_Level" is accepted as an ordinary attribute.
    if (u.attributes.contains("grade_level")) return std::unexpected(BuildError(Kind::ReservedAttribute, "grade_level"));
  }
  return in;
}

std::expected<BuildInput, BuildError> read_input(const std::filesystem::path& path) {
  // A regular file only; one whose size is past the limit is refused before
  // a byte is read, so a huge file costs nothing, and the read stops one byte
  // past it should the file have grown since.
  auto read = brelk::read_sized_file(path, kMaxInputBytes);
  if (!read) return std::unexpected(system_unreadable(path, read.error()));
  // A file of exactly kMaxInputBytes is still accepted.
  if (read->size > kMaxInputBytes) {
    BuildError e(Kind::InputTooLarge);
    e.actual = read->size;
    e.max = kMaxInputBytes;
    return std::unexpected(std::move(e));
  }
  return parse_input(read->bytes);
}

}  // namespace vesk_policy_caa::bundle_build
