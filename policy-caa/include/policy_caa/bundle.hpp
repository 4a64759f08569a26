// The policy bundle directory: the payload files (Cedar text, agent-class
// entities, principal records), manifest.json listing each with its SHA-256,
// and, when signed, manifest.sig, a Schnorr signature over the manifest's
// exact bytes. The writer makes it; the loaders check it and hand the
// result to the entity store and the Cedar engine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cedar/entity_store.hpp"
#include "common/error.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace vesk_policy_caa::bundle {

// The signature's context label: a bundle signature never passes for any
// other signature made with the same key.
inline constexpr std::string_view kSignatureContext = "brelk-vesk-policy-bundle-v1";

// The most of one bundle file the loader reads (16 MiB): a longer file is
// refused as FileTooLarge. The builder and the writer keep to it, so no
// bundle is written that its loader would refuse.
inline constexpr std::uint64_t kMaxFileBytes = 16u << 20;

struct ManifestEntry {
  std::string filename;
  std::string sha256_hex;  // 64 lower-case hex digits of the file's bytes
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::uint32_t version = 1;     // read, not checked
  std::uint64_t created_at = 0;  // read, not checked
  std::vector<ManifestEntry> files;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct BundleError {
  enum class Kind {
    PathNotFound,
    PathNotADirectory,
    ManifestMissing,
    ManifestParseError,
    SignatureMissing,
    SignatureInvalid,
    SignatureWrongSize,
    FileMissing,
    HashMismatch,
    UnlistedFile,
    Io,
    AgentClassesMalformed,
    PrincipalsMalformed,
    FileTooLarge,
  };
  explicit BundleError(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
  static BundleError hash_mismatch(std::string filename, std::string expected, std::string actual) {
    BundleError e(Kind::HashMismatch, std::move(filename));
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
  }
  static BundleError file_too_large(std::string filename, std::uint64_t size) {
    BundleError e(Kind::FileTooLarge, std::move(filename));
    e.size = size;
    return e;
  }

  Kind kind;
  // The variant's field: a displayed path, a file name, a reader's or the
  // system's message; for HashMismatch and FileTooLarge the file name.
  std::string text;
  std::string expected;     // HashMismatch
  std::string actual;       // HashMismatch
  std::uint64_t size = 0;   // SignatureWrongSize, FileTooLarge

  std::string message() const;
};

struct PolicyBundle {
  Manifest manifest;
  std::string policy_text;
  std::unordered_map<std::string, vesk_cedar::AgentClassEntity> agent_classes;
  std::unordered_map<std::string, vesk_cedar::PrincipalRecord> principals;
};

// One payload file: its name in the bundle directory and its bytes.
using BundleFile = std::pair<std::string, std::string>;

// --- Writing ------------------------------------------------------------------

// The manifest text of these entries: the pretty JSON form, members
// version, created_at, files; no final line feed.
std::string render_manifest(const Manifest& manifest);

// Writes the files in the given order into `dir` (which the caller made
// empty), then manifest.json with their digests sorted by name, then, with a
// key, manifest.sig over manifest.json's bytes. Io, with no rollback; a file
// past kMaxFileBytes is FileTooLarge before anything is written.
std::expected<void, BundleError> write_bundle(const std::filesystem::path& dir, const std::vector<BundleFile>& files,
                                              std::uint64_t created_at,
                                              const qk_crypto_signcrypt::scalar::Scalar* signing_key);

// --- Reading ------------------------------------------------------------------

// A manifest from its bytes; a filename that is not a plain file name is
// refused here, so no entry can point outside the bundle.
std::expected<Manifest, BundleError> parse_manifest(std::string_view text);

// agent_classes.json and principals.json from their text (the strict entity
// file forms); the error is the JSON reader's message.
std::expected<std::unordered_map<std::string, vesk_cedar::AgentClassEntity>, brelk::Error> parse_agent_classes(
    std::string_view text);
std::expected<std::unordered_map<std::string, vesk_cedar::PrincipalRecord>, brelk::Error> parse_principals(
    std::string_view text);

// The production path: manifest.sig must verify under verify_key over the
// manifest bytes read before any listed file is trusted.
std::expected<PolicyBundle, BundleError> load_signed_bundle(const std::filesystem::path& dir,
                                                            const qk_crypto_signcrypt::ristretto::Point& verify_key);
// The development path: the same checks without the signature, announced by
// a WARN line.
std::expected<PolicyBundle, BundleError> load_unsigned_bundle(const std::filesystem::path& dir);

// PathNotFound or PathNotADirectory unless `dir` is a directory (links
// followed).
std::expected<void, BundleError> check_directory(const std::filesystem::path& dir);
// Hashes every listed file, refuses unlisted ".cedar" names in the directory,
// and returns the listed Cedar files joined into one policy text.
std::expected<std::string, BundleError> verify_and_collect(const std::filesystem::path& dir,
                                                           const std::vector<ManifestEntry>& files);
// The listed agent_classes.json (hashed again), or an empty map when unlisted.
std::expected<std::unordered_map<std::string, vesk_cedar::AgentClassEntity>, BundleError> load_agent_classes(
    const std::filesystem::path& dir, const std::vector<ManifestEntry>& files);
// The listed principals.json (hashed again), or an empty map when unlisted.
std::expected<std::unordered_map<std::string, vesk_cedar::PrincipalRecord>, BundleError> load_principals(
    const std::filesystem::path& dir, const std::vector<ManifestEntry>& files);

// Helpers shared with the builder.
std::string sha256_hex(std::string_view bytes);
// A path as text for messages: bytes that are not UTF-8 shown as U+FFFD.
std::string display(const std::filesystem::path& p);

}  // namespace vesk_policy_caa::bundle
