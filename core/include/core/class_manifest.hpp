// The signed class manifest, version 2: for one agent class of one
// organisation, the tools its agents may call and how their runtime is
// confined, signed by the organisation's administrator.
//
// A manifest file is accepted only as the exact canonical text of the record
// it holds (no whitespace, members sorted, nothing the writer would leave
// out), so one record has exactly one spelling and the signature covers the
// very bytes on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_signcrypt/ristretto.hpp"
#include "json/error.hpp"

namespace vesk_core::types {

// Written "Enterprise" and "Standard" (capitalised).
enum class Profile : std::uint8_t { Enterprise, Standard };

}  // namespace vesk_core::types

namespace vesk_core::class_manifest {

using vesk_core::types::Profile;
using AdminKey = qk_crypto_signcrypt::ristretto::Point;

// Written "active" and "superseded" (lower case).
enum class ManifestStatus : std::uint8_t { Active, Superseded };

// Every manifest check's outcome.
enum class ClassManifestError : std::uint8_t {
  Malformed,
  SignatureInvalid,
  NotActive,
  VersionRollback,
  IdentityMismatch,
  Expired,
  NotYetValid,
};

// The display text ("brelk/class-manifest/v1: malformed or closed-schema
// violation", …).
std::string_view message(ClassManifestError error) noexcept;
// The variant name ("Malformed", "SignatureInvalid", …).
std::string_view name(ClassManifestError error) noexcept;

struct ToolEntitlement {
  std::string target_rs_url;
  std::string http_method;
  std::vector<std::string> action;
  std::string resource;
  std::string provider;

  friend bool operator==(const ToolEntitlement&, const ToolEntitlement&) = default;
};

struct EgressEndpoint {
  std::string host;                      // a host name or "*." + at least two labels
  std::uint16_t port = 0;
  std::vector<std::string> allowed_ips;  // CIDR blocks, as written

  friend bool operator==(const EgressEndpoint&, const EgressEndpoint&) = default;
};

struct EgressLane {
  std::vector<EgressEndpoint> endpoints;

  friend bool operator==(const EgressLane&, const EgressLane&) = default;
};

struct EgressPolicy {
  std::map<std::string, EgressLane> lanes;  // by lane name, byte order

  friend bool operator==(const EgressPolicy&, const EgressPolicy&) = default;
};

struct RuntimeParams {
  Profile profile = Profile::Enterprise;
  std::uint32_t assembler_pool_n = 0;
  bool eib_required = false;
  std::vector<std::string> provider_sidecars;
  std::vector<std::string> mcp_transports;
  std::vector<std::string> allowed_workload_selectors;
  EgressPolicy egress;

  // True when some selector equals `selector` byte for byte (no case
  // folding, no trimming); an empty list admits nothing.
  bool allows_workload(std::string_view selector) const noexcept;

  friend bool operator==(const RuntimeParams&, const RuntimeParams&) = default;
};

struct ClassManifestV2 {
  std::string org_id;
  std::string agent_class;
  std::uint64_t version = 0;
  ManifestStatus status = ManifestStatus::Active;
  std::uint64_t issued_at = 0;     // Unix seconds, start of the validity window
  std::uint64_t max_age_secs = 0;  // length of the validity window
  std::map<std::string, ToolEntitlement> entitled_tools;  // by tool name, byte order
  RuntimeParams runtime;
  std::optional<std::string> min_binary_version;
  std::string admin_signature;    // empty when absent
  std::string admin_signing_kid;  // empty when absent

  // The canonical text of the record. Malformed only when a text is not
  // valid UTF-8 (never for a record that was read from JSON).
  std::expected<std::string, ClassManifestError> canonical_v2() const;
  // The canonical text without the member admin_signature: what the
  // administrator signs.
  std::expected<std::string, ClassManifestError> admin_signature_payload() const;
  // Checks admin_signature over the payload under the label
  // "brelk-class-manifest-v2". SignatureInvalid for a missing, misspelled or
  // wrong signature; Malformed when the payload cannot be written.
  std::expected<void, ClassManifestError> verify_admin_signature(const AdminKey& admin_key) const;

  friend bool operator==(const ClassManifestV2&, const ClassManifestV2&) = default;
};

// Reads a manifest document under the closed schema: undeclared or repeated
// members, missing required members, wrong types and out-of-range integers
// are refused, as is anything but whitespace after the one value. The
// error's text is the reader's refusal.
std::expected<ClassManifestV2, vesk_json::ReadError> read_manifest(std::string_view bytes);

// Turns the bytes of a manifest file into a verified record: it must read,
// be byte for byte its own canonical text (else Malformed) and carry a valid
// signature under `admin_key` (else SignatureInvalid). The validity window,
// the expected identity and the version floor are the loader's concern.
std::expected<ClassManifestV2, ClassManifestError> verify_v2(std::string_view bytes,
                                                             const AdminKey& admin_key);

// Whether `candidate` may follow `previous` (nullptr: no previous manifest):
// both active, same org and class, and a strictly higher version.
std::expected<void, ClassManifestError> check_version_transition_v2(const ClassManifestV2* previous,
                                                                    const ClassManifestV2& candidate);

}  // namespace vesk_core::class_manifest
