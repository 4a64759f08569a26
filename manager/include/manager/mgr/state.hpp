// The manager's private state directory: the cached identity session
// ("session.json") and one record per enrolled agent class ("enrollments/"),
// pretty-printed JSON files replaced atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "json/reader.hpp"

namespace brelk_manager::subcommands::manager::state {

using Time = std::chrono::system_clock::time_point;

struct SessionMetadata {
  std::string idp_issuer;
  std::string sub;
  Time id_token_exp{};
  Time created_at{};
  bool has_refresh_token = false;
};

struct EnrollmentRecord {
  std::string agent_class;
  std::string hostname;
  std::string registration_nonce;
  std::int64_t expires_at = 0;
  std::int64_t audit_id = 0;
  Time enrolled_at{};
  std::string subject;
};

bool json_read(vesk_json::Reader& r, SessionMetadata& out);
bool json_read(vesk_json::Reader& r, EnrollmentRecord& out);
std::string to_json(const SessionMetadata& s);
std::string to_json(const EnrollmentRecord& e);

struct StateError {
  struct Io {
    std::filesystem::path path;
    // An errno (generic category), or a write that accepted no bytes.
    std::error_code error;
  };
  struct Json {
    std::string description;
  };
  std::variant<Io, Json> value;

  // "io error at {path}: {os}" or "serialization error: {description}",
  // with the inner error once more as its cause.
  brelk::Error to_error() const;
  std::string message() const;
};

template <class T>
using Result = std::expected<T, StateError>;

// The most of a session or enrollment record file that is read, and so the
// most that is written: each is a handful of short members.
inline constexpr std::uint64_t kMaxRecordFileBytes = 1u << 20;

// The longest kept class name that names its enrollment record as it is:
// with ".json" and the temporary's "." and ".tmp" it fills a 255-byte file
// name. A longer one is cut and completed by its digest (enrollment_path).
inline constexpr std::size_t kMaxPlainEnrollmentStem = 255 - 10;

// RFC 3339 text with any offset (and "Z"), converted to UTC; nothing for
// anything else.
std::optional<Time> parse_rfc3339(std::string_view text);

// The directory is made 0700 (whether it existed or not); missing parents
// are created with the default mode.
Result<void> ensure_dir_with_mode(const std::filesystem::path& dir);
// Writes through "." + name + ".tmp" beside the target (created anew, mode
// 0600, synced), renamed over the target; a failure removes the temporary
// and leaves the target as it was.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

class StateDir {
 public:
  static Result<StateDir> open(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  Result<std::optional<SessionMetadata>> read_session() const;
  // The session record's file text, or the refusal write_session would give
  // it, without writing anything: a caller can learn that the record will
  // be refused before it stores what the record describes.
  Result<std::string> session_text(const SessionMetadata& s) const;
  // A record longer than its reader takes (kMaxRecordFileBytes) is refused
  // as a Json error naming the file and both sizes, and the file left as it
  // was; so is an enrollment record.
  Result<void> write_session(const SessionMetadata& s) const;
  // "enrollments/<kept name>.json": every character but ASCII letters,
  // digits, "-", "_" and "." becomes one "_"; a kept name longer than
  // kMaxPlainEnrollmentStem becomes its first characters, "~" and the hex
  // SHA-256 of the whole kept name, so that every record can be written.
  std::filesystem::path enrollment_path(std::string_view agent_class) const;
  // Every record, sorted by class (bytewise, stable); one bad file fails it.
  Result<std::vector<EnrollmentRecord>> list_enrollments() const;
  Result<void> write_enrollment(const EnrollmentRecord& e) const;
  // Removes the root and everything under it; a missing root is success.
  Result<void> wipe() const;

 private:
  explicit StateDir(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace brelk_manager::subcommands::manager::state
