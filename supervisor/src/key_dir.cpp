/*
 * Finds out which uid an agent's key directory is tied to and refuses a start under a different
 * one. The reader takes the owner and the entry count through a single descriptor, so both
 * describe the same directory even if its name is swapped meanwhile. A missing directory and one
 * with no countable entry give the same empty result, which the owner check accepts for whatever
 * uid is asked. Nothing here changes the directory.
 */
#include "supervisor/key_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::graph {
namespace {

std::string shown(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// A directory the key store moved unreadable files into (after a reboot
// emptied the keyring): no keyring opens them any more, so they tie the
// key directory to no uid. They stay where they are.
bool set_aside(int dir_fd, const dirent* e) {
  if (!std::string_view(e->d_name).starts_with(kSetAsidePrefix)) return false;
  if (e->d_type == DT_DIR) return true;
  // Some file systems leave the type unknown, and only then is a stat needed. It does not follow
  // links, so a link with the prefix still counts as an entry, as does a name whose stat fails.
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::optional<KeyDirState>, brelk::Error> read_key_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<KeyDirState>{};
    return std::unexpected(
        brelk::Error(fmt::format("cannot open the key directory {}: {}", shown(dir), brelk::os_error_text(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        brelk::Error(fmt::format("cannot stat the key directory {}: {}", shown(dir), brelk::os_error_text(err))));
  }
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        brelk::Error(fmt::format("cannot list the key directory {}: {}", shown(dir), brelk::os_error_text(err))));
  }
  KeyDirState out{st.st_uid, 0};
  // The count stops at the limit, so for a large directory it is a lower bound.
  while (out.entries < kKeyDirEntriesCounted) {
    const dirent* e = ::readdir(listing);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (set_aside(::dirfd(listing), e)) continue;
    ++out.entries;
  }
  ::closedir(listing);
  if (out.entries == 0) return std::optional<KeyDirState>{};
  return std::optional<KeyDirState>(out);
}

std::expected<void, brelk::Error> check_key_dir_owner(const std::filesystem::path& dir, std::uint32_t run_as,
                                                      std::string_view why) {
  auto state = read_key_dir(dir);
  if (!state) return std::unexpected(state.error());
  // With owner 600 and one entry, run_as 600 passes, while run_as 601 is refused with "the 1 entry
  // in it".
  if (!*state || (*state)->owner == run_as) return {};
  const auto& s = **state;
  return std::unexpected(brelk::Error(fmt::format(
      "the key directory {} belongs to uid {}, whose kernel keyring holds the wrapping key of the {} "
      "entr{} in it, but this start would run the agent's credential principal as uid {}{}{}, which cannot open "
      "them. Refusing to launch anything; the directory is left as it was. Start the agent under uid {} again "
      "(drop a cred_uid that names another uid, or stop what still runs under it), or, if its keys are no longer "
      "wanted, move the directory's contents aside and register the agent again.",
      shown(dir), s.owner, s.entries, s.entries == 1 ? "y" : "ies", run_as, why.empty() ? "" : " ", why,
      s.owner)));
}

}  // namespace vesk_supervisor::graph
