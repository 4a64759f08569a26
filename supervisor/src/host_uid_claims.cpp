/*
 * Claims numeric uids across the host by holding a lock on one file per uid in a shared directory.
 * take() checks the directory, opens the uid's file and tries the lock; the open file then stays
 * in a map until give_back() or the object's end drops it. host_claims() hands the whole process
 * one shared instance, so the map also keeps two callers in one process off the same uid. A
 * process that is not root gets an implementation that grants each request and remembers nothing.
 */
#include "supervisor/host_uid_claims.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/lock_file.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::uid_band {
namespace {

std::string shown(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

class LockFileClaims final : public HostClaims {
 public:
  explicit LockFileClaims(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<bool, brelk::Error> take(std::uint32_t uid) override {
    const std::lock_guard guard(mutex_);
    // A uid this object already holds is answered like one locked elsewhere: false means taken,
    // while errors are kept for a directory or file that could not be used.
    if (held_.contains(uid)) return false;
    if (auto ready = own_dir(); !ready) return std::unexpected(ready.error());
    const auto path = dir_ / fmt::format("{}.lock", uid);
    auto file = brelk::LockFile::open(path);
    if (!file)
      return std::unexpected(brelk::Error(
          fmt::format("cannot open the host's claim on uid {} {}: {}", uid, shown(path), brelk::os_error_text(file.error()))));
    auto taken = file->try_lock();
    if (!taken)
      return std::unexpected(brelk::Error(
          fmt::format("cannot lock the host's claim on uid {} {}: {}", uid, shown(path), brelk::os_error_text(taken.error()))));
    if (!*taken) return false;
    // The map entry owns the open lock file from here on; left in the local, it would be closed on
    // return.
    held_.emplace(uid, std::move(*file));
    return true;
  }

  void give_back(std::uint32_t uid) noexcept override {
    const std::lock_guard guard(mutex_);
    held_.erase(uid);
  }

 private:
  // The directory, made 0700 where it is missing; one that another user
  // owns, or that group or others may write, could hold or plant claims.
  std::expected<void, brelk::Error> own_dir() {
    // EEXIST is no failure here, because the checks below judge a directory that was already
    // there.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(brelk::Error(fmt::format("cannot make the host's uid claims directory {}: {}", shown(dir_),
                                                      brelk::os_error_text(errno))));
    struct stat st {};
    // lstat() sees a symlink as itself, so a link to a directory fails the S_ISDIR test.
    if (::lstat(dir_.c_str(), &st) != 0)
      return std::unexpected(brelk::Error(
          fmt::format("cannot look at the host's uid claims directory {}: {}", shown(dir_), brelk::os_error_text(errno))));
    // 022 is the write bit of group and of others: mode 0755 passes, 0775 leaves 0020 and is
    // refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
      return std::unexpected(brelk::Error(fmt::format(
          "the host's uid claims directory {} is not this user's alone (a {} of uid {}, mode {:04o}); remove it and "
          "start again",
          shown(dir_), S_ISDIR(st.st_mode) ? "directory" : "non-directory", st.st_uid, st.st_mode & 07777)));
    return {};
  }

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::uint32_t, brelk::LockFile> held_;
};

class NoClaims final : public HostClaims {
 public:
  std::expected<bool, brelk::Error> take(std::uint32_t) override { return true; }
  void give_back(std::uint32_t) noexcept override {}
};

}  // namespace

std::shared_ptr<HostClaims> host_claims() {
  // The effective uid is looked at once, on the first call; a later change of user does not change
  // the choice.
  static const std::shared_ptr<HostClaims> claims =
      ::geteuid() == 0 ? host_claims_in(std::filesystem::path(kHostClaimDir)) : no_host_claims();
  return claims;
}

std::shared_ptr<HostClaims> host_claims_in(std::filesystem::path dir) {
  return std::make_shared<LockFileClaims>(std::move(dir));
}

std::shared_ptr<HostClaims> no_host_claims() { return std::make_shared<NoClaims>(); }

}  // namespace vesk_supervisor::uid_band
