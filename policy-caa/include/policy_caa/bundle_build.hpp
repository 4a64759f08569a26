// The builder behind `brelk-manager policy-bundle`: reads and validates the
// operator's export of agent classes and users, renders the three payload
// files and writes them as a bundle. Nothing is written before the whole
// input has been validated and rendered in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "json/value.hpp"
#include "policy_caa/bundle.hpp"
#include "trust/trust_level.hpp"

namespace vesk_policy_caa::bundle_build {

inline constexpr std::uint64_t kMaxInputBytes = 4194304;
inline constexpr std::size_t kMaxAgentClasses = 4096;
inline constexpr std::size_t kMaxUsers = 100000;
inline constexpr std::int64_t kMaxGrade = 1000000;

struct AgentClassInput {
  std::string class_name;
  std::int64_t min_grade_level = 0;
  vesk_trust::TrustLevel trust_level = vesk_trust::TrustLevel::PolicyBound;
  std::string scope_ceiling_json = "{}";  // kept verbatim, not parsed here
  bool require_ciba = false;
  std::vector<std::string> ciba_actions;
  std::optional<std::uint32_t> max_calls;
  bool purpose_required = false;
};

struct UserInput {
  std::string user_id;
  std::int64_t grade_level = 0;
  std::map<std::string, vesk_json::Value> attributes;  // by name, byte order
};

struct BuildInput {
  std::uint32_t version = 0;
  std::vector<AgentClassInput> agent_classes;
  std::vector<UserInput> users;
};

struct BuildError {
  enum class Kind {
    InputUnreadable,
    InputTooLarge,
    InputMalformed,
    UnsupportedVersion,
    NoAgentClasses,
    NoUsers,
    TooMany,
    Duplicate,
    InvalidClassName,
    InvalidUserId,
    InvalidGrade,
    ReservedAttribute,
    OutputNotEmpty,
    OutputUnwritable,
    Bundle,
    OutputTooLarge,
  };
  explicit BuildError(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}

  Kind kind;
  // The variant's text: InputUnreadable's and InputMalformed's message, the
  // kind of TooMany and Duplicate, the subject of InvalidGrade, the path of
  // OutputNotEmpty and OutputUnwritable, the attribute of ReservedAttribute,
  // the file of OutputTooLarge.
  std::string text;
  std::string value;    // Duplicate, InvalidClassName, InvalidUserId
  std::string reason;   // InvalidClassName, InvalidUserId; OutputUnwritable's system error
  std::uint64_t actual = 0;  // InputTooLarge, TooMany, OutputTooLarge; UnsupportedVersion's version
  std::uint64_t max = 0;     // InputTooLarge, TooMany, OutputTooLarge
  std::int64_t grade = 0;    // InvalidGrade
  std::optional<bundle::BundleError> bundle;  // Bundle

  std::string message() const;
  // The underlying cause: only OutputUnwritable has one (its system error).
  std::optional<std::string> source() const;
  // The variant name with its fields by name.
  std::string debug() const;
};

// "{}", the default scope ceiling.
std::string_view default_scope_ceiling();

// Reads the export file (at most 4 MiB, refused unread when larger) and
// validates it.
std::expected<BuildInput, BuildError> read_input(const std::filesystem::path& path);
// Parses and validates an export held in memory; the first failure wins.
std::expected<BuildInput, BuildError> parse_input(std::string_view bytes);

// The per-name checks: InvalidClassName / InvalidUserId with the reason.
std::expected<void, BuildError> check_class_name(std::string_view name);
std::expected<void, BuildError> check_user_id(std::string_view id);

// entitlement.cedar, agent_classes.json and principals.json, in that order;
// a pure function of the input. A file past the loader's limit
// (bundle::kMaxFileBytes) is OutputTooLarge: an export within the input
// limit can still render larger than that, its values spread one per line.
std::expected<std::vector<bundle::BundleFile>, BuildError> render(const BuildInput& input);

// Checks that `out` is empty (creating it when missing), renders and writes
// the bundle, signed when a key is given. Returns the three payload files.
std::expected<std::vector<bundle::BundleFile>, BuildError> build(
    const BuildInput& input, const std::filesystem::path& out, std::uint64_t created_at,
    const qk_crypto_signcrypt::scalar::Scalar* signing_key);

}  // namespace vesk_policy_caa::bundle_build
