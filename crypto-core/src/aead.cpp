/*
 * Seals and opens AES-256-GCM messages through OpenSSL. init prepares a context for one direction,
 * feed_aad and feed pass the data through it in int-sized pieces, and the detached functions
 * finish the run and read or check the tag. That order matters, since GCM takes the associated
 * data before the text. encrypt and decrypt add only the layout with the tag behind the
 * ciphertext. Callers must supply a fresh nonce for each message under a key, as nothing here
 * tracks reuse.
 */
#include "crypto_core/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace qk_crypto_core::aead {
namespace {

// Fetched on first use and kept for the life of the process, which spares a provider lookup per
// message. A failed fetch is kept too: the pointer stays null and later calls to init fail.
EVP_CIPHER* gcm() noexcept {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Freeing the context also cleanses the key schedule it holds.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP lengths are ints; longer inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Returns null on failure, which callers must check. No IV length is set because 12 bytes, the
// fixed Nonce size, is the GCM default in OpenSSL.
Ctx init(bool encrypting, Key key, Nonce nonce) noexcept {
  EVP_CIPHER* cipher = gcm();
  if (cipher == nullptr) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int ok = encrypting ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr)
                      : EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

// A null output buffer tells EVP that the bytes are associated data. Empty aad skips the loop.
bool feed_aad(EVP_CIPHER_CTX* ctx, Bytes aad) noexcept {
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, aad.size() - off));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &outl, aad.data() + off, n) != 1) return false;
  }
  return true;
}

// GCM yields as many bytes as it takes, so output can use the input's offset and a different outl
// is an error. An input of 2.5 * 2^30 bytes takes three calls: two full chunks and a half.
bool feed(EVP_CIPHER_CTX* ctx, Bytes in, std::uint8_t* out) noexcept {
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + off, &outl, in.data() + off, n) != 1 || outl != n) return false;
  }
  return true;
}

}  // namespace

std::expected<void, AeadError> seal_detached(Key key, Nonce nonce, Bytes plaintext, Bytes aad,
                                             std::span<std::uint8_t> ciphertext_out,
                                             std::span<std::uint8_t, kTagLen> tag_out) noexcept {
  // A size mismatch returns before the output spans are touched, so they are not wiped.
  if (ciphertext_out.size() != plaintext.size()) return std::unexpected(AeadError{});
  Ctx ctx = init(true, key, nonce);
  int outl = 0;
  // Short-circuiting keeps the order: the tag can be read only after the final call, which writes
  // no bytes in GCM and so gets a null output.
  if (!ctx || !feed_aad(ctx.get(), aad) || !feed(ctx.get(), plaintext, ciphertext_out.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag_out.data()) != 1) {
    brelk::secure_wipe(ciphertext_out.data(), ciphertext_out.size());
    brelk::secure_wipe(tag_out.data(), tag_out.size());
    return std::unexpected(AeadError{});
  }
  return {};
}

std::expected<void, AeadError> open_detached(Key key, Nonce nonce, Bytes ciphertext,
                                             std::span<const std::uint8_t, kTagLen> tag, Bytes aad,
                                             std::span<std::uint8_t> plaintext_out) noexcept {
  if (plaintext_out.size() != ciphertext.size()) return std::unexpected(AeadError{});
  Ctx ctx = init(false, key, nonce);
  int outl = 0;
  // The tag is checked by DecryptFinal, after the whole input went through;
  // only then is the plaintext in plaintext_out usable.
  if (!ctx || !feed_aad(ctx.get(), aad) || !feed(ctx.get(), ciphertext, plaintext_out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<std::uint8_t*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &outl) != 1) {
    // feed may already have written decrypted bytes here before the tag was found wrong.
    brelk::secure_wipe(plaintext_out.data(), plaintext_out.size());
    return std::unexpected(AeadError{});
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, AeadError> encrypt(Key key, Nonce nonce, Bytes plaintext, Bytes aad) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
  auto ct = std::span<std::uint8_t>(out).first(plaintext.size());
  auto tag = std::span<std::uint8_t>(out).subspan(plaintext.size()).first<kTagLen>();
  if (auto r = seal_detached(key, nonce, plaintext, aad, ct, tag); !r) return std::unexpected(r.error());
  return out;
}

std::expected<brelk::SecretBytes, AeadError> decrypt(Key key, Nonce nonce, Bytes ciphertext_and_tag, Bytes aad) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is allowed and can open to an
  // empty plaintext.
  if (ciphertext_and_tag.size() < kTagLen) return std::unexpected(AeadError{});
  std::size_t n = ciphertext_and_tag.size() - kTagLen;
  brelk::SecretBytes out(n);
  auto tag = ciphertext_and_tag.subspan(n).first<kTagLen>();
  if (auto r = open_detached(key, nonce, ciphertext_and_tag.first(n), tag, aad, out.span()); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace qk_crypto_core::aead
