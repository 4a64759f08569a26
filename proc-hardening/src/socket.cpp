#include "proc_hardening/socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// Binds fd at `bind_path`; on "address in use" a stale socket file is
// replaced, a live listener never.
std::expected<void, IoError> bind_or_replace_stale(int fd, const std::string& bind_path,
                                                   std::string_view shown_path) {
  auto first = bind_at(fd, bind_path);
  if (first || first.error().code() != std::errc::address_in_use) return first;

  // Another daemon instance still serving here keeps its socket.
  if (socket_has_a_live_listener(bind_path)) {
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
std::expected<std::string, IoError> checked_bind_path(std::string_view path) {
  auto split = split_path(path);
  if (!split) {
    return std::unexpected(IoError::refused(
        Kind::InvalidInput, fmt::format("socket path {} has no parent directory", path)));
  }
  auto resolved = resolve_closed_dir_chain(split->parent);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (split->name.find('\0') != std::string::npos)
    return std::unexpected(IoError::refused(Kind::InvalidInput, "path contains a NUL byte"));
  return *resolved == "/" ? "/" + split->name : *resolved + "/" + split->name;
}

// A listening socket at the checked path, bound under the umask lock with
// `umask` (none: the process's own); the resolved path it was bound at. On
// failure no socket file is left behind.
struct Bound {
  UnixListener listener;
  std::string path;
};
std::expected<Bound, IoError> bind_listening(std::string_view path, std::optional<mode_t> umask,
                                             ExistingSocketFile existing) {
  auto checked = checked_bind_path(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& bind_path = *checked;

  UnixListener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(IoError::from_errno(errno));
  auto bind = [&] {
    return existing == ExistingSocketFile::ReplaceStale ? bind_or_replace_stale(listener.fd(), bind_path, path)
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

bool socket_has_a_live_listener(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  auto addr = unix_address(path);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool live = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) == 0) {
    live = true;
  } else if (errno == EAGAIN) {
    // A listener whose backlog is full is still alive; it must not be
    // displaced.
    live = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 1 && (p.revents & POLLOUT) != 0) {
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      live = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return live;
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
