#include "supervisor/uid_band.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "common/lock_file.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/umask.hpp"
#include "common/uid_keyring.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"

namespace vesk_supervisor::uid_band {

// A slot: "InUse", "Reserved" or {"Cooldown": N}.
bool json_read(vesk_json::Reader& r, Slot& out);

namespace {

UidBandError io_error(int err) { return {UidBandError::Kind::Io, brelk::os_error_text(err), 0}; }
UidBandError io_error(const std::error_code& err) { return {UidBandError::Kind::Io, brelk::os_error_text(err), 0}; }

// The most of a table that is read: every band uid in cooldown takes
// about 160 KB.
constexpr std::uint64_t kMaxStateBytes = 1u << 20;

// The table's text; an absent file is the empty table. Never through a
// link (whoever can write the directory must not make us read another
// file), and only a regular file.
std::expected<std::string, UidBandError> read_table(const std::filesystem::path& path) {
  auto text = brelk::read_file_within(path, kMaxStateBytes, O_NOFOLLOW);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    auto err = io_error(text.error());
    err.table_unreadable = true;
    return std::unexpected(std::move(err));
  }
  if (!brelk::is_valid_utf8(*text))
    return std::unexpected(UidBandError{UidBandError::Kind::Io, "stream did not contain valid UTF-8", 0, true});
  return std::move(*text);
}

// Replaces the table whole, under its lock: a temporary sibling, synced and
// renamed over it, so a kill or a full disk part-way leaves the table as it
// was, never empty or cut short (which would hand its uids out again). The
// mode is 0666 less the umask, as a table made in place had.
std::expected<void, UidBandError> rewrite(const std::filesystem::path& path, const std::string& text) {
  auto temp = path;
  temp += kTempFileSuffix;
  brelk::AtomicWriteOptions options{.temp = std::move(temp), .mode = 0666, .umask_applies = true};
  // The process's own umask decides, never a bind's narrowed one of the
  // moment.
  auto written = brelk::with_umask(brelk::process_umask, [&] { return brelk::write_file_atomic(path, text, options); });
  if (!written) return std::unexpected(io_error(written.error().error));
  return {};
}

std::optional<std::uint32_t> parse_uid_key(std::string_view text) {
  // Only the form this file is written in: one number has one key.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

struct StateRecord {
  State slots;
};

bool read_slots(vesk_json::Reader& r, StateRecord& out) {
  std::map<std::string, Slot> raw;
  if (!vesk_json::read_map(r, raw, true)) return false;
  for (const auto& [key, slot] : raw) {
    const auto uid = parse_uid_key(key);
    if (!uid) return r.fail("invalid uid " + brelk::quoted(key) + ", expected a decimal u32");
    if (!out.slots.emplace(*uid, slot).second) return r.fail("duplicate key: " + key);
  }
  return true;
}

const vesk_json::Field kStateFields[] = {
    {"slots", {}, vesk_json::Presence::Required, vesk_json::custom<&read_slots>},
};
constexpr vesk_json::RecordSpec kStateSpec{"struct State", kStateFields, false, false};

bool json_read(vesk_json::Reader& r, StateRecord& out) { return vesk_json::read_record(r, out, kStateSpec); }

}  // namespace

// A slot: "InUse", "Reserved" or {"Cooldown": N}.
bool json_read(vesk_json::Reader& r, Slot& out) {
  using vesk_json::TokenKind;
  static constexpr std::string_view kVariants[] = {"InUse", "Reserved", "Cooldown"};
  if (r.peek().kind == TokenKind::String) {
    const auto t = r.take();
    if (t.text == "InUse") {
      out = {Slot::Kind::InUse, 0};
    } else if (t.text == "Reserved") {
      out = {Slot::Kind::Reserved, 0};
    } else {
      return r.fail_at(t, vesk_json::unknown_variant_text(t.text, kVariants));
    }
    return true;
  }
  if (r.peek().kind != TokenKind::BeginObject) return r.invalid_type("enum Slot");
  r.take();
  const auto key = r.take();
  if (r.failed()) return false;
  if (key.kind == TokenKind::Error) return r.fail_at(key, key.text);
  if (key.kind != TokenKind::Key) return r.fail_at(key, "invalid type: map, expected enum Slot");
  if (key.text != "Cooldown") return r.fail_at(key, vesk_json::unknown_variant_text(key.text, kVariants));
  std::uint64_t at = 0;
  if (!r.read_unsigned(at, std::numeric_limits<std::uint64_t>::max(), "u64")) return false;
  const auto end = r.take();
  if (r.failed()) return false;
  if (end.kind == TokenKind::Error) return r.fail_at(end, end.text);
  if (end.kind != TokenKind::EndObject) return r.fail_at(end, "expected the end of the Cooldown slot");
  out = {Slot::Kind::Cooldown, at};
  return true;
}

std::string UidBandError::text() const {
  switch (kind) {
    case Kind::Exhausted:
      return fmt::format("uid band [{},{}] is exhausted — no free principal to allocate", kFirstUid, kLastUid);
    case Kind::Io:
      return "uid band state IO: " + detail;
    case Kind::Corrupt:
      return "uid band state is corrupt: " + detail;
    case Kind::AlreadyHeld:
      return fmt::format(
          "uid {} is already held by this host's principal registry — two OS principals may not share a uid, "
          "because each would satisfy the other's SO_PEERCRED gate",
          uid);
  }
  return "uid band error";
}

std::string unreadable_table_advice(const std::filesystem::path& table) {
  return fmt::format(
      "the uid band table {} could not be read and was left as it was: it records which uids this host's "
      "principals hold, and processes may still run under them. Mend it, or move it aside once no process runs "
      "under a uid it names (or under any uid of the band, {} to {}, if it cannot be read at all), then start again",
      brelk::quoted(brelk::utf8_lossy(table.native())), kFirstUid, kLastUid);
}

std::string write_state(const State& state) {
  std::string out = "{\"slots\":{";
  bool first = true;
  for (const auto& [uid, slot] : state) {
    if (!first) out += ',';
    first = false;
    switch (slot.kind) {
      case Slot::Kind::InUse:
        out += fmt::format("\"{}\":\"InUse\"", uid);
        break;
      case Slot::Kind::Reserved:
        out += fmt::format("\"{}\":\"Reserved\"", uid);
        break;
      case Slot::Kind::Cooldown:
        out += fmt::format("\"{}\":{{\"Cooldown\":{}}}", uid, slot.released_at);
        break;
    }
  }
  out += "}}";
  return out;
}

std::expected<State, brelk::Error> read_state(std::string_view text) {
  if (brelk::env::trim_whitespace(text).empty()) return State{};
  StateRecord record;
  auto done = vesk_json::parse_text(text, [&record](vesk_json::Reader& r) { return json_read(r, record); });
  if (!done) return std::unexpected(brelk::Error(done.error().message()));
  return std::move(record.slots);
}

std::uint64_t UidBand::system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

UidKeyrings uid_keyrings() {
  if (::geteuid() != 0) return no_uid_keyrings();
  return {&brelk::process::uid_keyring_holds, &brelk::process::empty_uid_keyring};
}

UidKeyrings no_uid_keyrings() {
  return {[](std::uint32_t) -> std::expected<bool, brelk::Error> { return false; },
          [](std::uint32_t) -> std::expected<void, brelk::process::UidKeyringRefusal> { return {}; }};
}

UidBand::UidBand(std::filesystem::path path, std::uint64_t cooldown_secs, Clock clock, InUse in_use,
                 std::shared_ptr<HostClaims> claims, std::shared_ptr<const HostUidRecord> record,
                 UidKeyrings keyrings)
    : path_(std::move(path)),
      cooldown_(cooldown_secs),
      clock_(std::move(clock)),
      in_use_(std::move(in_use)),
      claims_(std::move(claims)),
      record_(std::move(record)),
      keyrings_(std::move(keyrings)) {}

namespace {

void passed_over(std::uint32_t uid, std::string_view why, const brelk::Error& error) {
  brelk::log::warn(brelk::log::kAuditTarget, fmt::format("passed over band uid {}: {}", uid, why),
                   {brelk::log::field("uid", uid), brelk::log::field("error", error.chain())});
}

}  // namespace

bool UidBand::held_by_record(std::uint32_t uid, std::span<const std::filesystem::path> places) const {
  if (!record_) return false;
  auto entry = record_->read(uid);
  if (!entry) {
    passed_over(uid, "what the host's record says of it cannot be read", entry.error());
    return true;
  }
  if (!*entry) return false;
  const auto& holding = **entry;
  bool left = false;
  for (const auto& place : holding.places) {
    if (!place_held_by(place, uid)) continue;
    if (holding.agent || std::ranges::find(places, place) == places.end()) return true;
    left = true;  // the caller gives it to the same principal again
  }
  if (left) return false;
  if (holding.agent) {
    // The agent's wrapping key outlives its files only in the keyring.
    auto keys = keyrings_.holds(uid);
    if (!keys) {
      passed_over(uid, "whether its keyring still holds an agent's keys cannot be told", keys.error());
      return true;
    }
    if (*keys) return true;
  }
  if (auto gone = record_->forget(uid); !gone) {
    passed_over(uid, "its record, which names nothing left under it, cannot be removed", gone.error());
    return true;
  }
  return false;
}

std::expected<bool, UidBandError> UidBand::take_for_host(std::uint32_t uid) const {
  auto taken = claims_->take(uid);
  if (!taken) return std::unexpected(UidBandError{UidBandError::Kind::Io, taken.error().chain(), 0});
  return *taken;
}

UidBand UidBand::in_ipc_dir(const std::filesystem::path& ipc_dir) {
  return UidBand(ipc_dir / std::string(kStateFileName));
}

std::expected<void, UidBandError> UidBand::with_locked_state(
    const std::function<std::expected<void, UidBandError>(State&)>& change, MissingDir missing_dir) const {
  if (missing_dir == MissingDir::Create && path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  // The table's lock, held from reading it to rewriting it, is a file of
  // its own beside it: the table (0666 before the umask) may be opened for
  // reading by any user who can pass the IPC directory, who could then hold
  // a lock on it and stop every launch and release of the supervisor.
  auto lock_path = path_;
  lock_path += kLockFileSuffix;
  auto lock = brelk::LockFile::open(lock_path);
  if (!lock) {
    // The directory is gone, and the table with it: nothing holds a uid.
    if (missing_dir == MissingDir::NothingToDo && lock.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error(lock.error()));
  }
  if (const int err = lock->lock(); err != 0) return std::unexpected(io_error(err));
  auto text = read_table(path_);
  if (!text) return std::unexpected(text.error());
  auto state = read_state(*text);
  if (!state) return std::unexpected(UidBandError{UidBandError::Kind::Corrupt, state.error().message(), 0, true});
  if (auto changed = change(*state); !changed) return changed;
  return rewrite(path_, write_state(*state));
}

std::uint64_t UidBand::free_at(const Slot& slot) const {
  return slot.released_at > std::numeric_limits<std::uint64_t>::max() - cooldown_
             ? std::numeric_limits<std::uint64_t>::max()
             : slot.released_at + cooldown_;
}

void UidBand::purge_expired(State& state) const {
  const std::uint64_t now = clock_();
  std::erase_if(state, [&](const auto& entry) {
    const auto& slot = entry.second;
    return slot.kind == Slot::Kind::Cooldown && now >= free_at(slot);
  });
}

std::expected<std::uint32_t, UidBandError> UidBand::allocate(std::span<const std::uint32_t> keep,
                                                            std::span<const std::filesystem::path> places) const {
  std::optional<std::uint32_t> chosen;
  // A record that cannot be believed is no reason to pass over each uid
  // in turn: the allocation fails, saying why.
  if (record_)
    if (auto usable = record_->usable(); !usable)
      return std::unexpected(UidBandError{UidBandError::Kind::Io, usable.error().message(), 0});
  auto done = with_locked_state([&](State& state) -> std::expected<void, UidBandError> {
    purge_expired(state);
    // A keyring its last principal made unemptiable is that uid's doing,
    // and passes it over: any principal can do as much to its own uid, and
    // must not stop every allocation of the host. Keyrings that cannot be
    // emptied for no doing of the uids' (no keyring calls at all, say) stop
    // it after a few, with the last one's error.
    constexpr int kKeyringFailures = 3;
    int keyring_failures = 0;
    for (std::uint32_t uid = kFirstUid; uid <= kLastUid; ++uid) {
      if (state.contains(uid) || std::find(keep.begin(), keep.end(), uid) != keep.end() || in_use_(uid)) continue;
      auto taken = take_for_host(uid);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) continue;  // a supervisor beside this one holds it
      // A new principal starts with nothing of the last one: no directory
      // of its left, an empty keyring.
      bool fresh = !held_by_record(uid, places);
      if (fresh) {
        if (auto emptied = keyrings_.empty(uid); !emptied) {
          claims_->give_back(uid);
          if (!emptied.error().uids_doing && ++keyring_failures == kKeyringFailures)
            return std::unexpected(UidBandError{UidBandError::Kind::Io, emptied.error().error.message(), 0});
          passed_over(uid, "its user keyring, which a new principal must find empty, cannot be emptied",
                      emptied.error().error);
          continue;
        }
      }
      if (!fresh) {
        claims_->give_back(uid);
        continue;
      }
      state[uid] = Slot{Slot::Kind::InUse, 0};
      chosen = uid;
      return {};
    }
    return std::unexpected(UidBandError{UidBandError::Kind::Exhausted, {}, 0});
  });
  if (!done) {
    if (chosen) claims_->give_back(*chosen);
    return std::unexpected(done.error());
  }
  return *chosen;
}

std::expected<PrincipalLease, UidBandError> UidBand::allocate_lease(std::span<const std::uint32_t> keep,
                                                                    std::span<const std::filesystem::path> places) const {
  auto uid = allocate(keep, places);
  if (!uid) return std::unexpected(uid.error());
  return PrincipalLease(*this, *uid);
}

std::expected<Claim, UidBandError> UidBand::claim(std::uint32_t uid) const {
  std::uint64_t cooling = 0;
  bool claimed = false;
  auto done = with_locked_state([&](State& state) -> std::expected<void, UidBandError> {
    purge_expired(state);
    auto it = state.find(uid);
    if (it != state.end() && it->second.kind == Slot::Kind::Cooldown) {
      const std::uint64_t now = clock_();
      cooling = std::max<std::uint64_t>(1, free_at(it->second) - now);
      return {};
    }
    // Free, or in use by an earlier run that never released it: taken only
    // once nothing runs under it any more.
    if ((it == state.end() || it->second.kind == Slot::Kind::InUse) && !in_use_(uid)) {
      auto taken = take_for_host(uid);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) {
        claimed = true;
        state[uid] = Slot{Slot::Kind::InUse, 0};
        return {};
      }
    }
    return std::unexpected(UidBandError{UidBandError::Kind::AlreadyHeld, {}, uid});
  });
  if (!done) {
    if (claimed) claims_->give_back(uid);
    return std::unexpected(done.error());
  }
  if (cooling > 0) return Claim{std::nullopt, cooling};
  return Claim{PrincipalLease(*this, uid), 0};
}

std::expected<UidBand::Reclaimed, UidBandError> UidBand::reclaim_abandoned() const {
  Reclaimed out;
  auto done = with_locked_state([&](State& state) -> std::expected<void, UidBandError> {
    std::erase_if(state, [&](const auto& entry) {
      const auto& [uid, slot] = entry;
      if (slot.kind == Slot::Kind::Cooldown) return false;
      if (in_use_(uid)) {
        out.still_held.push_back(uid);
        return false;
      }
      out.freed.push_back(uid);
      return true;
    });
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<PrincipalLease, UidBandError> UidBand::reserve(std::uint32_t uid) const {
  bool claimed = false;
  auto done = with_locked_state([&](State& state) -> std::expected<void, UidBandError> {
    purge_expired(state);
    const auto held = std::unexpected(UidBandError{UidBandError::Kind::AlreadyHeld, {}, uid});
    if (state.contains(uid)) return held;
    if (in_band(uid)) {
      if (in_use_(uid)) return held;
      auto taken = take_for_host(uid);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return held;
      claimed = true;
      if (held_by_record(uid)) return held;
    }
    state[uid] = Slot{Slot::Kind::Reserved, 0};
    return {};
  });
  if (!done) {
    if (claimed) claims_->give_back(uid);
    return std::unexpected(done.error());
  }
  return PrincipalLease(*this, uid);
}

std::expected<void, UidBandError> UidBand::release(std::uint32_t uid) const {
  // The table records the release; the host's claim goes whatever the
  // table's write gives (the stop has ended what ran under the uid).
  struct GiveBack {
    const UidBand& band;
    std::uint32_t uid;
    ~GiveBack() { band.claims_->give_back(uid); }
  } give_back{*this, uid};
  return with_locked_state([&](State& state) -> std::expected<void, UidBandError> {
    auto it = state.find(uid);
    if (it != state.end() && it->second.kind == Slot::Kind::Reserved) {
      state.erase(it);
    } else if (in_band(uid)) {
      state[uid] = Slot{Slot::Kind::Cooldown, clock_()};
    }
    return {};
  }, MissingDir::NothingToDo);
}

PrincipalLease& PrincipalLease::operator=(PrincipalLease&& other) noexcept {
  if (this != &other) {
    drop();
    band_ = std::move(other.band_);
    other.band_.reset();
    uid_ = other.uid_;
  }
  return *this;
}

PrincipalLease::~PrincipalLease() { drop(); }

void PrincipalLease::drop() noexcept {
  if (!band_) return;
  try {
    if (auto r = band_->release(uid_); !r)
      brelk::log::warn(brelk::log::kAuditTarget,
                       "failed to release a principal lease on drop — the uid is leaked until restart",
                       {brelk::log::field("uid", uid_), brelk::log::field("error", r.error().text())});
  } catch (...) {
    // Dropping a lease never fails; an allocation failure here loses only
    // the log line.
  }
  band_.reset();
}

}  // namespace vesk_supervisor::uid_band
