/*
 * Makes a directory for one uid through the socket-directory helper, then sets its mode and owner,
 * when running as root, through a descriptor opened on it.
 */
#include "supervisor/principal_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/graph.hpp"

namespace vesk_supervisor::graph {

std::expected<void, int> create_principal_dir(const std::string& path, std::uint32_t uid, mode_t mode) {
  if (auto made = vesk_proc_hardening::create_socket_dir(path); !made) return std::unexpected(made.error().code().value());
  // O_NOFOLLOW refuses a link as the last path component, and fchmod and fchown then act on the
  // directory opened here even if the path is renamed meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool root = ::geteuid() == 0;
  if (fd < 0) {
    const int err = errno;
    if ((err == EPERM || err == EACCES) && !root) {
      brelk::log::debug(kLogTarget,
                        "not root and cannot open this directory (" + brelk::os_error_text(err) +
                            "); leaving its mode and owner alone, which is what the non-root path did before the "
                            "descriptor rewrite",
                        {brelk::log::field("dir", path)});
      return {};
    }
    return std::unexpected(err);
  }
  int err = 0;
  // The uid doubles as the gid, and errno is saved because close may change it.
  if (root && (::fchmod(fd, mode) != 0 || ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0))
    err = errno;
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return {};
}

}  // namespace vesk_supervisor::graph
