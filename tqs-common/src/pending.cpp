/*
 * Builds approval cache entries with a bounded lifetime, draws random ids, creates the shared
 * tables and hashes text and approval keys. A RandomKeyedHash takes its two key words from the OS
 * random source when constructed, so hashes agree only between a hasher and its copies and must
 * not be stored or compared across processes.
 */
#include "tqs_common/pending.hpp"

#include <limits>

#include "common/codec.hpp"
#include "common/endian.hpp"
#include "crypto_signcrypt/random.hpp"
#include "tqs_common/siphash.hpp"

namespace vesk_tqs_common::partial_token {

ApprovalCacheEntry ApprovalCacheEntry::from_approval(const std::array<std::uint8_t, 32>& approved_digest,
                                                     std::uint64_t approved_at, std::uint64_t expires_at) noexcept {
  // The test comes before the addition because an unsigned sum past the maximum would wrap to a
  // small time and end the entry at once. The entry then lives until the earlier of this cap and
  // expires_at.
  const std::uint64_t cap = approved_at > std::numeric_limits<std::uint64_t>::max() - kCachedApprovalSecs
                                ? std::numeric_limits<std::uint64_t>::max()
                                : approved_at + kCachedApprovalSecs;
  return ApprovalCacheEntry{approved_digest, approved_at, std::min(cap, expires_at), 1};
}

// Just these spellings switch on: "True", "on" and an unset value all read as off.
bool switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  return *value == "1" || *value == "true" || *value == "TRUE" || *value == "yes" || *value == "YES";
}

std::string new_pending_id() {
  std::array<std::uint8_t, 16> raw{};
  qk_crypto_signcrypt::random::os_random().fill(raw);
  return brelk::codec::hex_encode(raw);
}

RandomKeyedHash::RandomKeyedHash() {
  std::array<std::uint8_t, 16> key{};
  qk_crypto_signcrypt::random::os_random().fill(key);
  k0_ = brelk::endian::load_be<std::uint64_t>(std::span<const std::uint8_t, 8>(key.data(), 8));
  k1_ = brelk::endian::load_be<std::uint64_t>(std::span<const std::uint8_t, 8>(key.data() + 8, 8));
}

std::size_t RandomKeyedHash::operator()(std::string_view key) const noexcept {
  return static_cast<std::size_t>(siphash::siphash(2, 4, k0_, k1_,
      {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
}

std::size_t RandomKeyedHash::operator()(const vesk_trust::CibaApprovalKey& key) const {
  // Every member with its length (or a presence byte), so that no two keys
  // share a framing.
  std::string framed;
  // Lengths go in as eight fixed bytes. Without them tool "ab" with action "c" would frame the
  // same as tool "a" with action "bc".
  auto put_u64 = [&](std::uint64_t v) {
    const auto b = brelk::endian::be_bytes(v);
    framed.append(reinterpret_cast<const char*>(b.data()), b.size());
  };
  auto put_text = [&](std::string_view s) {
    put_u64(s.size());
    framed.append(s);
  };
  auto put_opt = [&](const std::optional<std::string>& s) {
    // A missing value is one 0 byte and an empty one is a 1 byte plus a zero length, so the two
    // stay distinct.
    framed.push_back(s ? '\1' : '\0');
    if (s) put_text(*s);
  };
  put_u64(key.session_id);
  put_text(key.agent_instance_id);
  put_text(key.tool);
  put_text(key.action);
  put_text(key.resource);
  framed.append(reinterpret_cast<const char*>(key.constraints_hash.data()), key.constraints_hash.size());
  put_opt(key.purpose);
  put_opt(key.org_id);
  put_opt(key.txn_id);
  put_opt(key.intent_hash);
  return (*this)(std::string_view(framed));
}

PendingEntries new_pending_entries() {
  auto table = std::make_shared<SharedTable<PendingMap>>();
  // Makes room up front for a table filled to its limit; the limit itself is not enforced here.
  table->map.reserve(kPendingTableLimit);
  return table;
}

ApprovalCache new_approval_cache() { return std::make_shared<SharedTable<ApprovalCacheMap>>(); }

}  // namespace vesk_tqs_common::partial_token
