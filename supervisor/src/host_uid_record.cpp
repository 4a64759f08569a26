/*
 * Keeps one small JSON file per uid, named after it, saying which agent holds the uid and which
 * directories go with it. The methods have own_dir() confirm that the directory belongs to the
 * effective user and that nobody else may write it before they touch an entry. Only write()
 * creates that directory; the others take a missing one as an empty record. keys_of() answers the
 * reverse question, from agent and places to uids, by listing the file names and passing each uid
 * through read(). No lock is taken here, so an entry can go between the listing and its reading.
 */
#include "supervisor/host_uid_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "supervisor/owned_fd.hpp"

namespace vesk_supervisor::uid_band {
namespace {

// An entry names a few directories; anything longer is not one of ours.
constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;
constexpr std::string_view kSuffix = ".json";
// A temporary file left behind is skipped by entry_uid(), since "1000.json.tmp" does not end in
// ".json".
constexpr std::string_view kTempSuffix = ".json.tmp";

std::string shown_place(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// The JSON side of a holding, with places as plain strings; read_holding() turns them into paths.
struct HoldingRecord {
  std::optional<std::string> agent;
  std::vector<std::string> places;
};

const vesk_json::Field kHoldingFields[] = {
    {"agent", {}, vesk_json::Presence::Optional, vesk_json::member<&HoldingRecord::agent>},
    {"places", {}, vesk_json::Presence::Required, vesk_json::member<&HoldingRecord::places>},
};
constexpr vesk_json::RecordSpec kHoldingSpec{"struct UidHolding", kHoldingFields, true, false};

bool json_read(vesk_json::Reader& r, HoldingRecord& out) { return vesk_json::read_record(r, out, kHoldingSpec); }

std::filesystem::path entry_path(const std::filesystem::path& dir, std::uint32_t uid) {
  return dir / fmt::format("{}{}", uid, kSuffix);
}

// The uid an entry's file name gives, nothing for any other name.
std::optional<std::uint32_t> entry_uid(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // Leading zeros are refused so that one uid has one name: "0.json" gives 0, but "007.json" gives
  // nothing, as entry_path() would look for uid 7 in "7.json".
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
  // A number too large for 32 bits, such as 4294967296, sets ec; trailing characters, as in "12a",
  // leave end short of the name's end.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return uid;
}

}  // namespace

std::expected<std::string, brelk::Error> write_holding(const UidHolding& holding) {
  vesk_json::Writer w;
  w.begin_object();
  if (holding.agent) {
    w.key("agent");
    w.string(*holding.agent);
  }
  w.key("places");
  w.begin_array();
  for (const auto& place : holding.places) {
    // A lossy conversion would read back as a different path and never match in keys_of(), so such
    // a name is an error instead.
    if (!brelk::is_valid_utf8(place.native()))
      return std::unexpected(brelk::Error(fmt::format("the directory {} is not named in UTF-8", shown_place(place))));
    w.string(place.native());
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::expected<UidHolding, brelk::Error> read_holding(std::string_view text) {
  HoldingRecord record;
  auto done = vesk_json::parse_text(text, [&record](vesk_json::Reader& r) { return json_read(r, record); });
  if (!done) return std::unexpected(brelk::Error(done.error().message()));
  UidHolding out{std::move(record.agent), {}};
  for (auto& place : record.places) out.places.emplace_back(std::move(place));
  return out;
}

// Gives true for a directory that passed the checks and false only when it is missing and make is
// off; anything else is an error.
std::expected<bool, brelk::Error> HostUidRecord::own_dir(bool make) const {
  if (make && ::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(brelk::Error(fmt::format("cannot make the host's record of band uids {}: {}", shown_place(dir_),
                                                    brelk::os_error_text(errno))));
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) {
    // With make set, a directory missing at this point vanished after mkdir(), which is reported
    // as an error.
    if (errno == ENOENT && !make) return false;
    return std::unexpected(brelk::Error(fmt::format("cannot look at the host's record of band uids {}: {}",
                                                    shown_place(dir_), brelk::os_error_text(errno))));
  }
  // Whoever could write here could give himself any uid's keys.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::unexpected(brelk::Error(fmt::format(
        "the host's record of band uids {} is not this user's alone (a {} of uid {}, mode {:04o}); what it says "
        "cannot be believed. Look at what made it so, then make it a directory of this user's, mode 0700",
        shown_place(dir_), S_ISDIR(st.st_mode) ? "directory" : "non-directory", st.st_uid, st.st_mode & 07777)));
  return true;
}

// A missing directory counts as usable, since write() makes it when needed.
std::expected<void, brelk::Error> HostUidRecord::usable() const {
  auto there = own_dir(false);
  if (!there) return std::unexpected(there.error());
  return {};
}

// An empty optional means there is no entry. An entry that exists but cannot be read or parsed is
// an error, so callers cannot mistake it for none.
std::expected<std::optional<UidHolding>, brelk::Error> HostUidRecord::read(std::uint32_t uid) const {
  auto there = own_dir(false);
  if (!there) return std::unexpected(there.error());
  if (!*there) return std::optional<UidHolding>{};
  const auto path = entry_path(dir_, uid);
  // O_NOFOLLOW makes the open fail where the entry itself is a symlink.
  auto text = brelk::read_file_within(path, kMaxEntryBytes, O_NOFOLLOW);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<UidHolding>{};
    return std::unexpected(brelk::Error(
        fmt::format("cannot read the record of uid {} {}: {}", uid, shown_place(path), brelk::os_error_text(text.error()))));
  }
  auto holding = read_holding(*text);
  if (!holding)
    return std::unexpected(brelk::Error(
        fmt::format("the record of uid {} {} cannot be read: {}", uid, shown_place(path), holding.error().message())));
  return std::optional<UidHolding>(std::move(*holding));
}

std::expected<void, brelk::Error> HostUidRecord::write(std::uint32_t uid, const UidHolding& holding) const {
  // The text is built before the directory is touched, so a place that cannot be encoded leaves
  // the disk, and an earlier entry, as they were.
  auto text = write_holding(holding);
  if (!text) return std::unexpected(text.error());
  if (auto ready = own_dir(true); !ready) return std::unexpected(ready.error());
  const auto path = entry_path(dir_, uid);
  // The temporary lies beside the entry because a rename can replace a file only within one
  // filesystem.
  brelk::AtomicWriteOptions options{.temp = dir_ / fmt::format("{}{}", uid, kTempSuffix), .mode = 0600};
  if (auto written = brelk::write_file_atomic(path, *text, options); !written)
    return std::unexpected(brelk::Error(fmt::format("cannot record what uid {} holds in {}: {}", uid, shown_place(path),
                                                    brelk::os_error_text(written.error().error))));
  return {};
}

std::expected<void, brelk::Error> HostUidRecord::forget(std::uint32_t uid) const {
  auto there = own_dir(false);
  if (!there) return std::unexpected(there.error());
  if (!*there) return {};
  const auto path = entry_path(dir_, uid);
  // ENOENT counts as success, so forgetting a uid without an entry, or forgetting it twice, is
  // fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(brelk::Error(
        fmt::format("cannot remove the record of uid {} {}: {}", uid, shown_place(path), brelk::os_error_text(errno))));
  return {};
}

// Returns the matching uids in ascending order. One unreadable entry fails the whole call, because
// a list silently short of a uid would look complete.
std::expected<std::vector<std::uint32_t>, brelk::Error> HostUidRecord::keys_of(
    std::string_view agent, std::span<const std::filesystem::path> places, bool held_only) const {
  std::vector<std::uint32_t> out;
  auto there = own_dir(false);
  if (!there) return std::unexpected(there.error());
  if (!*there || places.empty()) return out;
  graph::OwnedFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(brelk::Error(
        fmt::format("cannot list the host's record of band uids {}: {}", shown_place(dir_), brelk::os_error_text(errno))));
  // On success the stream owns the descriptor and closedir() closes it, so fd lets go only after
  // the null check; on failure fd still has it.
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr)
    return std::unexpected(brelk::Error(
        fmt::format("cannot list the host's record of band uids {}: {}", shown_place(dir_), brelk::os_error_text(errno))));
  (void)fd.release();
  std::vector<std::uint32_t> uids;
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      // Saved first, because closedir() may change errno.
      const int err = errno;
      ::closedir(listing);
      if (err != 0)
        return std::unexpected(brelk::Error(fmt::format("cannot list the host's record of band uids {}: {}",
                                                        shown_place(dir_), brelk::os_error_text(err))));
      break;
    }
    if (auto uid = entry_uid(e->d_name)) uids.push_back(*uid);
  }
  std::sort(uids.begin(), uids.end());
  for (const auto uid : uids) {
    auto holding = read(uid);
    if (!holding) return std::unexpected(holding.error());
    // An entry removed since the listing is passed over, and so is one without an agent: an empty
    // optional never equals a name.
    if (!*holding || (*holding)->agent != agent) continue;
    // Only where the uid still holds the place: one given to another uid
    // since (an empty key directory handed on) no longer ties the agent to it.
    const auto& theirs = (*holding)->places;
    // Paths are compared by their parts without looking at the disk, so "/a/b" and "/a/./b" differ
    // unless both were first put through record_place().
    if (std::ranges::any_of(places, [&](const auto& p) {
          return std::ranges::find(theirs, p) != theirs.end() && (!held_only || place_held_by(p, uid));
        }))
      out.push_back(uid);
  }
  return out;
}

std::shared_ptr<const HostUidRecord> host_uid_record() {
  // Null for a process that is not root, so callers must check the pointer; the choice is made
  // once, on the first call.
  static const std::shared_ptr<const HostUidRecord> record =
      ::geteuid() == 0 ? std::make_shared<const HostUidRecord>(std::filesystem::path(kHostRecordDir)) : nullptr;
  return record;
}

// Makes the path absolute and tidies it by its text alone, without resolving symlinks: from /srv,
// "keys/../data" becomes "/srv/data". If the absolute form cannot be had, the path as given is
// normalised.
std::filesystem::path record_place(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal();
}

bool place_held_by(const std::filesystem::path& place, std::uint32_t uid) {
  struct stat st {};
  // Only a place that is gone counts as not held. Any other failure, such as EACCES, answers true,
  // so a place that cannot be examined still ties the uid to it.
  if (::lstat(place.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return st.st_uid == uid;
}

}  // namespace vesk_supervisor::uid_band
