#include "supervisor/key_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::graph {
namespace {

std::string shown(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// Whether a /proc/<pid>/status text is of a live process (not a zombie)
// with `uid` among the four of its "Uid:" line.
bool status_names_uid(std::string_view status, std::uint32_t uid) {
  if (status.find("\nState:\tZ") != std::string_view::npos) return false;
  const auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = status.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  for (int i = 0; i < 4; ++i) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) break;
    if (value == uid) return true;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return false;
}

// A directory the key store moved unreadable files into (after a reboot
// emptied the keyring): no keyring opens them any more, so they tie the
// key directory to no uid. They stay where they are.
bool set_aside(int dir_fd, const dirent* e) {
  if (!std::string_view(e->d_name).starts_with(kSetAsidePrefix)) return false;
  if (e->d_type == DT_DIR) return true;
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
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        brelk::Error(fmt::format("cannot stat the key directory {}: {}", shown(dir), brelk::os_error_text(err))));
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        brelk::Error(fmt::format("cannot list the key directory {}: {}", shown(dir), brelk::os_error_text(err))));
  }
  KeyDirState out{st.st_uid, 0};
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

bool uid_has_processes(std::uint32_t uid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: assume it is in use
  bool found = false;
  std::array<char, 4096> buf{};
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = fmt::format("/proc/{}/status", e->d_name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    // The Uid line sits well inside the first 4 KiB.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n <= 0) continue;
    found = status_names_uid(std::string_view(buf.data(), static_cast<std::size_t>(n)), uid);
  }
  ::closedir(proc);
  return found;
}

}  // namespace vesk_supervisor::graph
