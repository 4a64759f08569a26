// The resource-server allowlist the supervisor hands an agent's
// authenticator (VESK_RS_ALLOWLIST_VERIFIED), decided once per group launch.
//
// Files under the configured manifest directory, in a subdirectory named
// after the org: "{class}.rs-allowlist.json" (the document, canonical JSON),
// "{class}.rs-allowlist.sig" (64 raw bytes: the org admin's Schnorr
// signature over the document's bytes exactly as stored) and
// ".rs-allowlist-version.json" (the anti-rollback floor of that directory:
// {"org":{"class":version}}).
//
// A present document is verified (signature, identity, status, size, age,
// rollback) and any failure refuses the launch. Deleting the files does not
// fall back to the unsigned list on a host that once accepted a signed one:
// the floor remembers it. Otherwise a host managed by the orchestrator gets
// the empty list and a standalone host keeps its unsigned VESK_RS_ALLOWLIST.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/env_snapshot.hpp"
#include "common/error.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "supervisor/config.hpp"

namespace vesk_supervisor::rs_allowlist {

inline constexpr std::uint64_t kMaxDocumentBytes = 1048576;
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::uint64_t kMaxRepresentable = 9223372036854775807ULL;
inline constexpr const char* kFloorFileName = ".rs-allowlist-version.json";
// The longest "NAME=value" string Linux passes to a new program, its NUL
// included (MAX_ARG_STRLEN); a longer one fails the exec with E2BIG.
inline constexpr std::size_t kMaxEnvStringBytes = 131072;

using AdminKey = qk_crypto_signcrypt::ristretto::Point;

// The file names' ending after the class; the document's is the longer.
inline constexpr std::string_view kDocumentSuffix = ".rs-allowlist.json";
inline constexpr std::string_view kSignatureSuffix = ".rs-allowlist.sig";
// The longest file name Linux file systems take (NAME_MAX).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// True for a name that is one entry of a directory: 1 to 255 bytes, not "."
// or "..", no "/" and no NUL. Dots are ordinary ("acme.com", "docs.reader"),
// as in the class manifest's path.
bool is_safe_path_component(std::string_view s);

// Why an org id and class name no signed allowlist (the org id or the class
// not a safe path component, or the class too long for its file names), or
// nothing when they name one.
std::optional<std::string> why_no_artifact(std::string_view org_id, std::string_view agent_class);

struct RsAllowlistArtifact {
  std::filesystem::path allowlist_path;
  std::filesystem::path signature_path;

  // {dir}/{org}/{class}.rs-allowlist.json and .sig; nothing when
  // why_no_artifact has a reason.
  static std::optional<RsAllowlistArtifact> derive(const std::filesystem::path& dir, std::string_view org_id,
                                                   std::string_view agent_class);
};

// VESK_CAA_ORCHESTRATOR_URL set and not blank in `settings`. Set to a value
// that is not UTF-8 is refused: read as unset it would fall back to the
// unsigned stopgap allowlist on a managed host.
std::expected<bool, brelk::Error> caa_managed_from_env(const brelk::env::Snapshot& settings);

// The document's {dir}/.rs-allowlist-version.json ("." for no directory).
std::filesystem::path floor_path_for(const std::filesystem::path& document_path);

struct RsAllowlistDocEntry {
  std::string canonical_service_id;
  std::vector<std::string> endpoint_urls;
  std::string aud_hash;
  std::string tls_trust_anchor;
};

// What a successful load keeps of the document.
struct VerifiedRsAllowlist {
  std::string org_id;
  std::string agent_class;
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  std::string issued_by;
  std::optional<std::uint64_t> max_age_ms;
  std::string admin_signing_kid;
  std::vector<RsAllowlistDocEntry> entries;
};

struct Signed {
  VerifiedRsAllowlist allowlist;
};
struct Stopgap {};
struct ManagedNone {};
using RsAllowlistSource = std::variant<Signed, Stopgap, ManagedNone>;

// Signed: the entries as a compact JSON array of four-member objects
// (canonical_service_id, endpoint_urls, aud_hash, tls_trust_anchor);
// ManagedNone: "[]"; Stopgap: nothing (the variable stays unset).
std::optional<std::string> env_value(const RsAllowlistSource& source);

class RsAllowlistLoadError {
 public:
  enum class Kind : std::uint8_t {
    Read,
    ReadSignature,
    TooLarge,
    SignatureLength,
    SignatureMalformed,
    SignatureInvalid,
    NoAdminKey,
    MalformedJson,
    IdentityMismatch,
    StatusNotActive,
    TooManyEntries,
    MaxAgeSecsField,
    NotYetValid,
    Expired,
    NotRepresentable,
    Rollback,
    Floor,
    // No document, but the floor shows this host accepted one.
    Missing,
    // The entries are more than the launch can hand the authenticator (one
    // environment string) or the authenticator can hand the TQS (one frame).
    TooLargeToHandOver,
    // Allowlist files lie where an org id or class that names none points.
    Unnameable,
  };

  RsAllowlistLoadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  // Names the file concerned.
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// Verifies the document; checks in this order: admin key present, size (from
// the file system, then as read), signature file, signature, canonical form,
// org and class, status, entry count, what the entries make (the
// environment value within kMaxEnvStringBytes with its name, the destination
// policy within one typed frame), max_age_secs, representable integers,
// validity window (only with max_age_ms), then the version floor, which an
// accepted higher version advances (an equal one leaves the file untouched).
// `now_ms`: Unix milliseconds.
std::expected<VerifiedRsAllowlist, RsAllowlistLoadError> load_signed_rs_allowlist(
    const RsAllowlistArtifact& artifact, const std::optional<AdminKey>& admin_key, std::string_view org_id,
    std::string_view agent_class, std::uint64_t now_ms);

// For an org id and class that name no signed allowlist (`why`, from
// why_no_artifact): where their files would lie were the names joined as
// they stand ({dir}/{org}/{class}.rs-allowlist.json and .sig, kept under
// {dir} whatever the names hold). Either present (a link included), or a
// look that fails for another reason than absence, is Unnameable, naming
// the name and why: such a name never turns a signed allowlist's signature
// and floor off. Nothing there is no error (the caller logs it).
std::expected<void, RsAllowlistLoadError> check_unnamed_files(const std::filesystem::path& dir,
                                                               std::string_view org_id, std::string_view agent_class,
                                                               std::string_view why);

// The decision: a document or its signature present (even as a dangling
// link) is loaded; neither present while the floor holds a version for this
// org and class is Missing; otherwise ManagedNone or Stopgap.
std::expected<RsAllowlistSource, RsAllowlistLoadError> resolve_rs_allowlist(
    const std::optional<RsAllowlistArtifact>& artifact, const std::optional<AdminKey>& admin_key,
    std::string_view org_id, std::string_view agent_class, bool managed, std::uint64_t now_ms);

// The value of VESK_RS_ALLOWLIST_VERIFIED for one agent's authenticator, or
// nothing (leave it unset). A malformed admin key refuses the launch on any
// host; so does every load error. The refusal is a configuration refusal:
// "Configuration validation failed: agent {id}: …". Logs the outcome.
// Whether the CAA manages the allowlists comes from `settings`.
std::expected<std::optional<std::string>, brelk::Error> resolve_rs_allowlist_env(
    const config::AgentConfig& agent, std::string_view org_id, const std::optional<std::filesystem::path>& manifest_dir,
    const std::optional<std::string>& admin_key_hex, const brelk::env::Snapshot& settings);

}  // namespace vesk_supervisor::rs_allowlist
