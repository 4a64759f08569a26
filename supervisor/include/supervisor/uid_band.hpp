// The host's table of per-principal uids.
//
// Per-agent principals get uids from the band 60000..64999, lowest free
// first; uids a deployment configures itself are registered in the same
// table, so no two principals on the host share a uid (each would pass the
// other's SO_PEERCRED check). The table is a JSON file beside the IPC
// sockets. Every operation takes an exclusive flock on a lock file beside
// it that only its maker can open, reads it afresh (without following a
// link), changes it and replaces it whole (a temporary sibling, synced and
// renamed over it, so a kill or a full disk part-way leaves the table as it
// was), so supervisors sharing the directory and successive runs see one
// table; there is no copy in memory. A released band uid cools down for
// 60 s. No band uid is handed out, claimed or taken back while a process
// runs under it (brelk::process::uid_has_processes, which fails closed): a
// process left under a uid would pass the next owner's peer checks. Nor is
// one handed out that a supervisor beside this one holds (HostClaims), nor
// one the host's record says still holds something of its last principal
// (HostUidRecord: an agent's keys, a directory given to it). A uid handed
// out starts with an empty user keyring.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/uid_keyring.hpp"
#include "common/uid_processes.hpp"
#include "supervisor/host_uid_claims.hpp"
#include "supervisor/host_uid_record.hpp"

namespace vesk_supervisor::uid_band {

inline constexpr std::uint32_t kFirstUid = 60000;
inline constexpr std::uint32_t kLastUid = 64999;
inline constexpr std::uint64_t kCooldownSecs = 60;
inline bool in_band(std::uint32_t uid) { return uid >= kFirstUid && uid <= kLastUid; }
// The table's file name in the IPC directory.
inline constexpr std::string_view kStateFileName = ".uid-band.json";
// The lock file beside the table: the table's name with this appended.
inline constexpr std::string_view kLockFileSuffix = ".lock";
// The table's temporary sibling while it is replaced.
inline constexpr std::string_view kTempFileSuffix = ".tmp";

struct UidBandError {
  enum class Kind : std::uint8_t { Exhausted, Io, Corrupt, AlreadyHeld };
  Kind kind;
  std::string detail;     // Io: the OS error's text; Corrupt: the reader's text
  std::uint32_t uid = 0;  // AlreadyHeld
  // Io: the table itself could not be read (a link, not a regular file,
  // too large, not UTF-8, a failed read); always so for Corrupt.
  bool table_unreadable = false;

  std::string text() const;
};

// What an operator is told beside the refusal of a start over a table that
// could not be read: where it is, that it was left as it was, and what to
// do about it.
std::string unreadable_table_advice(const std::filesystem::path& table);

// One uid's entry; a uid without one is free.
struct Slot {
  enum class Kind : std::uint8_t { InUse, Reserved, Cooldown };
  Kind kind = Kind::InUse;
  std::uint64_t released_at = 0;  // Cooldown: seconds since the epoch

  bool operator==(const Slot&) const = default;
};

using State = std::map<std::uint32_t, Slot>;

// The file's text: {"slots":{...}} compactly, uids ascending.
std::string write_state(const State& state);
// The file's text read strictly (an empty or all-blank text is the empty
// table). The error is the reader's text.
std::expected<State, brelk::Error> read_state(std::string_view text);

class PrincipalLease;

struct Claim;

// What the band does to a uid's user keyring: whether it holds anything
// (asked of a uid the record binds to an agent), and emptying it before the
// uid goes to a new principal (a refusal says whether it is the uid's own
// doing).
struct UidKeyrings {
  std::function<std::expected<bool, brelk::Error>(std::uint32_t)> holds;
  std::function<std::expected<void, brelk::process::UidKeyringRefusal>(std::uint32_t)> empty;
};
// As root the uid's own keyring (brelk::process::uid_keyring_holds,
// empty_uid_keyring); as any other user nothing is looked at or emptied (no
// principal of its can be given another uid).
UidKeyrings uid_keyrings();
// Keyrings that hold nothing and need no emptying (tests of one table's rules).
UidKeyrings no_uid_keyrings();

class UidBand {
 public:
  // Seconds since the epoch (0 before it).
  using Clock = std::function<std::uint64_t()>;
  static std::uint64_t system_seconds();
  // Whether a process runs under a uid; true when that cannot be told.
  using InUse = std::function<bool(std::uint32_t)>;

  explicit UidBand(std::filesystem::path path, std::uint64_t cooldown_secs = kCooldownSecs,
                   Clock clock = &UidBand::system_seconds, InUse in_use = &brelk::process::uid_has_processes,
                   std::shared_ptr<HostClaims> claims = host_claims(),
                   std::shared_ptr<const HostUidRecord> record = host_uid_record(),
                   UidKeyrings keyrings = uid_keyrings());
  // The band of the IPC directory `ipc_dir`.
  static UidBand in_ipc_dir(const std::filesystem::path& ipc_dir);

  const std::filesystem::path& path() const { return path_; }
  // The host's record this band consults (none for a supervisor that is
  // not root).
  const std::shared_ptr<const HostUidRecord>& record() const { return record_; }
  // Whether the user keyring of `uid` links anything (UidKeyrings::holds).
  std::expected<bool, brelk::Error> keyring_holds(std::uint32_t uid) const { return keyrings_.holds(uid); }

  // The lowest free band uid not in `keep` that no process runs under, no
  // supervisor of the host holds and nothing of an earlier principal is
  // left under (the host's record), now in use (and claimed for the host),
  // its user keyring emptied; nothing releases it unless the caller does.
  // A uid whose keyrings cannot be emptied is passed over; when that is not
  // the uid's own doing (UidKeyringRefusal::uids_doing), three such end the
  // allocation with the last one's error.
  // `keep` holds uids that are owed to someone else (an agent's keys belong
  // to them) even while the table has them free. `places` are the
  // directories (record_place) the caller will give the uid: one whose
  // record says it still owns only some of those, and holds no agent's
  // keys, is the same principal's again (a start after a kill gives the
  // directories of its last run to the uids that own them).
  std::expected<std::uint32_t, UidBandError> allocate(std::span<const std::uint32_t> keep = {},
                                                      std::span<const std::filesystem::path> places = {}) const;
  // allocate, held by a lease that releases it when dropped.
  std::expected<PrincipalLease, UidBandError> allocate_lease(std::span<const std::uint32_t> keep = {},
                                                             std::span<const std::filesystem::path> places = {}) const;
  // Takes one band uid back: cooling down, nothing changes and the seconds
  // left are returned; free, or in use by an earlier run that was killed and
  // never released it, it is now in use under the lease once no process runs
  // under it; while one does, while a supervisor of the host holds it, or
  // when it is reserved, AlreadyHeld.
  std::expected<Claim, UidBandError> claim(std::uint32_t uid) const;
  // Frees every in-use and reserved slot whose uid no process runs under;
  // the uids freed, ascending. For the one supervisor of the band's IPC
  // directory (its claim proves no other lives), before it takes any uid
  // itself: every such slot is then an earlier run's that ended without
  // releasing it (killed, crashed), and a uid that still runs a process
  // stays held. Cooling slots are left to expire.
  struct Reclaimed {
    std::vector<std::uint32_t> freed;       // ascending
    std::vector<std::uint32_t> still_held;  // in use or reserved, a process still runs under them; ascending
  };
  std::expected<Reclaimed, UidBandError> reclaim_abandoned() const;
  // Registers a configured uid (inside the band or not); AlreadyHeld when
  // the table has it in any state, or when it is a band uid a process runs
  // under, a supervisor of the host holds or the host's record says holds
  // something of an earlier principal. (A configured uid outside the band is an account the deployment
  // keeps, which may run processes of its own, such as an agent run outside
  // this host's namespaces under its llm_uid.)
  std::expected<PrincipalLease, UidBandError> reserve(std::uint32_t uid) const;
  // Gives a uid back: a reserved one is removed, a band uid cools down, any
  // other uid is left as it is; the host's claim on it goes. The file is written in every case where its
  // directory is; a directory that is gone (the stop removed it) is not made
  // again, and the release then has nothing to do.
  std::expected<void, UidBandError> release(std::uint32_t uid) const;

 private:
  enum class MissingDir : std::uint8_t { Create, NothingToDo };
  std::expected<void, UidBandError> with_locked_state(
      const std::function<std::expected<void, UidBandError>(State&)>& change,
      MissingDir missing_dir = MissingDir::Create) const;
  void purge_expired(State& state) const;
  // The host's claim on `uid`: true taken, false held by another.
  std::expected<bool, UidBandError> take_for_host(std::uint32_t uid) const;
  std::uint64_t free_at(const Slot& slot) const;
  // Under the host's claim on `uid`: whether the record says something of
  // an earlier principal is left under it (or cannot tell), other than
  // directories among `places` of a uid that holds no agent's keys; an
  // entry that names nothing left any more is removed.
  bool held_by_record(std::uint32_t uid, std::span<const std::filesystem::path> places = {}) const;

  std::filesystem::path path_;
  std::uint64_t cooldown_;
  Clock clock_;
  InUse in_use_;
  std::shared_ptr<HostClaims> claims_;
  std::shared_ptr<const HostUidRecord> record_;
  UidKeyrings keyrings_;
};

// Ownership of one uid in the table; releases it when dropped (a failure is
// logged, never thrown). Move-only.
class PrincipalLease {
 public:
  PrincipalLease(UidBand band, std::uint32_t uid) : band_(std::move(band)), uid_(uid) {}
  PrincipalLease(PrincipalLease&& other) noexcept : band_(std::move(other.band_)), uid_(other.uid_) {
    other.band_.reset();
  }
  PrincipalLease& operator=(PrincipalLease&& other) noexcept;
  PrincipalLease(const PrincipalLease&) = delete;
  PrincipalLease& operator=(const PrincipalLease&) = delete;
  ~PrincipalLease();

  std::uint32_t uid() const { return uid_; }

 private:
  void drop() noexcept;
  std::optional<UidBand> band_;
  std::uint32_t uid_;
};

// What asking for one particular band uid back gave: the uid, held; or the
// seconds its cooldown has still to run (nothing held).
struct Claim {
  std::optional<PrincipalLease> lease;
  std::uint64_t cooling_secs = 0;
};

}  // namespace vesk_supervisor::uid_band
