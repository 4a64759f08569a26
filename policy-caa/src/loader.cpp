#include <sys/stat.h>

#include <algorithm>

#include "common/file_read.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "crypto/schnorr_sig.hpp"
#include "policy_caa/bundle.hpp"

namespace vesk_policy_caa::bundle {
namespace {

namespace fs = std::filesystem;
using Kind = BundleError::Kind;

std::unexpected<BundleError> fail(Kind kind, std::string text = {}) {
  return std::unexpected(BundleError(kind, std::move(text)));
}

// One file of the bundle, whole, within the cap the builder keeps to: a
// longer file is FileTooLarge naming it (not read past the cap), any other
// failure `unreadable`.
std::expected<std::string, BundleError> read_file(const fs::path& dir, const std::string& name,
                                                  BundleError unreadable) {
  auto read = brelk::read_sized_file(dir / name, kMaxFileBytes);
  if (!read) return std::unexpected(std::move(unreadable));
  if (read->size > kMaxFileBytes) return std::unexpected(BundleError::file_too_large(name, read->size));
  return std::move(read->bytes);
}

// A listed file as UTF-8 text; FileMissing when it cannot be read or is not
// UTF-8.
std::expected<std::string, BundleError> read_text(const fs::path& dir, const std::string& name,
                                                  BundleError unreadable) {
  auto text = read_file(dir, name, unreadable);
  if (text && !brelk::is_valid_utf8(*text)) return std::unexpected(std::move(unreadable));
  return text;
}

std::expected<std::string, BundleError> read_manifest_bytes(const fs::path& dir) {
  return read_file(dir, "manifest.json", BundleError(Kind::ManifestMissing, display(dir)));
}

// The text of one listed JSON file, read and hashed again: a file changed
// after verify_and_collect hashed it is refused, not parsed.
std::expected<std::optional<std::string>, BundleError> reread_listed(const fs::path& dir,
                                                                     const std::vector<ManifestEntry>& files,
                                                                     std::string_view name, Kind malformed) {
  const ManifestEntry* entry = nullptr;
  for (const auto& e : files) {
    if (e.filename == name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return std::optional<std::string>();
  auto text = read_text(dir, std::string(name), BundleError(malformed, "file not readable"));
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string actual = sha256_hex(*text);
  if (actual != entry->sha256_hex) {
    return std::unexpected(BundleError::hash_mismatch(std::string(name), entry->sha256_hex, actual));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<PolicyBundle, BundleError> collect(const fs::path& dir, Manifest manifest) {
  auto policy = verify_and_collect(dir, manifest.files);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto classes = load_agent_classes(dir, manifest.files);
  if (!classes) return std::unexpected(std::move(classes.error()));
  auto principals = load_principals(dir, manifest.files);
  if (!principals) return std::unexpected(std::move(principals.error()));
  return PolicyBundle{std::move(manifest), std::move(*policy), std::move(*classes), std::move(*principals)};
}

}  // namespace

std::expected<void, BundleError> check_directory(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Kind::PathNotFound, display(dir));
  if (!S_ISDIR(st.st_mode)) return fail(Kind::PathNotADirectory, display(dir));
  return {};
}

std::expected<std::string, BundleError> verify_and_collect(const fs::path& dir,
                                                           const std::vector<ManifestEntry>& files) {
  std::string policy;
  std::vector<std::string_view> listed;
  for (const auto& e : files) {
    listed.push_back(e.filename);
    auto text = read_text(dir, e.filename, BundleError(Kind::FileMissing, e.filename));
    if (!text) return std::unexpected(std::move(text.error()));
    // Byte-for-byte against the lower-case digest: an upper-case digest in
    // the manifest never matches, so the signed text has one spelling.
    const std::string actual = sha256_hex(*text);
    if (actual != e.sha256_hex) return std::unexpected(BundleError::hash_mismatch(e.filename, e.sha256_hex, actual));
    if (e.filename.ends_with(".cedar")) {
      policy += "// --- " + e.filename + " ---\n";
      policy += *text;
      policy += '\n';
    }
  }
  // A .cedar file nobody signed for would otherwise be easy to mistake for
  // part of the policy; refuse the bundle rather than ignore it.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Kind::Io, brelk::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = brelk::utf8_lossy(it->path().filename().native());
    if (name.ends_with(".cedar") && std::find(listed.begin(), listed.end(), name) == listed.end()) {
      return fail(Kind::UnlistedFile, name);
    }
  }
  if (ec) return fail(Kind::Io, brelk::os_error_text(ec));
  return policy;
}

std::expected<std::unordered_map<std::string, vesk_cedar::AgentClassEntity>, BundleError> load_agent_classes(
    const fs::path& dir, const std::vector<ManifestEntry>& files) {
  auto text = reread_listed(dir, files, "agent_classes.json", Kind::AgentClassesMalformed);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unordered_map<std::string, vesk_cedar::AgentClassEntity>{};
  auto parsed = parse_agent_classes(**text);
  if (!parsed) return fail(Kind::AgentClassesMalformed, parsed.error().message());
  return std::move(*parsed);
}

std::expected<std::unordered_map<std::string, vesk_cedar::PrincipalRecord>, BundleError> load_principals(
    const fs::path& dir, const std::vector<ManifestEntry>& files) {
  auto text = reread_listed(dir, files, "principals.json", Kind::PrincipalsMalformed);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unordered_map<std::string, vesk_cedar::PrincipalRecord>{};
  auto parsed = parse_principals(**text);
  if (!parsed) return fail(Kind::PrincipalsMalformed, parsed.error().message());
  return std::move(*parsed);
}

std::expected<PolicyBundle, BundleError> load_signed_bundle(const fs::path& dir,
                                                            const qk_crypto_signcrypt::ristretto::Point& verify_key) {
  if (auto ok = check_directory(dir); !ok) return std::unexpected(std::move(ok.error()));
  auto bytes = read_manifest_bytes(dir);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  auto sig_file = brelk::read_sized_file(dir / "manifest.sig", 64);
  if (!sig_file) return fail(Kind::SignatureMissing, display(dir));
  if (sig_file->size != 64) {
    BundleError e(Kind::SignatureWrongSize);
    e.size = sig_file->size;
    return std::unexpected(std::move(e));
  }
  const std::string* sig_bytes = &sig_file->bytes;
  namespace sig = vesk_crypto::schnorr_sig;
  auto signature = sig::SchnorrSignature::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(sig_bytes->data()), sig_bytes->size()));
  if (!signature) return fail(Kind::SignatureInvalid);  // s not canonical
  // Under the identity as verify key (the public point of the zero scalar)
  // R = s·B verifies for anyone: refuse it outright.
  if (verify_key.is_identity()) return fail(Kind::SignatureInvalid);
  // The exact bytes read are what was signed: white space and member order
  // are covered, nothing is re-serialised.
  if (!sig::schnorr_verify(verify_key, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                           kSignatureContext, *signature)) {
    return fail(Kind::SignatureInvalid);
  }
  return collect(dir, std::move(*manifest));
}

std::expected<PolicyBundle, BundleError> load_unsigned_bundle(const fs::path& dir) {
  brelk::log::warn("vesk_policy_caa::bundle", "loading UNSIGNED policy bundle \u2014 dev mode only, not for production",
                   {brelk::log::field("path", display(dir))});
  if (auto ok = check_directory(dir); !ok) return std::unexpected(std::move(ok.error()));
  auto bytes = read_manifest_bytes(dir);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return collect(dir, std::move(*manifest));
}

}  // namespace vesk_policy_caa::bundle
