// What each band uid a supervisor of this host gave a principal still
// holds, in the supervisors' own record: a uid is bound to an agent by this
// record, never by who owns a file.
//
// A band uid outlives its principal in two places the band table (one per
// IPC directory, gone with a clean stop) does not see: its user keyring,
// which the kernel keeps while the host runs, and the directories given to
// it, which may outlive a stop on purpose (an agent's key directory and
// broker state, so that the agent comes back with its keys) or by accident
// (a killed run's IPC directory). The record keeps, per uid, the directories
// a supervisor gave it and, for an agent's credential principal, the agent
// whose keys it holds. As root every band of the host consults it before a
// uid goes to a new principal: a uid whose directories are still its own,
// or that holds an agent's keys (in those directories or in its keyring),
// goes to no one else; one that holds nothing any more loses its entry.
//
// The record lives where a reboot does not take it (the key files it
// guards stay), root's alone: one file per uid, "<uid>.json", replaced
// whole. Only the holder of a uid's claim on the host (HostClaims) writes
// or removes that uid's entry, so no two writers meet on one file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vesk_supervisor::uid_band {

inline constexpr std::string_view kHostRecordDir = "/var/lib/brelk-uid-band";

// One uid's entry.
struct UidHolding {
  // The auth UUID (hyphenated) of the agent whose credential principal the
  // uid is: its keys (wrapping key in the uid's keyring, key files and
  // broker state in `places`) belong to it.
  std::optional<std::string> agent;
  // Absolute directories given to the uid, as their paths were configured.
  std::vector<std::filesystem::path> places;

  bool operator==(const UidHolding&) const = default;
};

// The entry's text: {"agent":…,"places":[…]} compactly ("agent" left out
// when there is none). A place that is not UTF-8 cannot be written.
std::expected<std::string, brelk::Error> write_holding(const UidHolding& holding);
// The entry read strictly; the error is the reader's text.
std::expected<UidHolding, brelk::Error> read_holding(std::string_view text);

class HostUidRecord {
 public:
  explicit HostUidRecord(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // Whether the record can be believed: its directory this user's alone,
  // or not there at all (no entry yet). The error says what it is instead.
  std::expected<void, brelk::Error> usable() const;
  // The uid's entry, nothing when it has none.
  std::expected<std::optional<UidHolding>, brelk::Error> read(std::uint32_t uid) const;
  // Replaces the uid's entry (synced, renamed into place); the directory is
  // made root's 0700 where it is missing.
  std::expected<void, brelk::Error> write(std::uint32_t uid, const UidHolding& holding) const;
  // Removes the uid's entry; one that is not there is no failure.
  std::expected<void, brelk::Error> forget(std::uint32_t uid) const;
  // The uids whose entry gives them agent `agent`'s keys at one of
  // `places`, ascending; with `held_only`, only those that still hold such a
  // place (place_held_by).
  std::expected<std::vector<std::uint32_t>, brelk::Error> keys_of(std::string_view agent,
                                                                 std::span<const std::filesystem::path> places,
                                                                 bool held_only = true) const;

 private:
  // The directory as it must be for its entries to be believed: root's
  // (this user's) alone. `make` makes it where it is missing; without,
  // a missing directory reads as no record at all (false).
  std::expected<bool, brelk::Error> own_dir(bool make) const;
  std::filesystem::path dir_;
};

// The record of this host as root (kHostRecordDir); none otherwise (a
// supervisor that is not root gives no principal another uid).
std::shared_ptr<const HostUidRecord> host_uid_record();

// A directory as the record names it: absolute, lexically normal.
std::filesystem::path record_place(const std::filesystem::path& dir);

// Whether `place` still holds something of `uid`: it is there (not
// followed if a link) and the uid owns it. A place that cannot be looked
// at counts as held.
bool place_held_by(const std::filesystem::path& place, std::uint32_t uid);

}  // namespace vesk_supervisor::uid_band
