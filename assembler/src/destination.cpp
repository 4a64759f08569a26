/*
 * Finds the allowlist entry that owns a URL and derives that entry's audience hash and OAuth
 * destination. Both sides are compared in canonical form: update prepares the endpoints once, and
 * matched_entry canonicalizes the URL at each lookup. The other lookups go through matched_entry,
 * so they agree on the owner.
 */
#include "assembler/destination.hpp"

#include "common/codec.hpp"
#include "common/sha256.hpp"
#include "url/url.hpp"

namespace vesk_assembler {

namespace {

std::string canonical_of(std::string_view text) {
  auto parsed = vesk_url::parse(text);
  return parsed ? vesk_url::canonicalize(*parsed) : std::string();
}

}  // namespace

// The endpoint list refers to entries by index, so both are rebuilt together. A pointer from
// matched_entry must not be used after this call.
void DestinationPolicy::update(std::vector<RsAllowlistEntry> entries) {
  entries_ = std::move(entries);
  endpoints_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    for (const auto& endpoint : entries_[i].endpoint_urls) {
      std::string e = canonical_of(endpoint);
      if (!e.empty()) endpoints_.push_back({std::move(e), i});
    }
  }
}

const RsAllowlistEntry* DestinationPolicy::matched_entry(std::string_view url) const {
  const std::string r = canonical_of(url);
  if (r.empty()) return nullptr;
  const RsAllowlistEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [e, index] : endpoints_) {
    // The slash test stops matches inside a path segment: an endpoint ending in "/v1" owns "/v1/x"
    // but not "/v10".
    const bool owns = r == e || (r.size() > e.size() && r.starts_with(e) && r[e.size()] == '/');
    // Strictly longer only: on a tie the first one met stays.
    if (owns && (best == nullptr || e.size() > best_len)) {
      best = &entries_[index];
      best_len = e.size();
    }
  }
  return best;
}

std::optional<vesk_eib::ipc::SerializableOAuthDestination> DestinationPolicy::matched_destination(std::string_view url) const {
  const auto* entry = matched_entry(url);
  if (entry == nullptr || !entry->tls_trust_anchor) return std::nullopt;
  return vesk_eib::ipc::SerializableOAuthDestination{entry->canonical_service_id, entry->aud_hash, *entry->tls_trust_anchor};
}

std::optional<AudHash> DestinationPolicy::authoritative_aud_hash(std::string_view url) const {
  const auto* entry = matched_entry(url);
  if (entry == nullptr) return std::nullopt;
  return aud_hash_of(*entry);
}

AudHash DestinationPolicy::aud_hash_of(const RsAllowlistEntry& entry) {
  AudHash out{};
  // 64 hex digits fill the 32 bytes; any other length, or a bad digit, falls back to hashing the
  // service id.
  if (entry.aud_hash.size() == 64 && brelk::codec::hex_decode_into(entry.aud_hash, out)) return out;
  return compute_aud_hash(entry.canonical_service_id);
}

AudHash compute_aud_hash(std::string_view canonical_service_id) { return brelk::sha256(canonical_service_id); }

}  // namespace vesk_assembler
