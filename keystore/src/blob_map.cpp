/*
 * Implements the in-memory blob map and its keyed hash. Changes take the write lock and lookups
 * the read lock, and each guard lives until its coroutine ends, so readers never see a half-made
 * change. Absence and a wrong purpose come back as error values.
 */
#include "keystore/blob_map.hpp"

#include <sodium.h>

#include "crypto_signcrypt/random.hpp"
#include "id_page.hpp"

namespace vesk_keystore {

KeyedHash::KeyedHash() {
  qk_crypto_signcrypt::random::sodium_ready();
  randombytes_buf(key_.data(), key_.size());
}

std::size_t KeyedHash::operator()(std::string_view id) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(id.data()), id.size(), key_.data());
  std::size_t h = 0;
  // Packs the hash bytes with the first one highest: 01 02 03 04 05 06 07 08 becomes
  // 0x0102030405060708 where size_t has eight bytes.
  for (std::size_t i = 0; i < sizeof(h) && i < sizeof(out); ++i) h = (h << 8) | out[i];
  return h;
}

Task<void> BlobMap::store(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) {
  auto guard = co_await lock_.write();
  // The replaced blob is wiped by its own destructor.
  map_.insert_or_assign(std::move(key_id), std::pair{purpose, std::move(blob)});
  co_return Result<void>{};
}

Task<brelk::SecretBytes> BlobMap::load(std::string key_id, KeyPurpose purpose) {
  auto guard = co_await lock_.read();
  const auto it = map_.find(key_id);
  // Absence is tested first because the purpose check below dereferences the iterator.
  if (it == map_.end()) co_return std::unexpected(KeyStoreError::of(KeyStoreError::Kind::NotFound));
  if (it->second.first != purpose)
    co_return std::unexpected(KeyStoreError::of(KeyStoreError::Kind::PurposeMismatch));
  // The store keeps its own; the caller gets a second owner.
  co_return it->second.second.clone();
}

Task<void> BlobMap::remove(std::string key_id) {
  auto guard = co_await lock_.write();
  if (map_.erase(key_id) == 0) co_return std::unexpected(KeyStoreError::of(KeyStoreError::Kind::NotFound));
  co_return Result<void>{};
}

Task<std::vector<std::string>> BlobMap::list(KeyPurpose purpose) {
  auto guard = co_await lock_.read();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : map_)
    if (entry.first == purpose) ids.push_back(id);
  co_return ids;
}

Task<std::vector<std::string>> BlobMap::list_ids_after(std::string after, std::size_t limit) {
  auto guard = co_await lock_.read();
  detail::IdPage page(after, limit);
  // The map has no order, so every id must be offered; stopping after limit ids could miss smaller
  // ones.
  for (const auto& entry : map_) page.offer(entry.first);
  co_return std::move(page).take();
}

}  // namespace vesk_keystore
