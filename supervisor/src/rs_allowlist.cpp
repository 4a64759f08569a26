/*
 * Decides which destinations an agent is given, from a JSON allowlist signed by an admin key.
 * resolve_rs_allowlist_env derives the file paths, decodes the key and calls resolve_rs_allowlist,
 * which picks one of three sources: a signed list, an empty list on a managed host, or the
 * unsigned stopgap. A signed list is read, verified over its raw bytes, parsed and checked, and
 * last compared with a version floor file in the same directory. That floor persists between runs,
 * so a lower version, or missing files after an accepted load, are refused. env_value turns the
 * source into the environment string.
 */
#include "supervisor/rs_allowlist.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "class_manifest/admin_key.hpp"
#include "class_manifest/floor.hpp"
#include "class_manifest/loader.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "crypto/schnorr_sig.hpp"
#include "ipc/framing.hpp"
#include "ipc/messages/destination_policy.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rs_allowlist_verify.hpp"

namespace vesk_supervisor::rs_allowlist {

// Found by argument-dependent lookup from the vector reader and writer.
bool json_read(vesk_json::Reader& r, RsAllowlistDocEntry& e);
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const RsAllowlistDocEntry& e);

namespace {

namespace fs = std::filesystem;
using Kind = RsAllowlistLoadError::Kind;
using brelk::log::field;

constexpr std::string_view kGraphTarget = "vesk_supervisor::graph";

// The document as issued; closed (an unknown member is refused), no
// positional form.
struct CanonicalRsAllowlist {
  std::string admin_signing_kid;
  std::string agent_class;
  // Absent means the document has no expiry, and its issued_at is then not compared with the
  // clock.
  std::optional<std::uint64_t> max_age_ms;
  // Parsed so that its presence can be refused with an explanation; without a table row the closed
  // record would fail as malformed JSON instead.
  std::optional<std::uint64_t> max_age_secs;
  std::vector<RsAllowlistDocEntry> entries;
  // Unix milliseconds, the unit now_unix_ms returns.
  std::uint64_t issued_at = 0;
  std::string issued_by;
  std::string org_id;
  std::string status;
  std::uint64_t version = 0;
};

// One table serves both directions: it reads entries from the signed document and writes them into
// the environment string. Changing a name here therefore changes what the receiver of that string
// sees as well as what is accepted from the issuer.
const vesk_json::Field kEntryFields[] = {
    {"canonical_service_id", {}, vesk_json::Presence::Required,
     vesk_json::member<&RsAllowlistDocEntry::canonical_service_id>},
    {"endpoint_urls", {}, vesk_json::Presence::Required, vesk_json::member<&RsAllowlistDocEntry::endpoint_urls>},
    {"aud_hash", {}, vesk_json::Presence::Required, vesk_json::member<&RsAllowlistDocEntry::aud_hash>},
    {"tls_trust_anchor", {}, vesk_json::Presence::Required, vesk_json::member<&RsAllowlistDocEntry::tls_trust_anchor>},
};
constexpr vesk_json::RecordSpec kEntrySpec{"struct RsAllowlistEntry", kEntryFields, true, false};

// The two age fields are the optional ones; a document lacking another member is refused at
// parsing, after its signature has verified.
const vesk_json::Field kDocumentFields[] = {
    {"admin_signing_kid", {}, vesk_json::Presence::Required,
     vesk_json::member<&CanonicalRsAllowlist::admin_signing_kid>},
    {"agent_class", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::agent_class>},
    {"max_age_ms", {}, vesk_json::Presence::Optional, vesk_json::member<&CanonicalRsAllowlist::max_age_ms>},
    {"max_age_secs", {}, vesk_json::Presence::Optional, vesk_json::member<&CanonicalRsAllowlist::max_age_secs>},
    {"entries", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::entries>},
    {"issued_at", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::issued_at>},
    {"issued_by", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::issued_by>},
    {"org_id", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::org_id>},
    {"status", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::status>},
    {"version", {}, vesk_json::Presence::Required, vesk_json::member<&CanonicalRsAllowlist::version>},
};
constexpr vesk_json::RecordSpec kDocumentSpec{"struct CanonicalRsAllowlist", kDocumentFields, true, false};

}  // namespace

bool json_read(vesk_json::Reader& r, RsAllowlistDocEntry& e) { return vesk_json::read_record(r, e, kEntrySpec); }
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const RsAllowlistDocEntry& e) {
  return vesk_json::write_record(w, e, kEntrySpec);
}

namespace {

std::string shown(const fs::path& p) { return vesk_class_manifest::path_text(p); }

RsAllowlistLoadError err(Kind kind, std::string message) { return RsAllowlistLoadError(kind, std::move(message)); }

RsAllowlistLoadError read_error(const fs::path& p, std::string_view text) {
  return err(Kind::Read, fmt::format("reading RS allowlist {}: {}", shown(p), text));
}
RsAllowlistLoadError read_signature_error(const fs::path& p, std::string_view text) {
  return err(Kind::ReadSignature, fmt::format("reading RS allowlist signature {}: {}", shown(p), text));
}
// size is the length found for the file or buffer, which the loader knows without having read an
// oversized file.
RsAllowlistLoadError too_large(const fs::path& p, std::uint64_t size) {
  return err(Kind::TooLarge, fmt::format("RS allowlist {} is {} bytes; ceiling is {}", shown(p), size, kMaxDocumentBytes));
}
RsAllowlistLoadError signature_length(const fs::path& p, std::uint64_t got) {
  return err(Kind::SignatureLength,
             fmt::format("RS allowlist signature {}: must be {} bytes, got {}", shown(p), kSignatureBytes, got));
}
RsAllowlistLoadError floor_error(const fs::path& floor, std::string_view text) {
  return err(Kind::Floor, fmt::format("RS allowlist version floor {}: {}", shown(floor), text));
}

// The comparison is made against max - b, so it cannot itself overflow. An age of 2^64 - 1 pins
// the expiry at the maximum instead of wrapping to a time just before issued_at.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Used for the figure in the max_age_secs refusal. The largest input multiplied exactly is
// 18446744073709551; anything above yields the maximum.
std::uint64_t saturating_times_1000(std::uint64_t a) {
  return a > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : a * 1000;
}

// Whether anything (a dangling link included) is at the path.
bool something_at(const fs::path& p) {
  struct stat st {};
  // Failures other than ENOENT, such as a denied directory, count as present. The caller then
  // attempts the load, which succeeds in full or refuses, rather than falling back to an unsigned
  // source.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// A read failure is passed on as an error; taken as an empty map it would let an older version
// through.
std::expected<vesk_class_manifest::FloorMap, RsAllowlistLoadError> read_floor_of(const fs::path& floor) {
  auto map = vesk_class_manifest::read_floor(floor);
  if (!map) return std::unexpected(floor_error(floor, map.error().io_error));
  return std::move(*map);
}

// Looks up the org, then the class. No value means nothing is recorded for the pair, which is
// different from a recorded version 0.
std::optional<std::uint64_t> floor_entry(const vesk_class_manifest::FloorMap& map, std::string_view org,
                                         std::string_view cls) {
  auto o = map.find(std::string(org));
  if (o == map.end()) return std::nullopt;
  auto c = o->second.find(std::string(cls));
  if (c == o->second.end()) return std::nullopt;
  return c->second;
}

// Rollback check and floor advance, the load's last step.
std::expected<void, RsAllowlistLoadError> check_floor(const fs::path& document, const VerifiedRsAllowlist& doc) {
  // The floor lives beside the document, so the documents of one org directory share a file, keyed
  // inside by org and class.
  const fs::path floor = floor_path_for(document);
  auto map = read_floor_of(floor);
  if (!map) return std::unexpected(std::move(map.error()));
  if (auto seen = floor_entry(*map, doc.org_id, doc.agent_class)) {
    // With 7 recorded, version 6 is refused, 7 is accepted without a write, and 8 goes on to be
    // recorded. With nothing recorded, the document's version becomes the first floor.
    if (doc.version < *seen)
      return std::unexpected(err(Kind::Rollback, fmt::format("RS allowlist {}: version {} is below the highest version "
                                                             "this host has          accepted ({}) — refusing a "
                                                             "rolled-back allowlist",
                                                             shown(document), doc.version, *seen)));
    if (doc.version == *seen) return {};
  }
  (*map)[doc.org_id][doc.agent_class] = doc.version;
  // The whole map is written back, which keeps the entries of other classes. A failed write
  // refuses the load, so a version is not used without having been recorded.
  auto written = vesk_class_manifest::write_floor(floor, *map);
  if (!written) return std::unexpected(floor_error(floor, written.error().io_error));
  return {};
}

std::uint64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock before 1970 gives a negative count, which a plain cast would turn into a huge time and
  // so an expired document. Clamped to 0, a document with max_age_ms and a later issued_at is
  // reported as not yet valid instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

namespace {

// Why `s`, the value of `what`, is no one entry of a directory.
std::optional<std::string> why_not_component(std::string_view what, std::string_view s) {
  // The result is a reason to show, and no value means the name is usable. Length is counted in
  // bytes, not characters, and dots inside a name are accepted; just the two special names are
  // refused.
  if (s.empty()) return fmt::format("{} is empty", what);
  if (s == "." || s == "..")
    return fmt::format("{} {} names a directory itself, not an entry in one", what, brelk::quoted(s));
  if (s.find('/') != std::string_view::npos)
    return fmt::format("{} {} holds a \"/\", so it would name a nested path", what, brelk::quoted_head(s));
  if (s.find('\0') != std::string_view::npos)
    return fmt::format("{} {} holds a NUL character", what, brelk::quoted_head(s));
  if (s.size() > kMaxFileNameBytes)
    return fmt::format("{} is {} bytes, longer than a file name may be ({})", what, s.size(), kMaxFileNameBytes);
  return std::nullopt;
}

}  // namespace

bool is_safe_path_component(std::string_view s) { return !why_not_component("", s); }

std::optional<std::string> why_no_artifact(std::string_view org_id, std::string_view agent_class) {
  if (auto why = why_not_component("org_id", org_id)) return why;
  if (auto why = why_not_component("agent_class", agent_class)) return why;
  // The class can pass the limit by itself and still be too long once the suffix is added: a class
  // of exactly kMaxFileNameBytes is a valid component but gives no file name.
  const std::size_t name = agent_class.size() + kDocumentSuffix.size();
  if (name > kMaxFileNameBytes)
    return fmt::format("agent_class is {} bytes, so its allowlist's file name ({}{}) would be {} bytes, longer than a "
                       "file name may be ({})",
                       agent_class.size(), "{agent_class}", kDocumentSuffix, name, kMaxFileNameBytes);
  return std::nullopt;
}

// Gives dir/org_id/agent_class plus a suffix for both files. The names are checked before the
// join, since an org_id with a leading slash would otherwise replace dir.
std::optional<RsAllowlistArtifact> RsAllowlistArtifact::derive(const fs::path& dir, std::string_view org_id,
                                                               std::string_view agent_class) {
  if (why_no_artifact(org_id, agent_class)) return std::nullopt;
  const fs::path base = dir / std::string(org_id);
  return RsAllowlistArtifact{base / (std::string(agent_class) + std::string(kDocumentSuffix)),
                             base / (std::string(agent_class) + std::string(kSignatureSuffix))};
}

// Called when why_no_artifact gave a reason, passed in as why. Nothing is opened or parsed: a file
// found at either spelled-out path is refused, and success means neither can be there.
std::expected<void, RsAllowlistLoadError> check_unnamed_files(const fs::path& dir, std::string_view org_id,
                                                              std::string_view agent_class, std::string_view why) {
  // No file is named with a NUL (and the configuration refuses one).
  if (org_id.find('\0') != std::string_view::npos || agent_class.find('\0') != std::string_view::npos) return {};
  // Joined as text, so that a name beginning with "/" stays under the
  // directory rather than replacing it, as a path join would.
  const std::string base = dir.native() + "/" + std::string(org_id) + "/" + std::string(agent_class);
  for (const std::string_view suffix : {kDocumentSuffix, kSignatureSuffix}) {
    const std::string path = base + std::string(suffix);
    struct stat st {};
    // lstat sees a dangling link as present, where stat would report it absent.
    if (::lstat(path.c_str(), &st) == 0)
      return std::unexpected(err(
          Kind::Unnameable,
          fmt::format("RS allowlist {} is present, but {}: such a name cannot name a signed allowlist, so its signature "
                      "and version floor cannot be checked — refusing to start rather than run without them (give the "
                      "agent an org_id and agent_class that are one file name each, dots allowed, or remove the files)",
                      brelk::quoted_head(path), why)));
    // Copied at once, because building the message below may change errno.
    const int e = errno;
    // Absent, or nothing could be there.
    if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) continue;
    // Reached for errors such as EACCES, where the file may exist but cannot be seen; not knowing
    // is treated like present.
    return std::unexpected(err(
        Kind::Unnameable,
        fmt::format("RS allowlist {}: cannot tell whether it is present ({}), and {}: such a name cannot name a signed "
                    "allowlist — refusing to start rather than run without its signature and version floor",
                    brelk::quoted_head(path), brelk::os_error_text(e), why)));
  }
  return {};
}

// Unset, empty and whitespace-only values count as unmanaged. An error from reading the setting is
// passed on rather than taken as unmanaged, which could select the unsigned stopgap.
std::expected<bool, brelk::Error> caa_managed_from_env(const brelk::env::Snapshot& settings) {
  auto v = settings.utf8_or_refuse(brelk::vars::VESK_CAA_ORCHESTRATOR_URL);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v && !brelk::env::trim_whitespace(**v).empty();
}

fs::path floor_path_for(const fs::path& document_path) {
  // A bare file name has an empty parent path, so "a.json" gives a floor in "."; a document at
  // "d/a.json" gives one in "d".
  const fs::path dir = document_path.parent_path();
  return (dir.empty() ? fs::path(".") : dir) / kFloorFileName;
}

namespace {

// The entries as the variable carries them.
std::string entries_json(const std::vector<RsAllowlistDocEntry>& entries) {
  // Texts only: nothing here can fail to be written.
  vesk_json::Writer w;
  (void)vesk_json::json_write(w, entries);
  return std::move(w).take();
}

}  // namespace

// No value and an empty list are different answers: Stopgap yields no value, while ManagedNone
// yields the JSON of an empty list, stating explicitly that there are no destinations.
std::optional<std::string> env_value(const RsAllowlistSource& source) {
  if (std::holds_alternative<Stopgap>(source)) return std::nullopt;
  const auto* s = std::get_if<Signed>(&source);
  return entries_json(s ? s->allowlist.entries : std::vector<RsAllowlistDocEntry>{});
}

namespace {

// Whether the entries can travel the whole way: the launch hands them to the
// authenticator as one environment string, and the authenticator hands them
// to its TQS as a destination policy in one typed frame. Refused here, at
// load, an allowlist past either would otherwise fail the group's exec
// ("Argument list too long") or leave a started agent without destinations.
std::expected<void, RsAllowlistLoadError> check_hand_over(const fs::path& doc_path,
                                                          const std::vector<RsAllowlistDocEntry>& entries) {
  // The two added bytes are the '=' and the terminating NUL: a 26-byte name with 100 bytes of JSON
  // counts as 128. The JSON is measured after escaping, so a quote or backslash in an entry weighs
  // more than one byte.
  const std::size_t env_string =
      std::string_view(brelk::vars::VESK_RS_ALLOWLIST_VERIFIED).size() + 1 + entries_json(entries).size() + 1;
  if (env_string > kMaxEnvStringBytes)
    return std::unexpected(err(
        Kind::TooLargeToHandOver,
        fmt::format("RS allowlist {}: its entries ({}) make a {} string of {} bytes, and Linux starts a program "
                    "with at most {} bytes per environment string (MAX_ARG_STRLEN, the name, '=' and the end byte "
                    "included); remove or shorten entries",
                    shown(doc_path), entries.size(), brelk::vars::VESK_RS_ALLOWLIST_VERIFIED, env_string,
                    kMaxEnvStringBytes)));
  // The policy as the authenticator makes it: an empty trust anchor is left
  // out.
  std::vector<vesk_ipc::messages::assembler::RsAllowlistEntry> policy;
  policy.reserve(entries.size());
  // The entries are copied, since the caller still needs them for its result once the check has
  // passed.
  for (const auto& e : entries) {
    vesk_ipc::messages::assembler::RsAllowlistEntry p;
    p.canonical_service_id = e.canonical_service_id;
    p.aud_hash = e.aud_hash;
    if (!e.tls_trust_anchor.empty()) p.tls_trust_anchor = e.tls_trust_anchor;
    p.endpoint_urls = e.endpoint_urls;
    policy.push_back(std::move(p));
  }
  // The message is really encoded and then thrown away, because its size depends on the encoding
  // and cannot be read off the entries.
  const auto body = vesk_ipc::messages::assembler::SetDestinationPolicy{std::move(policy)}.encode().body;
  if (!vesk_ipc::framing::fits_frame(body.size()))
    return std::unexpected(err(
        Kind::TooLargeToHandOver,
        fmt::format("RS allowlist {}: its entries ({}) make a destination policy of {} bytes, and the "
                    "authenticator hands the policy to the TQS in one frame of at most {} bytes; remove or shorten "
                    "entries",
                    shown(doc_path), entries.size(), body.size(), vesk_ipc::framing::kMaxPayloadLen)));
  return {};
}

}  // namespace

// Works on bytes in memory and touches no file; the artifact's paths serve the messages. The order
// matters: size and signature come before parsing, so JSON is read just from bytes the admin key
// signed, and identity and status come before limits and time. Rollback is not checked here but by
// the loader.
std::expected<VerifiedRsAllowlist, RsAllowlistLoadError> verify_rs_allowlist_bytes(
    const RsAllowlistArtifact& artifact, std::string_view document, std::span<const std::uint8_t> signature_bytes,
    const AdminKey& admin_key, std::string_view org_id, std::string_view agent_class, std::uint64_t now_ms) {
  const fs::path& doc_path = artifact.allowlist_path;
  const fs::path& sig_path = artifact.signature_path;
  if (document.size() > kMaxDocumentBytes) return std::unexpected(too_large(doc_path, document.size()));
  // The loader has refused longer signatures by now; from there a shorter one, an empty file
  // included, is caught here.
  if (signature_bytes.size() != kSignatureBytes)
    return std::unexpected(signature_length(sig_path, signature_bytes.size()));
  namespace sig = vesk_crypto::schnorr_sig;
  auto signature = sig::SchnorrSignature::from_bytes(signature_bytes);
  if (!signature)
    return std::unexpected(err(Kind::SignatureMalformed,
                               fmt::format("RS allowlist signature {} is malformed (non-canonical R or s)", shown(sig_path))));
  // Over the bytes exactly as read: nothing is re-serialised first.
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  // The context argument ties the signature to this kind of document, so one made by the same key
  // under another context does not verify.
  if (!sig::schnorr_verify(admin_key, message, sig::kRsAllowlistContext, *signature))
    return std::unexpected(err(Kind::SignatureInvalid,
                               fmt::format("RS allowlist {}: admin_signature does not verify under the pinned org admin key",
                                           shown(doc_path))));

  CanonicalRsAllowlist doc;
  auto parsed =
      vesk_json::parse_text(document, [&doc](vesk_json::Reader& r) { return vesk_json::read_record(r, doc, kDocumentSpec); });
  if (!parsed)
    return std::unexpected(err(Kind::MalformedJson, fmt::format("RS allowlist {}: malformed canonical JSON: {}",
                                                                shown(doc_path), parsed.error().message())));

  // A verified signature shows who issued the document, not that it is for this agent. This
  // refuses a genuine list of another org or class placed at this path.
  if (doc.org_id != org_id || doc.agent_class != agent_class)
    return std::unexpected(err(Kind::IdentityMismatch,
                               fmt::format("RS allowlist {}: identity mismatch (expected org={}/class={}, got "
                                           "org={}/class={})",
                                           shown(doc_path), org_id, agent_class, doc.org_id, doc.agent_class)));
  if (doc.status != "active")
    return std::unexpected(err(Kind::StatusNotActive, fmt::format("RS allowlist {}: status is {}, only \"active\" is loadable",
                                                                  shown(doc_path), doc.status)));
  // Counted before check_hand_over, which serialises and copies the entries.
  if (doc.entries.size() > kMaxEntries)
    return std::unexpected(err(Kind::TooManyEntries, fmt::format("RS allowlist {}: {} entries exceeds the {} ceiling",
                                                                 shown(doc_path), doc.entries.size(), kMaxEntries)));
  if (auto carried = check_hand_over(doc_path, doc.entries); !carried) return std::unexpected(std::move(carried.error()));
  // Refused whenever present, also beside a max_age_ms. For 3600 the message gives 3600000 ms.
  if (doc.max_age_secs)
    return std::unexpected(err(
        Kind::MaxAgeSecsField,
        fmt::format("RS allowlist {}: `max_age_secs` is not a field on this artifact — use `max_age_ms`. "
                    "`RsAllowlist.issued_at` is Unix MILLISECONDS (the class manifest next door uses SECONDS, which is "
                    "where this name comes from), so the VALUE must be rescaled too, not just renamed: {} seconds is {} "
                    "ms. Renaming alone would set a deadline 1000x too short. See ADR-0069 D-69-3.",
                    shown(doc_path), *doc.max_age_secs, saturating_times_1000(*doc.max_age_secs))));
  // max_age_ms is not in this list; its large values are handled by the saturating sum below.
  for (const auto& [name, value] : {std::pair<std::string_view, std::uint64_t>{"version", doc.version},
                                    std::pair<std::string_view, std::uint64_t>{"issued_at", doc.issued_at}}) {
    if (value > kMaxRepresentable)
      return std::unexpected(err(Kind::NotRepresentable,
                                 fmt::format("RS allowlist {}: {} is {}, above INT64_MAX ({}) — not representable "
                                             "across this chain",
                                             shown(doc_path), name, value, kMaxRepresentable)));
  }
  if (doc.max_age_ms) {
    if (now_ms < doc.issued_at)
      return std::unexpected(err(Kind::NotYetValid,
                                 fmt::format("RS allowlist {}: not yet valid — issued_at {} is in the future, now is {}. "
                                             "This host's clock is very likely wrong; a near-zero epoch reads as "
                                             "\"before every real artifact\". See ADR-0069 D-69-4.",
                                             shown(doc_path), doc.issued_at, now_ms)));
    const std::uint64_t expiry = saturating_add(doc.issued_at, *doc.max_age_ms);
    // The expiry itself is still valid: issued_at 1000 with max_age_ms 500 gives 1500, so the
    // document loads at 1500 and is refused at 1501.
    if (now_ms > expiry)
      return std::unexpected(err(Kind::Expired, fmt::format("RS allowlist {}: expired — issued_at {} + max_age_ms {} is {}, "
                                                            "now is {}. The signature is still valid; the document is "
                                                            "not.",
                                                            shown(doc_path), doc.issued_at, *doc.max_age_ms, expiry,
                                                            now_ms)));
  }
  return VerifiedRsAllowlist{std::move(doc.org_id), std::move(doc.agent_class), doc.version,
                             doc.issued_at,         std::move(doc.issued_by),   doc.max_age_ms,
                             std::move(doc.admin_signing_kid), std::move(doc.entries)};
}

// Reads both files, verifies them and then applies the floor. A successful call may write the
// floor file, so it changes what later loads on this host accept.
std::expected<VerifiedRsAllowlist, RsAllowlistLoadError> load_signed_rs_allowlist(
    const RsAllowlistArtifact& artifact, const std::optional<AdminKey>& admin_key, std::string_view org_id,
    std::string_view agent_class, std::uint64_t now_ms) {
  const fs::path& doc_path = artifact.allowlist_path;
  const fs::path& sig_path = artifact.signature_path;
  // Tested before the files are opened, so a host without a key gets this reason and not a read or
  // signature error.
  if (!admin_key)
    return std::unexpected(err(Kind::NoAdminKey,
                               fmt::format("RS allowlist {}: no org admin verification key configured "
                                           "(class_manifest_admin_verify_key_hex / "
                                           "BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX) — refusing to trust an "
                                           "unverified allowlist",
                                           shown(doc_path))));

  // Regular files only (links followed), never read past their limit: an
  // oversized file is named by its size and not read at all.
  auto doc = brelk::read_sized_file(doc_path, kMaxDocumentBytes);
  if (!doc) return std::unexpected(read_error(doc_path, brelk::os_error_text(doc.error())));
  if (doc->size > kMaxDocumentBytes) return std::unexpected(too_large(doc_path, doc->size));
  // The limit is the exact signature length: a longer file is reported with its real size, and a
  // shorter one passes on to the length test in verify_rs_allowlist_bytes.
  auto sig = brelk::read_sized_file(sig_path, kSignatureBytes);
  if (!sig) return std::unexpected(read_signature_error(sig_path, brelk::os_error_text(sig.error())));
  if (sig->size > kSignatureBytes) return std::unexpected(signature_length(sig_path, sig->size));
  const std::string& bytes = doc->bytes;
  const std::string& sig_bytes = sig->bytes;
  auto verified = verify_rs_allowlist_bytes(
      artifact, bytes,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sig_bytes.data()), sig_bytes.size()),
      *admin_key, org_id, agent_class, now_ms);
  if (!verified) return verified;
  // Comes last because it can raise the floor. Recording version 9 of a document that then proved
  // expired would shut out a valid version 8.
  if (auto floor = check_floor(doc_path, *verified); !floor) return std::unexpected(std::move(floor.error()));
  return verified;
}

// Signed files win when either is present, and a failure to load them is final. With both absent,
// a recorded floor entry is refused as missing. After that managed decides between no destinations
// and the stopgap; without an artifact it decides alone.
std::expected<RsAllowlistSource, RsAllowlistLoadError> resolve_rs_allowlist(
    const std::optional<RsAllowlistArtifact>& artifact, const std::optional<AdminKey>& admin_key,
    std::string_view org_id, std::string_view agent_class, bool managed, std::uint64_t now_ms) {
  if (artifact) {
    // Either file present means a signed allowlist is meant: a missing or
    // odd partner is refused by the load, never a quiet fall-back.
    if (something_at(artifact->allowlist_path) || something_at(artifact->signature_path)) {
      auto loaded = load_signed_rs_allowlist(*artifact, admin_key, org_id, agent_class, now_ms);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return RsAllowlistSource(Signed{std::move(*loaded)});
    }
    // Both gone: a host that once accepted a signed list does not drop to
    // the unsigned one because the files were deleted.
    const fs::path floor = floor_path_for(artifact->allowlist_path);
    // The same map check_floor writes: an accepted load leaves an entry for its org and class
    // here.
    auto map = read_floor_of(floor);
    if (!map) return std::unexpected(std::move(map.error()));
    if (auto seen = floor_entry(*map, org_id, agent_class))
      return std::unexpected(err(Kind::Missing,
                                 fmt::format("RS allowlist {}: missing, but this host has accepted version {} for "
                                             "org={}/class={} — refusing to fall back to an unsigned allowlist "
                                             "(restore the signed files, or remove that entry from {})",
                                             shown(artifact->allowlist_path), *seen, org_id, agent_class, shown(floor))));
  }
  if (managed) return RsAllowlistSource(ManagedNone{});
  return RsAllowlistSource(Stopgap{});
}

// Errors leave as ConfigRefused with the agent id in the message. No value in a successful result
// stands for the stopgap source, not for a failure.
std::expected<std::optional<std::string>, brelk::Error> resolve_rs_allowlist_env(
    const config::AgentConfig& agent, std::string_view org_id, const std::optional<fs::path>& manifest_dir,
    const std::optional<std::string>& admin_key_hex, const brelk::env::Snapshot& settings) {
  std::optional<RsAllowlistArtifact> artifact;
  // Why this org id and class name no signed allowlist, if they do not.
  std::optional<std::string> unnamed;
  // Without a manifest directory both artifact and unnamed stay empty, and no allowlist or floor
  // file is looked at. With one, exactly one of the two is set.
  if (manifest_dir) {
    unnamed = why_no_artifact(org_id, agent.agent_class);
    if (!unnamed) artifact = RsAllowlistArtifact::derive(*manifest_dir, org_id, agent.agent_class);
  }
  std::optional<AdminKey> admin_key;
  // The key is decoded even when no artifact was derived, so a malformed one is reported
  // regardless of whether files exist.
  if (admin_key_hex) {
    auto key = vesk_class_manifest::decode_admin_key_hex(*admin_key_hex);
    if (!key)
      return std::unexpected(brelk::ConfigRefused(fmt::format(
          "Configuration validation failed: agent {}: class_manifest_admin_verify_key_hex: {}", agent.agent_id,
          key.error().message())));
    admin_key = *key;
  }
  const auto managed = caa_managed_from_env(settings);
  if (!managed)
    return std::unexpected(brelk::ConfigRefused(fmt::format("Configuration validation failed: agent {}: {}",
                                                            agent.agent_id, managed.error().message())));
  // unnamed is set just where manifest_dir has a value, which makes the dereference valid. After
  // the check, artifact is still empty, so the choice below rests on managed.
  if (unnamed) {
    if (auto absent = check_unnamed_files(*manifest_dir, org_id, agent.agent_class, *unnamed); !absent)
      return std::unexpected(brelk::ConfigRefused(fmt::format(
          "Configuration validation failed: agent {}: RS allowlist refused: {}", agent.agent_id, absent.error().message())));
    brelk::log::warn(kGraphTarget,
                     "RS allowlist: this agent's org id and class name no signed allowlist, and no allowlist file lies "
                     "where they point — no signed allowlist for this agent",
                     {field("agent", agent.agent_id), field("org_id", std::string(org_id)),
                      field("agent_class", agent.agent_class), field("reason", *unnamed)});
  }
  auto source = resolve_rs_allowlist(artifact, admin_key, org_id, agent.agent_class, *managed, now_unix_ms());
  if (!source)
    return std::unexpected(brelk::ConfigRefused(fmt::format("Configuration validation failed: agent {}: RS allowlist refused: {}",
                                                            agent.agent_id, source.error().message())));
  // The three branches log and nothing more; the returned string comes from env_value below.
  if (auto* s = std::get_if<Signed>(&*source)) {
    const auto& a = s->allowlist;
    brelk::log::info(kGraphTarget, "ADR-0068: RS allowlist admin_signature re-verified at bind",
                     {field("agent", agent.agent_id), field("org_id", a.org_id), field("agent_class", a.agent_class),
                      field("version", a.version), field("kid", a.admin_signing_kid),
                      field("entries", std::uint64_t{a.entries.size()})});
  } else if (std::holds_alternative<ManagedNone>(*source)) {
    brelk::log::warn(kGraphTarget,
                     "ADR-0068: no signed RS allowlist on a CAA-managed host — no destinations              "
                     "(Assembler stays Idle; the VESK_RS_ALLOWLIST stopgap is NOT consulted)",
                     {field("agent", agent.agent_id), field("org_id", std::string(org_id)),
                      field("agent_class", agent.agent_class)});
  } else {
    brelk::log::warn(kGraphTarget,
                     "ADR-0068: legacy/standalone host (VESK_CAA_ORCHESTRATOR_URL unset) — falling back              "
                     "to the unsigned VESK_RS_ALLOWLIST dev/demo stopgap",
                     {field("agent", agent.agent_id)});
  }
  return env_value(*source);
}

}  // namespace vesk_supervisor::rs_allowlist
