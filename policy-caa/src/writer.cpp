/*
 * Writes a bundle directory: the payload files, then a manifest listing their hashes, then, if a
 * key is given, a signature over the manifest text. All sizes are checked before the first write.
 * A later I/O error stops the work and leaves the files already written in place, so the directory
 * must exist and cleaning up is left to the caller.
 */
#include <algorithm>

#include "common/os_error.hpp"
#include "crypto/schnorr_sig.hpp"
#include "files.hpp"
#include "policy_caa/bundle.hpp"

namespace vesk_policy_caa::bundle {

namespace {
BundleError io(const std::error_code& ec) { return BundleError(BundleError::Kind::Io, brelk::os_error_text(ec)); }
}  // namespace

std::expected<void, BundleError> write_bundle(const std::filesystem::path& dir, const std::vector<BundleFile>& files,
                                              std::uint64_t created_at,
                                              const qk_crypto_signcrypt::scalar::Scalar* signing_key) {
  // Nothing the loader would refuse is written, not even in part.
  for (const auto& [name, content] : files) {
    if (content.size() > kMaxFileBytes) return std::unexpected(BundleError::file_too_large(name, content.size()));
  }
  Manifest manifest{1, created_at, {}};
  for (const auto& [name, content] : files) {
    if (auto w = files::write_all(dir / name, content); !w) return std::unexpected(io(w.error()));
    manifest.files.push_back(ManifestEntry{name, sha256_hex(content)});
  }
  // Sorted by the bytes of the name, so the manifest text does not depend on the order of files.
  std::stable_sort(manifest.files.begin(), manifest.files.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.filename < b.filename; });
  const std::string text = render_manifest(manifest);
  // Comes after the payload, so an interrupted build has no manifest and does not load.
  if (auto w = files::write_all(dir / "manifest.json", text); !w) return std::unexpected(io(w.error()));
  if (signing_key != nullptr) {
    // Signed over the bytes just written, never a re-serialisation.
    const auto sig = vesk_crypto::schnorr_sig::schnorr_sign(
        *signing_key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kSignatureContext);
    const auto raw = sig.to_bytes();
    if (auto w = files::write_all(dir / "manifest.sig", std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        !w) {
      return std::unexpected(io(w.error()));
    }
  }
  return {};
}

}  // namespace vesk_policy_caa::bundle
