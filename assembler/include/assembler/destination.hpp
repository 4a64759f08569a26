// The assembler's copy of its agent's resource-server allowlist and the four
// questions every tool call asks of it. URLs are read by the WHATWG parse of
// url/ and compared in canonical form: an endpoint owns a request URL when
// the two are equal or the request continues the endpoint after a "/";
// the longest endpoint wins, the first one met on a tie. The endpoints'
// canonical forms are worked out once when the list is replaced (every tool
// call asks); nothing fails: what cannot be answered is no match.
#pragma once

#include "eib/ipc.hpp"
#include "ipc/messages/destination_policy.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_assembler {

using AudHash = std::array<std::uint8_t, 32>;
using vesk_ipc::messages::assembler::RsAllowlistEntry;

class DestinationPolicy {
 public:
  // Replaces the whole list (no merging, no validation).
  void update(std::vector<RsAllowlistEntry> entries);
  const std::vector<RsAllowlistEntry>& entries() const { return entries_; }

  bool is_allowed(std::string_view url) const { return matched_entry(url) != nullptr; }
  const RsAllowlistEntry* matched_entry(std::string_view url) const;
  // The broker's record for the owning entry; none when no entry owns the
  // URL or the entry has no trust anchor.
  std::optional<vesk_eib::ipc::SerializableOAuthDestination> matched_destination(std::string_view url) const;
  // The entry's aud_hash when it is exactly 64 hex digits, otherwise
  // SHA-256 of its canonical service id.
  std::optional<AudHash> authoritative_aud_hash(std::string_view url) const;
  // The same answer for an entry already matched: a flight that has asked
  // matched_entry does not walk the list again for the audience.
  static AudHash aud_hash_of(const RsAllowlistEntry& entry);

 private:
  // One endpoint in canonical form and the entry (index into entries_) that
  // lists it, in list order; endpoints that do not parse are left out.
  struct Endpoint {
    std::string canonical;
    std::size_t entry;
  };
  std::vector<RsAllowlistEntry> entries_;
  std::vector<Endpoint> endpoints_;
};

// SHA-256 of the service id's bytes exactly as stored.
AudHash compute_aud_hash(std::string_view canonical_service_id);

}  // namespace vesk_assembler
