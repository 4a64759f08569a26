// The purpose-tagged blob map that both stores keep in memory, behind its own
// async reader-writer lock.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async_lock.hpp"
#include "keystore/key_store.hpp"

namespace vesk_keystore {

// SipHash of the id under a random key drawn per map, so ids chosen by an
// outsider cannot be made to collide.
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(std::string_view id) const noexcept;

 private:
  std::array<unsigned char, 16> key_;
};

class BlobMap {
 public:
  Task<void> store(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob);
  Task<brelk::SecretBytes> load(std::string key_id, KeyPurpose purpose);
  Task<void> remove(std::string key_id);
  Task<std::vector<std::string>> list(KeyPurpose purpose);
  Task<std::vector<std::string>> list_ids_after(std::string after, std::size_t limit);

 private:
  brelk::async::RwLock lock_;
  std::unordered_map<std::string, std::pair<KeyPurpose, brelk::SecretBytes>, KeyedHash> map_;
};

}  // namespace vesk_keystore
