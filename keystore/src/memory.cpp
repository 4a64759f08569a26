/*
 * Holds identity key pairs in a map in memory and hands blob operations on to a separate store.
 * Operations that change the map hold the write lock from the existence check to the change, and
 * lookups hold the read lock while they use the pair they found. Failures travel back as
 * KeyStoreError values in the task's result, and secrets stay inside except for the DH output and
 * stored blobs.
 */
#include "keystore/memory.hpp"

#include "dh.hpp"

namespace vesk_keystore::memory {
namespace {
using Kind = KeyStoreError::Kind;
// The view borrows the vector's bytes, so the vector must outlive it. The length is passed along,
// so zero bytes inside a context are kept.
std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

std::shared_ptr<MemoryKeyStore> MemoryKeyStore::create() {
  return std::shared_ptr<MemoryKeyStore>(new MemoryKeyStore());
}

Task<Point> MemoryKeyStore::generate_ik(std::string key_id) {
  // Generated under the write lock, so of two concurrent calls for one id
  // exactly one succeeds.
  auto guard = co_await keys_lock_.write();
  if (keys_.contains(key_id)) co_return std::unexpected(KeyStoreError::of(Kind::KeyAlreadyExists, key_id));
  Keypair kp = Keypair::generate();
  // Read before the pair is moved into the map, because kp must not be used after that.
  const Point pub = kp.public_point();
  keys_.emplace(std::move(key_id), std::move(kp));
  co_return pub;
}

Task<Point> MemoryKeyStore::import_ik(std::string key_id, brelk::Secret<32> secret) {
  // The scalar is checked before the lock and the existence check, so a bad scalar under a taken
  // id gives InvalidScalar, not KeyAlreadyExists.
  auto kp = Keypair::from_secret_bytes(secret.span());
  // Wiped whether or not the scalar was accepted, and before the wait for the lock, so this copy
  // does not linger while the coroutine is suspended.
  secret.wipe();
  if (!kp) co_return std::unexpected(KeyStoreError::of(Kind::InvalidScalar));
  auto guard = co_await keys_lock_.write();
  if (keys_.contains(key_id)) co_return std::unexpected(KeyStoreError::of(Kind::KeyAlreadyExists, key_id));
  const Point pub = kp->public_point();
  keys_.emplace(std::move(key_id), std::move(*kp));
  co_return pub;
}

Task<Point> MemoryKeyStore::load_ik_public(std::string key_id) {
  auto guard = co_await keys_lock_.read();
  const auto it = keys_.find(key_id);
  if (it == keys_.end()) co_return std::unexpected(KeyStoreError::of(Kind::KeyNotFound, key_id));
  co_return it->second.public_point();
}

Task<brelk::Secret<32>> MemoryKeyStore::dh_with_ik(std::string key_id, Point peer) {
  auto guard = co_await keys_lock_.read();
  const auto it = keys_.find(key_id);
  if (it == keys_.end()) co_return std::unexpected(KeyStoreError::of(Kind::KeyNotFound, key_id));
  // Computed while the read lock is held, so a concurrent delete cannot destroy the secret in use.
  // The identity as peer gives its 32 zero bytes, not an error.
  co_return dh_product(peer, it->second.secret());
}

Task<SchnorrSignature> MemoryKeyStore::sign_with_ik(std::string key_id, std::vector<std::uint8_t> message,
                                                    std::vector<std::uint8_t> context) {
  auto guard = co_await keys_lock_.read();
  const auto it = keys_.find(key_id);
  if (it == keys_.end()) co_return std::unexpected(KeyStoreError::of(Kind::KeyNotFound, key_id));
  co_return vesk_crypto::schnorr_sig::schnorr_sign(it->second, message, as_text(context));
}

Task<bool> MemoryKeyStore::has_key(std::string key_id) {
  auto guard = co_await keys_lock_.read();
  co_return keys_.contains(key_id);
}

Task<void> MemoryKeyStore::delete_ik(std::string key_id) {
  auto guard = co_await keys_lock_.write();
  // The removed key pair wipes its secret as it is destroyed.
  if (keys_.erase(key_id) == 0) co_return std::unexpected(KeyStoreError::of(Kind::KeyNotFound, key_id));
  co_return Result<void>{};
}

// Blobs live in secrets_ and not in keys_, so one id can name a key and a blob at once, and
// deleting either leaves the other.
Task<void> MemoryKeyStore::store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) {
  return secrets_.store(std::move(key_id), purpose, std::move(blob));
}
Task<brelk::SecretBytes> MemoryKeyStore::load_key(std::string key_id, KeyPurpose purpose) {
  return secrets_.load(std::move(key_id), purpose);
}
Task<void> MemoryKeyStore::delete_blob(std::string key_id) { return secrets_.remove(std::move(key_id)); }
Task<std::vector<std::string>> MemoryKeyStore::list_keys(KeyPurpose purpose) { return secrets_.list(purpose); }
Task<std::vector<std::string>> MemoryKeyStore::list_ids_after(std::string after, std::size_t limit) {
  return secrets_.list_ids_after(std::move(after), limit);
}

}  // namespace vesk_keystore::memory
