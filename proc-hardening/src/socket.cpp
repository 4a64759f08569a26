#include "proc_hardening/socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/cloexec.hpp"
#include "common/os_error.hpp"
#include "common/umask.hpp"
#include "proc_hardening/env.hpp"

namespace vesk_proc_hardening {

namespace {

using Kind = IoError::Kind;

Kind kind_of(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case EADDRINUSE: return Kind::AddrInUse;
    case EINVAL: return Kind::InvalidInput;
    default: return Kind::Os;
  }
}

// A failure of a system call with our own text; the kind stays the
// underlying error's.
IoError os_error(int err, std::string message) {
  return IoError(kind_of(err), std::error_code(err, std::system_category()), std::move(message));
}

// The parent directory as written and the final component, or nothing for a
// path without a parent directory component ("sock", "/", "").
struct SplitPath {
  std::string parent;
  std::string name;
};
std::optional<SplitPath> split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::nullopt;
  return SplitPath{pos == 0 ? std::string("/") : std::string(path.substr(0, pos)),
                   std::string(path.substr(pos + 1))};
}

std::string dirname_of(const std::string& p) {
  const auto pos = p.rfind('/');
  return pos == 0 || pos == std::string::npos ? std::string("/") : p.substr(0, pos);
}

// sockaddr_un for `path`; nothing when it does not fit with its terminating
// zero.
std::optional<std::pair<sockaddr_un, socklen_t>> unix_address(std::string_view path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

// Checks one directory on the way from a resolved directory to the root: a
// principal that can replace or write into any of them could swap what is
// below it (a socket between our bind and the peer's connect, a directory
// between its making and its hand-over) for its own.
std::optional<IoError> check_ancestor(const std::string& ancestor, std::string_view dir, const DirChainUse& use) {
  struct stat st {};
  if (::lstat(ancestor.c_str(), &st) != 0) {
    const int err = errno;
    return os_error(err, fmt::format("ancestor {} of {} directory {} is not accessible: {}", ancestor, use.leaf, dir,
                                     brelk::os_error_text(err)));
  }
  if (S_ISLNK(st.st_mode)) {
    return IoError::refused(
        Kind::PermissionDenied,
        fmt::format("ancestor {} of {} {} is a symlink even after resolving the real "
                    "path — refusing to {} through a directory chain a co-resident principal "
                    "could redirect by replacing it",
                    ancestor, use.leaf, dir, use.act));
  }
  if (!S_ISDIR(st.st_mode)) {
    return IoError::refused(Kind::InvalidInput,
                            fmt::format("ancestor {} of {} {} is not a directory", ancestor, use.leaf, dir));
  }
  const uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return IoError::refused(
        Kind::PermissionDenied,
        fmt::format("ancestor {} of {} {} is owned by uid {} (neither this process's "
                    "uid {} nor root); refusing to {} through a directory chain a co-resident "
                    "principal could rewrite — it could plant a symlink there and win the "
                    "{}",
                    ancestor, use.leaf, dir, st.st_uid, euid, use.act, use.race));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return IoError::refused(
        Kind::PermissionDenied,
        fmt::format("ancestor {} of {} {} has mode {:o}; refusing to {} through a "
                    "directory chain a co-resident principal could write into",
                    ancestor, use.leaf, dir, st.st_mode & 0777, use.act));
  }
  return std::nullopt;
}

// Binds fd at `bind_path`; a path too long for a socket address is refused.
std::expected<void, IoError> bind_at(int fd, const std::string& bind_path) {
  auto addr = unix_address(bind_path);
  if (!addr) {
    return std::unexpected(IoError::refused(
        Kind::InvalidInput,
        fmt::format("socket path {} is too long for a Unix socket address ({} bytes, at most {})",
                    bind_path, bind_path.size(), sizeof(sockaddr_un::sun_path) - 1)));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

// ---- listener marks --------------------------------------------------------
//
// A listener bound here marks its path: a shared lock, owned by an open file
// description, on one byte of the socket's directory at an offset drawn from
// the socket's name. Another start tells a live listener from a stale socket
// file by asking the lock table whether anyone else holds that byte. The
// question never reaches the listener: a probe connection would, and to a
// daemon that takes one connection in its life the probe is that connection.
// A mark lasts while the listener's descriptor is open, or while a child
// the listener was handed to runs (this process looks whenever it binds,
// asks or removes through these functions, or sweeps, and gives up the
// marks of listeners it finds closed), and never past the process; a
// shared lock is never refused, so marking cannot fail for want of it.
//
// The mark of a handed-over listener stays in this process rather than
// going along with the listener: a descriptor of the socket's directory in
// the child would let it list that directory (most are 0711, and one is
// shared by every supervisor of the host) and lay marks of its own there.

// A descriptor closed when it goes out of scope.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) noexcept : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The byte of the directory that stands for `name` (FNV-1a, kept well
// inside the range of a lock offset).
off_t mark_offset(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<off_t>(h & ((std::uint64_t{1} << 62) - 1));
}

struct flock mark_range(short type, std::string_view name) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = mark_offset(name);
  fl.l_len = 1;
  return fl;
}

std::expected<ScopedFd, int> open_dir(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

// A descriptor of `dir` that holds the mark of `name`.
std::expected<ScopedFd, int> take_mark(const std::string& dir, std::string_view name) {
  auto fd = open_dir(dir);
  if (!fd) return fd;
  struct flock fl = mark_range(F_RDLCK, name);
  if (::fcntl(fd->get(), F_OFD_SETLK, &fl) != 0) return std::unexpected(errno);
  return fd;
}

// Whether an open file description other than that of `dir_fd` holds the
// mark of `name` in the directory `dir_fd` opens.
std::expected<bool, int> marked_by_another(int dir_fd, std::string_view name) {
  struct flock fl = mark_range(F_WRLCK, name);
  if (::fcntl(dir_fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(errno);
  return fl.l_type != F_UNLCK;
}

// This process's marks, by the resolved socket path: the directory
// descriptor that holds the mark, the listener it stands for, and the
// children that listener was handed to.
struct MarkEntry {
  int dir_fd = -1;
  int listener_fd = -1;  // -1 once this process's own copy has closed
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<int> children;  // a pidfd of each child that may still listen
  bool for_life = false;      // handed to a child that cannot be watched
};
struct Marks {
  std::mutex mutex;
  std::map<std::string, MarkEntry> entries;
};
Marks& marks() {
  static auto* m = new Marks;  // never destroyed: a bind may run as the process exits
  return *m;
}

// Whether this process's own copy of the listener a mark stands for is
// still open and listening: its descriptor number may since have been
// closed, or reused for another file.
bool own_copy_listening(const MarkEntry& e) {
  struct stat st {};
  if (::fstat(e.listener_fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino)
    return false;
  int listening = 0;
  socklen_t len = sizeof(listening);
  return ::getsockopt(e.listener_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

// Whether the child behind `pidfd` has not ended. Its descriptors are all
// closed by the time its pidfd reports the end. A pidfd that cannot be
// asked counts as a child still running.
bool child_running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r <= 0 || (p.revents & POLLIN) == 0;
}

// Whether a mark is still in force: this process's copy of its listener is
// open, or a child it was handed to may still hold it. Forgets the copy and
// the children found gone.
bool in_force(MarkEntry& e) {
  if (e.listener_fd >= 0 && !own_copy_listening(e)) e.listener_fd = -1;
  std::erase_if(e.children, [](int pidfd) {
    if (child_running(pidfd)) return false;
    ::close(pidfd);
    return true;
  });
  return e.listener_fd >= 0 || !e.children.empty() || e.for_life;
}

// Closes what an entry holds; its mark goes with its directory descriptor.
void release(MarkEntry& e) {
  ::close(e.dir_fd);
  for (const int pidfd : e.children) ::close(pidfd);
  e.children.clear();
}

// Drops the marks whose listeners have gone (their locks go with their
// descriptors). Called with the registry locked.
void sweep_marks(Marks& m) {
  for (auto it = m.entries.begin(); it != m.entries.end();) {
    if (in_force(it->second)) {
      ++it;
      continue;
    }
    release(it->second);
    it = m.entries.erase(it);
  }
}

// Whether a live listener holds `bind_path` (resolved): one of this process
// whose mark is still in force, or one of another process (a mark held
// through another open file description than `own_dir_fd`, a descriptor of
// the socket's directory). Marks of this process whose listeners have gone
// are dropped first.
std::expected<bool, int> held_by_a_listener(const std::string& bind_path, std::string_view name, int own_dir_fd) {
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  sweep_marks(m);
  if (m.entries.contains(bind_path)) return true;
  return marked_by_another(own_dir_fd, name);
}

// Keeps the mark of a listener just bound at `bind_path` for as long as the
// listener is open.
void keep_mark(const std::string& bind_path, ScopedFd dir_fd, int listener_fd) {
  struct stat st {};
  if (::fstat(listener_fd, &st) != 0) return;  // the mark goes with dir_fd
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  sweep_marks(m);
  if (auto it = m.entries.find(bind_path); it != m.entries.end()) {
    release(it->second);
    m.entries.erase(it);
  }
  m.entries.emplace(bind_path, MarkEntry{dir_fd.release(), listener_fd, st.st_dev, st.st_ino, {}, false});
}

// Gives up this process's mark of `bind_path`, if it holds one, and those
// of listeners that have gone.
void drop_mark(const std::string& bind_path) {
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  sweep_marks(m);
  if (auto it = m.entries.find(bind_path); it != m.entries.end()) {
    release(it->second);
    m.entries.erase(it);
  }
}

// Binds fd at `bind_path`; on "address in use" a stale socket file is
// replaced, a live listener never. `mark_fd` holds this bind's own mark.
std::expected<void, IoError> bind_or_replace_stale(int fd, const std::string& bind_path, std::string_view name,
                                                   int mark_fd, std::string_view shown_path) {
  auto first = bind_at(fd, bind_path);
  if (first || first.error().code() != std::errc::address_in_use) return first;

  // Another daemon instance still serving here keeps its socket.
  auto held = held_by_a_listener(bind_path, name, mark_fd);
  if (!held) {
    return std::unexpected(os_error(
        held.error(), fmt::format("{} exists and whether a listener holds it cannot be told ({}) — refusing to "
                                  "displace it; remove it if no daemon serves there",
                                  shown_path, brelk::os_error_text(held.error()))));
  }
  if (*held) {
    return std::unexpected(IoError::refused(
        Kind::AddrInUse,
        fmt::format("{} already has a live listener — refusing to displace it", shown_path)));
  }
  // Only a leftover socket file is ours to remove; a regular file or a
  // directory at a mistyped socket path is somebody's data.
  struct stat st {};
  if (::lstat(bind_path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return std::unexpected(IoError::refused(
        Kind::AddrInUse,
        fmt::format("{} exists and is not a socket — refusing to remove it; move it away or "
                    "choose another socket path",
                    shown_path)));
  }
  if (::unlink(bind_path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return bind_at(fd, bind_path);
}

// mkdir -p: creates `path` after its missing parents.
std::expected<void, IoError> make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto pos = parent.rfind('/');
    if (pos != std::string::npos && pos != 0) {
      if (auto up = make_dirs(parent.substr(0, pos)); !up) return up;
      if (::mkdir(path.c_str(), 0700) == 0) return {};
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(IoError::from_errno(err));
}

// Checks the directory chain of `path` and returns the path to bind: the
// resolved parent joined with the final component. Every later step works on
// that checked, resolved directory, so a link in the path as written cannot be
// swapped between the check and the bind.
struct BindPath {
  std::string dir;   // resolved
  std::string name;  // the final component
  std::string path;  // the two joined
};
std::expected<BindPath, IoError> checked_bind_path(std::string_view path) {
  auto split = split_path(path);
  if (!split) {
    return std::unexpected(IoError::refused(
        Kind::InvalidInput, fmt::format("socket path {} has no parent directory", path)));
  }
  auto resolved = resolve_closed_dir_chain(split->parent);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (split->name.find('\0') != std::string::npos)
    return std::unexpected(IoError::refused(Kind::InvalidInput, "path contains a NUL byte"));
  std::string joined = *resolved == "/" ? "/" + split->name : *resolved + "/" + split->name;
  return BindPath{std::move(*resolved), std::move(split->name), std::move(joined)};
}

// A listening socket at the checked path, bound under the umask lock with
// `umask` (none: the process's own), its path marked as live (see the
// listener marks above); the resolved path it was bound at. On failure no
// socket file is left behind.
struct Bound {
  UnixListener listener;
  std::string path;
};
std::expected<Bound, IoError> bind_listening(std::string_view path, std::optional<mode_t> umask,
                                             ExistingSocketFile existing) {
  auto checked = checked_bind_path(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& bind_path = checked->path;

  UnixListener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(IoError::from_errno(errno));
  // Marked before the bind: a start that finds the new socket file finds
  // its mark too, and never takes the file for a stale one.
  auto mark = take_mark(checked->dir, checked->name);
  if (!mark) {
    return std::unexpected(os_error(
        mark.error(), fmt::format("could not mark {} as listened on ({}); refusing to bind a socket that "
                                  "another start could not tell from a stale one",
                                  path, brelk::os_error_text(mark.error()))));
  }
  auto bind = [&] {
    return existing == ExistingSocketFile::ReplaceStale
               ? bind_or_replace_stale(listener.fd(), bind_path, checked->name, mark->get(), path)
               : bind_at(listener.fd(), bind_path);
  };
  // Even with the process's own umask the section is serialised: another
  // bind may have narrowed the umask for an instant.
  auto bound = umask ? brelk::with_umask(*umask, bind) : brelk::with_umask(brelk::process_umask, bind);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (::listen(listener.fd(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(bind_path.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  keep_mark(bind_path, std::move(*mark), listener.fd());
  return Bound{std::move(listener), bind_path};
}

}  // namespace

IoError IoError::refused(Kind kind, std::string message) {
  std::errc e = std::errc::io_error;
  switch (kind) {
    case Kind::PermissionDenied: e = std::errc::permission_denied; break;
    case Kind::InvalidInput: e = std::errc::invalid_argument; break;
    case Kind::InvalidData: e = std::errc::bad_message; break;
    case Kind::AddrInUse: e = std::errc::address_in_use; break;
    case Kind::Os: break;
  }
  return IoError(kind, std::make_error_code(e), std::move(message));
}

IoError IoError::from_errno(int err) { return os_error(err, brelk::os_error_text(err)); }

std::expected<std::string, IoError> resolve_closed_dir_chain(std::string_view dir, const DirChainUse& use) {
  if (dir.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::refused(
        Kind::InvalidInput,
        fmt::format("{} directory {} is not accessible: path contains a NUL byte", use.leaf, dir)));
  }
  const std::string written(dir);
  char* real = ::realpath(written.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    return std::unexpected(os_error(
        err, fmt::format("{} directory {} is not accessible: {}", use.leaf, dir, brelk::os_error_text(err))));
  }
  const std::string resolved(real);
  std::free(real);
  for (std::string ancestor = resolved;; ancestor = dirname_of(ancestor)) {
    if (auto refusal = check_ancestor(ancestor, dir, use)) return std::unexpected(std::move(*refusal));
    if (ancestor == "/") break;
  }
  return resolved;
}


UnixListener& UnixListener::operator=(UnixListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
}

int UnixListener::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<UnixListener, IoError> bind_peer_owned_uds(std::string_view path,
                                                         std::uint32_t peer_uid) {
  // The socket file must never exist, even for an instant, with a mode that
  // lets anyone but its owner connect.
  auto bound = bind_listening(path, 077, ExistingSocketFile::ReplaceStale);
  if (!bound) return std::unexpected(std::move(bound.error()));
  UnixListener listener = std::move(bound->listener);
  const std::string& bind_path = bound->path;

  auto fail = [&](IoError e) -> std::expected<UnixListener, IoError> {
    ::unlink(bind_path.c_str());
    drop_mark(bind_path);
    return std::unexpected(std::move(e));
  };

  if (::fchown(listener.fd(), peer_uid, static_cast<gid_t>(-1)) != 0) {
    const int err = errno;
    return fail(IoError::refused(
        Kind::PermissionDenied,
        fmt::format("fchown of the listener fd for {} to uid {} failed ({}); refusing to bind a "
                    "socket the intended peer could never connect to",
                    path, peer_uid, brelk::os_error_text(err))));
  }
  if (::fchmod(listener.fd(), 0600) != 0) return fail(IoError::from_errno(errno));

  // The descriptor's mode does not reach the file system entry of a Unix
  // socket: set owner and mode on the file itself, never through a link.
  std::optional<int> file_err;
  if (::lchown(bind_path.c_str(), peer_uid, static_cast<gid_t>(-1)) != 0) {
    file_err = errno;
  } else {
    const int pfd = ::open(bind_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
      file_err = errno;
    } else {
      const std::string proc_path = fmt::format("/proc/self/fd/{}", pfd);
      if (::chmod(proc_path.c_str(), 0600) != 0) file_err = errno;
      ::close(pfd);
    }
  }
  if (file_err) {
    return fail(IoError::refused(
        Kind::PermissionDenied,
        fmt::format("could not set ownership/mode on the bound socket at {} ({}); refusing to "
                    "hand back a socket whose permissions are not what was asked for",
                    path, brelk::os_error_text(*file_err))));
  }

  struct stat st {};
  if (::stat(bind_path.c_str(), &st) != 0) return fail(IoError::from_errno(errno));
  if (st.st_uid != peer_uid || (st.st_mode & 0777) != 0600) {
    return fail(IoError::refused(
        Kind::PermissionDenied,
        fmt::format("bound socket at {} ended up uid={} mode={:o}, wanted uid={} mode=600 — "
                    "refusing rather than returning a socket the intended peer cannot use, or "
                    "that someone else can",
                    path, st.st_uid, st.st_mode & 0777, peer_uid)));
  }
  return listener;
}

namespace {

// The resolved directory and the name of a socket path as a listener's mark
// is keyed; nothing when the directory does not exist (nothing can listen
// there).
std::expected<std::optional<BindPath>, int> resolve_socket_path(std::string_view path) {
  auto split = split_path(path);
  const std::string parent = split ? split->parent : std::string(".");
  std::string name = split ? split->name : std::string(path);
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<BindPath>{};
    return std::unexpected(err);
  }
  std::string dir(real);
  std::free(real);
  std::string joined = dir == "/" ? "/" + name : dir + "/" + name;
  return std::optional<BindPath>(BindPath{std::move(dir), std::move(name), std::move(joined)});
}

}  // namespace

std::expected<bool, IoError> socket_has_a_live_listener(std::string_view path) {
  // A path no socket address can hold has no listener.
  if (path.empty() || path.find('\0') != std::string_view::npos || !unix_address(path)) return false;
  const auto failed = [&](int err) {
    return std::unexpected(os_error(err, fmt::format("whether a listener holds {} cannot be told: {}", path,
                                                     brelk::os_error_text(err))));
  };
  auto where = resolve_socket_path(path);
  if (!where) return failed(where.error());
  if (!*where) return false;
  auto dir = open_dir((*where)->dir);
  if (!dir) return failed(dir.error());
  auto held = held_by_a_listener((*where)->path, (*where)->name, dir->get());
  if (!held) return failed(held.error());
  return *held;
}

void remove_socket_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return;
  auto where = resolve_socket_path(path);
  // The file goes before the mark: while it stands, a start that finds it
  // must not take it for a stale one and bind a socket this removal would
  // then take away.
  (void)::unlink(std::string(path).c_str());
  if (where && *where) drop_mark((*where)->path);
}

void keep_mark_for_child(const UnixListener& listener, pid_t child) {
  struct stat st {};
  if (!listener.valid() || ::fstat(listener.fd(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  // Opened while the child cannot yet have been reaped, so the pid is still
  // that child's.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  sweep_marks(m);
  for (auto& [path, e] : m.entries) {
    if (e.dev != st.st_dev || e.ino != st.st_ino) continue;
    if (pidfd >= 0)
      e.children.push_back(pidfd);
    else
      e.for_life = true;
    return;
  }
  if (pidfd >= 0) ::close(pidfd);
}

void give_up_closed_marks() {
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  sweep_marks(m);
}

std::expected<void, IoError> create_socket_dir(std::string_view path) {
  if (path.empty())
    return std::unexpected(IoError::refused(Kind::InvalidInput, "socket directory path is empty"));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::refused(Kind::InvalidInput, "path contains a NUL byte"));
  return make_dirs(std::string(path));
}

std::expected<std::optional<UnixListener>, IoError> adopt_inherited_unix_listener(
    std::string_view name) {
  auto value = brelk::env::read_utf8(name);
  if (!value) return std::optional<UnixListener>{};

  std::string_view digits = *value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = brelk::env::parse_u64(digits);
  const bool is_number = !digits.empty() && digits.front() != '+' && magnitude &&
                         *magnitude <= (negative ? 2147483648ULL : 2147483647ULL);
  if (!is_number) {
    return std::unexpected(IoError::refused(
        Kind::InvalidInput,
        fmt::format("{}={} is not a descriptor number", name, brelk::env::quote_escaped(*value))));
  }
  const long long number = negative ? -static_cast<long long>(*magnitude)
                                    : static_cast<long long>(*magnitude);
  if (number < 0) {
    return std::unexpected(IoError::refused(
        Kind::InvalidInput, fmt::format("{}={} is negative", name, number)));
  }
  const int fd = static_cast<int>(number);

  auto adopted = adopt_listener_descriptor(fd);
  if (!adopted) {
    const DescriptorRefusal& r = adopted.error();
    switch (r.kind) {
      case DescriptorRefusal::Kind::NotOpen: return std::unexpected(IoError::from_errno(r.os_error));
      case DescriptorRefusal::Kind::NotSocket:
        return std::unexpected(IoError::refused(
            Kind::InvalidData,
            fmt::format("{}={} inherited as something that is NOT a socket (mode 0o{:o}); refusing "
                        "to accept on it",
                        name, fd, r.type_bits)));
      case DescriptorRefusal::Kind::NotBoundUnix:
        return std::unexpected(IoError::refused(
            Kind::InvalidData,
            fmt::format("{}={} is a socket but not a BOUND unix socket; refusing to accept on it",
                        name, fd)));
    }
  }
  return std::optional<UnixListener>(std::move(*adopted));
}

std::expected<void, DescriptorRefusal> check_listener_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(DescriptorRefusal{DescriptorRefusal::Kind::NotOpen, errno, 0});
  if (!S_ISSOCK(st.st_mode))
    return std::unexpected(
        DescriptorRefusal{DescriptorRefusal::Kind::NotSocket, 0, static_cast<unsigned>(st.st_mode & S_IFMT)});
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX)
    return std::unexpected(DescriptorRefusal{DescriptorRefusal::Kind::NotBoundUnix, 0, 0});
  return {};
}

std::expected<UnixListener, DescriptorRefusal> adopt_listener_descriptor(int fd) {
  if (auto ok = check_listener_descriptor(fd); !ok) return std::unexpected(ok.error());
  // Inherited across our exec without close-on-exec; it must not leak
  // further into the processes we start.
  (void)brelk::set_cloexec(fd);
  return UnixListener(fd);
}

std::expected<UnixListener, IoError> bind_unix_listener(std::string_view path, std::optional<mode_t> umask,
                                                        ExistingSocketFile existing) {
  auto bound = bind_listening(path, umask, existing);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return std::move(bound->listener);
}

std::expected<std::uint32_t, HardenError> require_peer_uid(std::string_view name, bool enforced) {
  auto value = brelk::env::read_utf8(name);
  if (!value) {
    if (enforced) return std::unexpected(HardenError::peer_uid_unset(std::string(name)));
    brelk::log::warn(
        kLogTarget,
        "peer-UID unset — falling back to own euid (dev mode; would REFUSE with hardening enforced)",
        {brelk::log::field("env_var", name)});
    return own_euid();
  }
  auto uid = brelk::env::parse_u32(brelk::env::trim_whitespace(*value));
  if (!uid) return std::unexpected(HardenError::peer_uid_malformed(std::string(name), *value));
  return *uid;
}

std::uint32_t own_euid() { return ::geteuid(); }

}  // namespace vesk_proc_hardening
