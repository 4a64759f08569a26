// The key store that keeps everything in process memory: lost when the
// process ends, wiped when the store is dropped.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/async_lock.hpp"
#include "keystore/blob_map.hpp"
#include "keystore/key_store.hpp"

namespace vesk_keystore::memory {

// The two bases each declare delete_key, so the base through which a caller holds the store
// decides what goes: KeyStore leads to delete_ik, SecureKeyStore to delete_blob. Identity keys and
// blobs sit in separate maps, so one id can name both.
class MemoryKeyStore final : public detail::IdentitySide, public detail::BlobSide {
 public:
  // An empty store. Cannot fail.
  static std::shared_ptr<MemoryKeyStore> create();

  Task<Point> generate_ik(std::string key_id) override;
  Task<Point> load_ik_public(std::string key_id) override;
  Task<brelk::Secret<32>> dh_with_ik(std::string key_id, Point peer) override;
  Task<SchnorrSignature> sign_with_ik(std::string key_id, std::vector<std::uint8_t> message,
                                      std::vector<std::uint8_t> context) override;
  Task<Point> import_ik(std::string key_id, brelk::Secret<32> secret) override;
  Task<bool> has_key(std::string key_id) override;
  Task<void> delete_ik(std::string key_id) override;

  Task<void> store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) override;
  Task<brelk::SecretBytes> load_key(std::string key_id, KeyPurpose purpose) override;
  Task<void> delete_blob(std::string key_id) override;
  Task<std::vector<std::string>> list_keys(KeyPurpose purpose) override;
  Task<std::vector<std::string>> list_ids_after(std::string after, std::size_t limit) override;

 private:
  // Private, so outside code gets a store from create(), already under shared ownership.
  MemoryKeyStore() = default;
  brelk::async::RwLock keys_lock_;
  // Default construction draws a hash key for this map alone; the map inside secrets_ draws its
  // own.
  std::unordered_map<std::string, Keypair, KeyedHash> keys_;
  // Brings its own lock, separate from keys_lock_.
  BlobMap secrets_;
};

}  // namespace vesk_keystore::memory
