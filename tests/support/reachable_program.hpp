// A program that a process of another uid can execute. Tests running as root
// start daemons under other uids (band principals, nobody); when the build
// tree sits below a directory those uids cannot pass (a clone in root's home,
// mode 0700), they get a copy of the program in a root-owned 0711 directory
// under /run. One copy per build serves every test; it is refreshed when the
// program is rebuilt and removed by the test run's cleanup fixture
// (BRELK_SHARED_PROGRAM_DIR, see cmake/Component.cmake).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "socket_root.hpp"

namespace test_support {

// True when others may read and execute `path` and pass every directory
// above it.
inline bool runnable_by_others(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
  return chain_is_traversable(std::filesystem::path(path).parent_path());
}

// `path` itself when it is out of nobody's reach (or the test is not root,
// so no other uid runs anything); else the shared copy, made or refreshed
// first. Returns `path` when the copy cannot be made, so the test fails on
// the real refusal rather than here.
inline std::string program_for_any_uid(const std::string& path) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0 || runnable_by_others(path)) return path;
  const fs::path dir = BRELK_SHARED_PROGRAM_DIR;
  if (::mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) return path;
  struct stat d {};
  // Refuse a directory someone else made or could change: a copy there could
  // be swapped for another program.
  if (::lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != 0 || (d.st_mode & 022) != 0) return path;
  ::chmod(dir.c_str(), 0711);
  const fs::path target = dir / fs::path(path).filename();
  struct stat src {};
  struct stat cur {};
  if (::stat(path.c_str(), &src) != 0) return path;
  if (::stat(target.c_str(), &cur) == 0 && cur.st_size == src.st_size && cur.st_mtim.tv_sec == src.st_mtim.tv_sec &&
      cur.st_mtim.tv_nsec == src.st_mtim.tv_nsec) {
    return target.string();
  }
  // Several tests may start at once: each writes its own temporary and
  // renames it into place, so none ever runs a half-written program.
  std::string tmp = (dir / ".copy-XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return path;
  ::close(fd);
  std::error_code ec;
  fs::copy_file(path, tmp, fs::copy_options::overwrite_existing, ec);
  const timespec times[2] = {src.st_atim, src.st_mtim};
  if (ec || ::chmod(tmp.c_str(), 0755) != 0 || ::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0 ||
      ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return path;
  }
  return target.string();
}

}  // namespace test_support
