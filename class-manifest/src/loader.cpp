#include "class_manifest/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "class_manifest/floor.hpp"
#include "common/durations.hpp"
#include "common/lock_file.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "file_io.hpp"
#include "json/reader.hpp"

namespace vesk_class_manifest {
namespace {

namespace cm = vesk_core::class_manifest;

const vesk_json::Field kPeekFields[] = {
    {"issued_at", {}, vesk_json::Presence::Optional, vesk_json::member<&SchemaPeek::issued_at>},
    {"max_age_secs", {}, vesk_json::Presence::Optional, vesk_json::member<&SchemaPeek::max_age_secs>},
};
constexpr vesk_json::RecordSpec kPeek{"struct SchemaPeek", kPeekFields};

// How long a load that must rewrite the floor waits for another such load,
// and how often it looks again. A writer holds the lock only from reading
// the floor to renaming its replacement.
constexpr auto kFloorLockWait = std::chrono::seconds(5);
constexpr auto kFloorLockRetry = std::chrono::milliseconds(10);

// The lock of the loads that rewrite one floor file, held from reading the
// floor to renaming its replacement: without it two such loads (the
// supervisor's and an attach proxy's, or two supervisors') could each write
// a map missing the other's entry.
//
// It is a file of its own, created with mode 0600, never the directory or
// the floor: flock needs nothing but a descriptor, so any user who can open
// the directory or the floor for reading could otherwise hold the lock and
// stop every load that waits for it. Only the user who created the lock
// file (who could write the directory, and so the floor, anyway) and root
// can open this one. It is taken without blocking, tried again for a
// bounded time, and a load that does not get it fails instead of waiting.
class FloorLock {
 public:
  // The lock; no lock where this process may not make or open the lock file
  // (a directory it cannot write, where it cannot write the floor either;
  // or another user's lock file); or the error text.
  static std::expected<FloorLock, std::string> take(const std::filesystem::path& lock_path) {
    auto file = brelk::LockFile::open(lock_path);
    if (!file && (file.error() == std::errc::permission_denied || file.error() == std::errc::operation_not_permitted ||
                  file.error() == std::errc::read_only_file_system))
      return FloorLock();
    if (!file) return std::unexpected(brelk::os_error_text(file.error()));
    const auto deadline = brelk::durations::deadline_after(std::chrono::steady_clock::now(), kFloorLockWait);
    for (;;) {
      auto taken = file->try_lock();
      if (!taken) return std::unexpected(brelk::os_error_text(taken.error()));
      if (*taken) return FloorLock(std::move(*file));
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(fmt::format("held by another load of this directory for more than {} s; try again",
                                           kFloorLockWait.count()));
      std::this_thread::sleep_for(kFloorLockRetry);
    }
  }

 private:
  FloorLock() = default;
  explicit FloorLock(brelk::LockFile file) : file_(std::move(file)) {}
  // Closed (and so let go) with the FloorLock.
  std::optional<brelk::LockFile> file_;
};

std::expected<std::string, ClassManifestLoadError> read_manifest_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(ClassManifestLoadError::io(path_text(path), bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

bool json_read(vesk_json::Reader& r, SchemaPeek& p) { return vesk_json::read_record(r, p, kPeek); }

ClassManifestLoadError ClassManifestLoadError::io(std::string path, std::string error) {
  ClassManifestLoadError e;
  e.path = std::move(path);
  e.io_error = std::move(error);
  return e;
}

ClassManifestLoadError ClassManifestLoadError::manifest(std::string path, ClassManifestError error) {
  ClassManifestLoadError e;
  e.kind = Kind::Manifest;
  e.path = std::move(path);
  e.manifest_error = error;
  return e;
}

ClassManifestLoadError ClassManifestLoadError::v1_refused(std::string path) {
  ClassManifestLoadError e;
  e.kind = Kind::V1Refused;
  e.path = std::move(path);
  return e;
}

std::expected<std::string, brelk::Error> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = detail::read_file_within(path, kMaxManifestFileBytes);
  if (!bytes) return std::unexpected(brelk::Error(brelk::os_error_text(bytes.error())));
  return std::move(*bytes);
}

std::string path_text(const std::filesystem::path& path) { return brelk::utf8_lossy(path.native()); }

std::string ClassManifestLoadError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("reading class manifest {}: {}", path, io_error);
    case Kind::Manifest: return fmt::format("class manifest at {}: {}", path, cm::message(manifest_error));
    case Kind::IdentityMismatch:
      return fmt::format("class manifest at {}: identity mismatch (expected org={}/class={}, got org={}/class={})", path,
                         expected_org, expected_class, got_org, got_class);
    case Kind::V1Refused:
      return fmt::format(
          "class manifest at {}: `brelk/class-manifest/v1` is no longer accepted (ADR-0063 D-3, G17) \xE2\x80\x94 "
          "re-publish this class as `brelk/class-manifest/v2`",
          path);
  }
  return path;
}

bool peeks_as_v2(std::string_view bytes) {
  auto peek = vesk_json::read_text<SchemaPeek>(bytes);
  return peek && (peek->issued_at || peek->max_age_secs);
}

std::expected<void, ClassManifestError> check_validity_window(const ClassManifestV2& m, std::uint64_t now) {
  if (now < m.issued_at) return std::unexpected(ClassManifestError::NotYetValid);
  // Saturate: a window reaching past 2^64 - 1 must not wrap into the past.
  const std::uint64_t end = m.max_age_secs > std::numeric_limits<std::uint64_t>::max() - m.issued_at
                                ? std::numeric_limits<std::uint64_t>::max()
                                : m.issued_at + m.max_age_secs;
  if (now > end) return std::unexpected(ClassManifestError::Expired);
  return {};
}

std::uint64_t now_unix_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ClassManifestV2 synthetic_floor_manifest_v2(std::string_view org, std::string_view cls, std::uint64_t version) {
  ClassManifestV2 m;
  m.org_id = std::string(org);
  m.agent_class = std::string(cls);
  m.version = version;
  m.status = cm::ManifestStatus::Active;
  return m;
}

std::expected<SignedClassManifest, ClassManifestLoadError> load_signed_manifest_any(
    const std::filesystem::path& path, const AdminKey& admin_key, std::string_view expected_org,
    std::string_view expected_class) {
  auto bytes = read_manifest_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!peeks_as_v2(*bytes)) return std::unexpected(ClassManifestLoadError::v1_refused(path_text(path)));
  auto m = load_signed_manifest_v2(path, admin_key, expected_org, expected_class);
  if (!m) return std::unexpected(std::move(m.error()));
  return SignedClassManifest{std::move(*m)};
}

std::expected<ClassManifestV2, ClassManifestLoadError> load_signed_manifest_v2(const std::filesystem::path& path,
                                                                               const AdminKey& admin_key,
                                                                               std::string_view expected_org,
                                                                               std::string_view expected_class) {
  const std::string text = path_text(path);
  auto bytes = read_manifest_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto m = cm::verify_v2(*bytes, admin_key);
  if (!m) return std::unexpected(ClassManifestLoadError::manifest(text, m.error()));

  // A correctly signed manifest of another org or class must not configure
  // this agent.
  if (m->org_id != expected_org || m->agent_class != expected_class) {
    ClassManifestLoadError e;
    e.kind = ClassManifestLoadError::Kind::IdentityMismatch;
    e.path = text;
    e.expected_org = std::string(expected_org);
    e.expected_class = std::string(expected_class);
    e.got_org = m->org_id;
    e.got_class = m->agent_class;
    return std::unexpected(std::move(e));
  }
  if (auto w = check_validity_window(*m, now_unix_secs()); !w) {
    return std::unexpected(ClassManifestLoadError::manifest(text, w.error()));
  }

  // The floor is read and checked without a lock; only a load that must
  // rewrite it takes the writers' lock, then reads and checks it again, so
  // the load of a version already on the floor (each agent-group start, the
  // attach proxy) never waits for anyone.
  const std::filesystem::path floor_path = floor_path_for(path);
  const std::string org(expected_org), cls(expected_class);
  enum class Next { Pass, Write };
  auto check_floor = [&](const FloorMap& floor) -> std::expected<Next, ClassManifestLoadError> {
    std::optional<std::uint64_t> entry;
    if (auto o = floor.find(org); o != floor.end()) {
      if (auto c = o->second.find(cls); c != o->second.end()) entry = c->second;
    }
    if (entry && *entry == m->version) {
      // Reloading the version already on the floor passes without rewriting
      // the file.
      if (m->status != cm::ManifestStatus::Active)
        return std::unexpected(ClassManifestLoadError::manifest(text, ClassManifestError::NotActive));
      return Next::Pass;
    }
    std::optional<ClassManifestV2> previous;
    if (entry) previous = synthetic_floor_manifest_v2(org, cls, *entry);
    if (auto t = cm::check_version_transition_v2(previous ? &*previous : nullptr, *m); !t)
      return std::unexpected(ClassManifestLoadError::manifest(text, t.error()));
    return Next::Write;
  };
  auto floor = read_floor(floor_path);
  if (!floor) return std::unexpected(std::move(floor.error()));
  auto next = check_floor(*floor);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Pass) return std::move(*m);

  const std::filesystem::path lock_path = floor_path.parent_path() / kFloorLockFileName;
  auto lock = FloorLock::take(lock_path);
  if (!lock) return std::unexpected(ClassManifestLoadError::io(path_text(lock_path), std::move(lock.error())));
  floor = read_floor(floor_path);
  if (!floor) return std::unexpected(std::move(floor.error()));
  next = check_floor(*floor);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Pass) return std::move(*m);
  (*floor)[org][cls] = m->version;
  if (auto w = write_floor(floor_path, *floor); !w) return std::unexpected(std::move(w.error()));
  return std::move(*m);
}

}  // namespace vesk_class_manifest
