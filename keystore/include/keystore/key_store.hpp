// The two key-store interfaces. Every operation is awaitable; implementations
// are shared between tasks behind std::shared_ptr.
//
// KeyStore holds identity key pairs whose secret half never leaves the store:
// callers name a key by its id and ask for its public point, a Diffie-Hellman
// product or a signature. SecureKeyStore holds opaque secret blobs, each with
// a purpose byte that must match again on load.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "keystore/error.hpp"

namespace vesk_keystore {

using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using vesk_crypto::schnorr_sig::SchnorrSignature;

template <class T>
using Result = std::expected<T, KeyStoreError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // A new key pair under the id; its public point. KeyAlreadyExists when the
  // id is taken (the stored key is untouched).
  virtual Task<Point> generate_ik(std::string key_id) = 0;
  // The stored key's public point; KeyNotFound when absent.
  virtual Task<Point> load_ik_public(std::string key_id) = 0;
  // The 32-byte encoding of secret·peer, unhashed; no check of the peer.
  virtual Task<brelk::Secret<32>> dh_with_ik(std::string key_id, Point peer) = 0;
  // schnorr_sign(secret, message, context).
  virtual Task<SchnorrSignature> sign_with_ik(std::string key_id, std::vector<std::uint8_t> message,
                                              std::vector<std::uint8_t> context) = 0;
  // Stores the given secret; InvalidScalar for a non-canonical or zero scalar.
  virtual Task<Point> import_ik(std::string key_id, brelk::Secret<32> secret) = 0;
  virtual Task<bool> has_key(std::string key_id) = 0;
  // Removes the identity key; KeyNotFound when absent.
  virtual Task<void> delete_key(std::string key_id) = 0;
};

class SecureKeyStore {
 public:
  virtual ~SecureKeyStore() = default;
  // Stores the blob (replacing any entry of that id whatever its purpose).
  virtual Task<void> store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) = 0;
  // A copy of the blob; NotFound when absent, PurposeMismatch when stored
  // under another purpose (the entry stays).
  virtual Task<brelk::SecretBytes> load_key(std::string key_id, KeyPurpose purpose) = 0;
  // Removes the blob; NotFound when absent.
  virtual Task<void> delete_key(std::string key_id) = 0;
  // The ids of every blob stored under `purpose` (in no particular order):
  // exactly those load_key can open with that purpose. What a revocation
  // must find of an agent when it does not know every id it was stored
  // under.
  virtual Task<std::vector<std::string>> list_keys(KeyPurpose purpose) = 0;
  // One page of the ids of every stored blob, whatever its purpose, in
  // ascending byte order: the first `limit` ids greater than `after` (""
  // starts at the beginning). Found by their names alone, nothing opened
  // or read, and a page holds at most `limit` ids however many are stored:
  // a caller that deletes as it goes, the last id of each page the next
  // page's `after`, sweeps a store of any size in bounded memory.
  virtual Task<std::vector<std::string>> list_ids_after(std::string after, std::size_t limit) = 0;
};

namespace detail {
// Both interfaces name an operation delete_key with the same signature; a
// store implementing both routes each to its own function through these.
class IdentitySide : public KeyStore {
 public:
  Task<void> delete_key(std::string key_id) final { return delete_ik(std::move(key_id)); }
  virtual Task<void> delete_ik(std::string key_id) = 0;
};
class BlobSide : public SecureKeyStore {
 public:
  Task<void> delete_key(std::string key_id) final { return delete_blob(std::move(key_id)); }
  virtual Task<void> delete_blob(std::string key_id) = 0;
};
}  // namespace detail

}  // namespace vesk_keystore
