// Bundle error texts, the manifest's two forms and the entity files' strict
// reading.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "policy_caa/bundle.hpp"

namespace vesk_policy_caa::bundle {

// The meaning of text depends on the kind: a directory path, a file name, or the detail of a parse
// or system error. The size field is used by SignatureWrongSize and FileTooLarge, expected and
// actual by HashMismatch alone.
std::string BundleError::message() const {
  switch (kind) {
    case Kind::PathNotFound: return "bundle path not found: " + text;
    case Kind::PathNotADirectory: return "bundle path is not a directory: " + text;
    case Kind::ManifestMissing: return "manifest.json missing in " + text;
    case Kind::ManifestParseError: return "manifest.json parse error: " + text;
    case Kind::SignatureMissing: return "manifest.sig missing in " + text;
    case Kind::SignatureInvalid: return "manifest signature invalid";
    case Kind::SignatureWrongSize: return fmt::format("signature file wrong size: expected 64 bytes, got {}", size);
    case Kind::FileMissing: return "file missing from bundle: " + text;
    case Kind::HashMismatch: return fmt::format("hash mismatch for {}: expected {}, got {}", text, expected, actual);
    case Kind::UnlistedFile: return "unlisted .cedar file in bundle: " + text;
    case Kind::Io: return "IO error: " + text;
    case Kind::AgentClassesMalformed: return "agent_classes.json malformed: " + text;
    case Kind::PrincipalsMalformed: return "principals.json malformed: " + text;
    case Kind::FileTooLarge:
      return fmt::format("file too large in bundle: {} is {} bytes, over the {}-byte limit", text, size, kMaxFileBytes);
  }
  // Reached only if kind holds a value outside the cases above; it keeps the function from ending
  // without a return value.
  return "bundle error";
}

// The digest covers the raw bytes with no newline or encoding change, and comes out as 64
// lower-case hex digits. The writer stores this form and the loader compares against it as a
// string, so both must use this one function.
std::string sha256_hex(std::string_view bytes) {
  return brelk::codec::hex_encode(brelk::sha256(bytes));
}

// For messages and logs only: bytes that are not UTF-8 are replaced, so the result may no longer
// name the same file. Open files through the path itself.
std::string display(const std::filesystem::path& p) { return brelk::utf8_lossy(p.native()); }

// The returned text is what gets written, signed and later verified byte for byte, so a change in
// layout or member order changes the signature and the manifest's own hash. Entries are rendered
// in the order given; write_bundle sorts them beforehand.
std::string render_manifest(const Manifest& manifest) {
  vesk_json::Value files = vesk_json::Value::array();
  for (const auto& e : manifest.files) {
    vesk_json::Value entry = vesk_json::Value::object();
    entry["filename"] = e.filename;
    entry["sha256_hex"] = e.sha256_hex;
    files.push_back(std::move(entry));
  }
  vesk_json::Value doc = vesk_json::Value::object();
  doc["version"] = manifest.version;
  doc["created_at"] = manifest.created_at;
  doc["files"] = std::move(files);
  // Names and digests are UTF-8 and there are no floats: the writer cannot fail.
  return vesk_json::write_pretty(doc).value_or(std::string());
}

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;

const Field kEntryFields[] = {
    {"filename", {}, Presence::Required, vesk_json::member<&ManifestEntry::filename>},
    {"sha256_hex", {}, Presence::Required, vesk_json::member<&ManifestEntry::sha256_hex>},
};
constexpr RecordSpec kEntrySpec{"struct ManifestEntry", kEntryFields};

// Clearing first makes the array replace whatever the manifest held. Each entry starts empty, so
// nothing carries over from the one before.
bool read_entries(Reader& r, Manifest& m) {
  m.files.clear();
  return r.read_array("a sequence", [&m](Reader& rr) {
    ManifestEntry e;
    if (!vesk_json::read_record(rr, e, kEntrySpec)) return false;
    m.files.push_back(std::move(e));
    return true;
  });
}

const Field kManifestFields[] = {
    {"version", {}, Presence::Required, vesk_json::member<&Manifest::version>},
    {"created_at", {}, Presence::Required, vesk_json::member<&Manifest::created_at>},
    {"files", {}, Presence::Required, vesk_json::custom<&read_entries>},
};
constexpr RecordSpec kManifestSpec{"struct Manifest", kManifestFields};

// A name the loader may join to the bundle directory: one component, so no
// entry can name a file outside the bundle ("../x", "/etc/x").
bool plain_file_name(std::string_view name) {
  // "." and ".." name directories and '/' would add a component. A NUL would end the name early
  // when it is passed to the system as a C string, so "a.cedar\0x" would open "a.cedar" while
  // errors and the manifest show another name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool read_entity(Reader& r, vesk_cedar::AgentClassEntity& e);

// Unlike the operator's export, which may leave settings to their defaults, the entity file must
// spell each one out; only max_calls may be absent, which means the class has no such value.
const Field kEntityFields[] = {
    {"trust_level", {}, Presence::Required, vesk_json::member<&vesk_cedar::AgentClassEntity::trust_level>},
    {"scope_ceiling_json", {}, Presence::Required, vesk_json::member<&vesk_cedar::AgentClassEntity::scope_ceiling_json>},
    {"require_ciba", {}, Presence::Required, vesk_json::member<&vesk_cedar::AgentClassEntity::require_ciba>},
    {"ciba_actions", {}, Presence::Required, vesk_json::member<&vesk_cedar::AgentClassEntity::ciba_actions>},
    {"max_calls", {}, Presence::Optional, vesk_json::member<&vesk_cedar::AgentClassEntity::max_calls>},
    {"purpose_required", {}, Presence::Required, vesk_json::member<&vesk_cedar::AgentClassEntity::purpose_required>},
};
constexpr RecordSpec kEntitySpec{"struct AgentClassEntity", kEntityFields};

bool read_entity(Reader& r, vesk_cedar::AgentClassEntity& e) { return vesk_json::read_record(r, e, kEntitySpec); }

// An object of name -> value; a name given twice keeps its last value.
template <class T, class ReadOne>
bool read_last_wins_map(Reader& r, std::unordered_map<std::string, T>& out, ReadOne read_one) {
  // Peeking leaves the wrong token in place, so the error refers to it. An array is refused here
  // even though records elsewhere may be given as one.
  if (r.peek().kind != vesk_json::TokenKind::BeginObject) return r.invalid_type("a map");
  r.take();
  for (;;) {
    // This token is a member name, the closing brace or an error. An empty object therefore ends
    // on the first pass with out untouched.
    vesk_json::Token k = r.take();
    if (r.failed()) return false;
    if (k.kind == vesk_json::TokenKind::EndObject) return true;
    // An error token carries its description in text, which becomes the failure message at that
    // token's position.
    if (k.kind == vesk_json::TokenKind::Error) return r.fail_at(k, k.text);
    // A fresh value each time means a repeated name replaces the earlier entry whole and does not
    // merge with it: {"a":{"x":1},"a":{"y":2}} leaves a with y alone.
    T v{};
    if (!read_one(r, v)) return false;
    out.insert_or_assign(std::move(k.text), std::move(v));
  }
}

}  // namespace

// File names are checked here, so a Manifest returned from this function holds only names that can
// be joined to the directory. One bad name refuses the whole manifest as a parse error.
// load_signed_bundle calls this before it checks the signature, but opens the listed files only
// after that check.
std::expected<Manifest, BundleError> parse_manifest(std::string_view text) {
  Manifest m;
  auto done = vesk_json::parse_text(text, [&m](Reader& r) { return vesk_json::read_record(r, m, kManifestSpec); });
  if (!done) return std::unexpected(BundleError(BundleError::Kind::ManifestParseError, done.error().message()));
  for (const auto& e : m.files) {
    if (!plain_file_name(e.filename)) {
      return std::unexpected(BundleError(BundleError::Kind::ManifestParseError,
                                         fmt::format("filename {} is not a plain file name", brelk::quoted(e.filename))));
    }
  }
  return m;
}

// The error carries just the reader's message; load_agent_classes adds the AgentClassesMalformed
// kind. On failure the entries read so far are dropped.
std::expected<std::unordered_map<std::string, vesk_cedar::AgentClassEntity>, brelk::Error> parse_agent_classes(
    std::string_view text) {
  std::unordered_map<std::string, vesk_cedar::AgentClassEntity> out;
  auto done = vesk_json::parse_text(text, [&out](Reader& r) { return read_last_wins_map(r, out, read_entity); });
  if (!done) return std::unexpected(brelk::Error(done.error().message()));
  return out;
}

// Attribute values are read as they come, with the JSON reader's nesting
// bound (128 levels) applied while reading, so no value nested without bound
// reaches the store, whose copies recurse per level. Whether the engine can
// use a value (it reads 64 levels) is decided at evaluation.
std::expected<std::unordered_map<std::string, vesk_cedar::PrincipalRecord>, brelk::Error> parse_principals(
    std::string_view text) {
  // Two levels of maps: the principal's id leads to its attributes. At both levels a repeated name
  // is accepted and the last value is kept.
  std::unordered_map<std::string, vesk_cedar::PrincipalRecord> out;
  auto done = vesk_json::parse_text(text, [&out](Reader& r) {
    return read_last_wins_map(r, out, [](Reader& rr, vesk_cedar::PrincipalRecord& rec) {
      return vesk_json::read_map(rr, rec, /*no_duplicates=*/false);
    });
  });
  if (!done) return std::unexpected(brelk::Error(done.error().message()));
  return out;
}

}  // namespace vesk_policy_caa::bundle
