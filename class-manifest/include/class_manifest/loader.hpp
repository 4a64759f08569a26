// Loading a signed class manifest from disk for a component about to act on
// it: the file must be v2, canonical and signed by the organisation's
// administrator, name the expected org and class, lie within its validity
// window and not fall below the anti-rollback version floor kept beside it
// (".class-manifest-version.json"), which a successful load advances.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/class_manifest.hpp"

namespace vesk_class_manifest {

using vesk_core::class_manifest::AdminKey;
using vesk_core::class_manifest::ClassManifestError;
using vesk_core::class_manifest::ClassManifestV2;

struct SignedClassManifest {
  ClassManifestV2 manifest;
};

struct ClassManifestLoadError {
  enum class Kind : std::uint8_t { Io, Manifest, IdentityMismatch, V1Refused };
  Kind kind = Kind::Io;
  std::string path;        // the failing file's path text (U+FFFD for bytes that are not UTF-8)
  std::string io_error;    // Io: the I/O error's text
  ClassManifestError manifest_error = ClassManifestError::Malformed;  // Manifest
  std::string expected_org, expected_class, got_org, got_class;       // IdentityMismatch

  static ClassManifestLoadError io(std::string path, std::string error);
  static ClassManifestLoadError manifest(std::string path, ClassManifestError error);
  static ClassManifestLoadError v1_refused(std::string path);

  // "reading class manifest {path}: {error}", "class manifest at {path}:
  // {manifest error text}", "… identity mismatch (expected org=…/class=…,
  // got org=…/class=…)", "… `brelk/class-manifest/v1` is no longer accepted …".
  std::string message() const;
};

// The loose first look at a manifest file: the two v2-only members, every
// other member ignored (a repeated one of the two is refused).
struct SchemaPeek {
  std::optional<std::uint64_t> issued_at;
  std::optional<std::uint64_t> max_age_secs;
};

// The most of a manifest (or routing) file that is read: far above any
// real one, and a bound on what a link to /dev/zero can cost.
inline constexpr std::uint64_t kMaxManifestFileBytes = 4u << 20;

// The whole regular file, or the I/O error's text ("No such file or
// directory (os error 2)"; "not a regular file" for a FIFO or a device;
// "File too large (os error 27)" past kMaxManifestFileBytes).
std::expected<std::string, brelk::Error> read_file_bytes(const std::filesystem::path& path);

// The path as text for messages; bytes that are not UTF-8 show as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when the bytes read as a SchemaPeek with at least one of the two
// members present; false for a v1 manifest, an empty file or non-JSON.
bool peeks_as_v2(std::string_view bytes);

// Reads the file, refuses a v1 manifest (V1Refused), then loads it as v2.
std::expected<SignedClassManifest, ClassManifestLoadError> load_signed_manifest_any(
    const std::filesystem::path& path, const AdminKey& admin_key, std::string_view expected_org,
    std::string_view expected_class);

// Verifies form and signature, identity, validity window and version floor,
// in this order, and advances the floor when the version is above it. A
// load that rewrites the floor does so under a lock file beside it that
// only its writers can open (".class-manifest-version.lock", mode 0600),
// so concurrent loads (the supervisor's and the attach proxy's) never lose
// an entry; it waits at most 5 s for that lock, then fails (Io, naming the
// lock file). A load of the version already on the floor takes no lock.
// Synchronous: a caller whose event loop serves others meanwhile runs it
// on that loop's blocking pool.
std::expected<ClassManifestV2, ClassManifestLoadError> load_signed_manifest_v2(const std::filesystem::path& path,
                                                                               const AdminKey& admin_key,
                                                                               std::string_view expected_org,
                                                                               std::string_view expected_class);

// NotYetValid when now < issued_at; Expired when now > issued_at +
// max_age_secs (the sum saturating at 2^64 - 1). Both ends are valid.
std::expected<void, ClassManifestError> check_validity_window(const ClassManifestV2& manifest, std::uint64_t now);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_secs();

// The stand-in for a floor entry: active, that org, class and version,
// everything else empty. Only the version-transition rule reads it.
ClassManifestV2 synthetic_floor_manifest_v2(std::string_view org, std::string_view cls, std::uint64_t version);

}  // namespace vesk_class_manifest
