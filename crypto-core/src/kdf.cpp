#include "crypto_core/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace qk_crypto_core::kdf {
namespace {

// Fetched once; EVP_KDF objects are shareable between threads.
EVP_KDF* hkdf() noexcept {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

struct CtxFree {
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// OpenSSL wants a non-null pointer for an octet parameter even when empty.
void* octets(Bytes b) noexcept {
  static std::uint8_t empty = 0;
  return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
}

}  // namespace

std::expected<void, KdfError> derive_into(std::optional<Bytes> salt, Bytes ikm, Bytes info,
                                          std::span<std::uint8_t> out) noexcept {
  if (out.size() > kMaxOutput) {
    brelk::secure_wipe(out.data(), out.size());
    return std::unexpected(KdfError{});
  }
  if (out.empty()) return {};
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  Bytes s = salt ? *salt : Bytes(kZeroSalt);

  EVP_KDF* kdf = hkdf();
  if (kdf == nullptr) return std::unexpected(KdfError{});
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return std::unexpected(KdfError{});

  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(s), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    brelk::secure_wipe(out.data(), out.size());
    return std::unexpected(KdfError{});
  }
  return {};
}

std::expected<brelk::SecretBytes, KdfError> derive(std::optional<Bytes> salt, Bytes ikm, Bytes info,
                                                   std::size_t length) {
  if (length > kMaxOutput) return std::unexpected(KdfError{});
  brelk::SecretBytes out(length);
  if (auto r = derive_into(salt, ikm, info, out.span()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<brelk::Secret<32>, KdfError> derive_key(std::optional<Bytes> salt, Bytes ikm, Bytes info) noexcept {
  brelk::Secret<32> key;
  if (auto r = derive_into(salt, ikm, info, key.span()); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace qk_crypto_core::kdf
