// Socket gates: binding a listening Unix socket that only its one peer uid
// can use, the directory for such sockets, adoption of a listener inherited
// from the parent process, and the expected peer uid of a server socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "proc_hardening/error.hpp"

namespace vesk_proc_hardening {

// An operating-system I/O failure of a socket operation: its kind, the
// underlying error code (or the errc equivalent of the kind) and the text.
class IoError {
 public:
  enum class Kind { PermissionDenied, InvalidInput, InvalidData, AddrInUse, Os };

  IoError(Kind kind, std::error_code code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  // A refusal of this module: the code is the errc equivalent of `kind`.
  static IoError refused(Kind kind, std::string message);
  // The failure of a system call: kind and text from errno ("No such file
  // or directory (os error 2)").
  static IoError from_errno(int err);

  Kind kind() const { return kind_; }
  std::error_code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::error_code code_;
  std::string message_;
};

// An owned listening Unix stream socket descriptor; closed on destruction.
class UnixListener {
 public:
  UnixListener() = default;
  explicit UnixListener(int fd) noexcept : fd_(fd) {}
  UnixListener(UnixListener&& o) noexcept : fd_(o.release()) {}
  UnixListener& operator=(UnixListener&& o) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener();

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
};

// Binds a listening socket at `path` that only `peer_uid` can use (owner
// peer_uid, mode 0600). Refuses a parent directory chain that another
// principal could change (links, foreign owners, group- or other-writable
// directories) and a path where a live listener holds (see
// socket_has_a_live_listener); a stale socket file is replaced. The path is
// marked as live while the listener is open (or, handed over, while its
// child runs: keep_mark_for_child). On failure nothing is left behind.
std::expected<UnixListener, IoError> bind_peer_owned_uds(std::string_view path,
                                                         std::uint32_t peer_uid);

// Creates the directory and every missing parent with mode 0700 (subject to
// the umask); an existing directory is not an error.
std::expected<void, IoError> create_socket_dir(std::string_view path);

// What a checked directory chain is for, in the words of its refusals:
// "ancestor A of <leaf> D has mode 777; refusing to <act> through a directory
// chain …", "… and win the <race>".
struct DirChainUse {
  std::string_view leaf;
  std::string_view act;
  std::string_view race;
};
inline constexpr DirChainUse kSocketParentChain{"socket parent", "bind", "bind-to-rename race"};

// Resolves `dir` (links in it followed) and checks every directory from the
// result up to /: a real directory, owned by root or this process's
// effective uid, writable by neither group nor others, so that no other
// principal can redirect the chain or put anything in it. The resolved path,
// or the refusal naming the first directory that fails. The rule
// bind_peer_owned_uds applies to a socket's parent.
std::expected<std::string, IoError> resolve_closed_dir_chain(std::string_view dir,
                                                             const DirChainUse& use = kSocketParentChain);

// Whether a live listener holds `path`: one bound by bind_peer_owned_uds or
// bind_unix_listener, in this process or another, whose descriptor is still
// open in the binding process, or that was handed to a child that still
// runs (keep_mark_for_child). Such a bind marks its path with a shared lock
// on one byte of the socket's directory, held by the binding process while
// the listener lives and never past that process; this asks the lock table,
// and never connects, so a daemon that takes one connection in its life is
// not handed a probe for it. (A process notices that a listener of its own
// has closed, or that a child it handed one to has ended, when it next
// binds, asks or removes a socket file through these functions or calls
// give_up_closed_marks; until then, or its end, others still see the path
// held. Never the other way round.) A socket file whose listener did not
// mark it (another program's) counts as stale. False for a path no socket
// address can hold or whose directory does not exist; an error when the
// lock table cannot be asked.
std::expected<bool, IoError> socket_has_a_live_listener(std::string_view path);

// The one rule for a listener handed to a child: called once the child is
// started (before it can have been reaped) with this process's copy of the
// listener, bound here through this kit or a duplicate of one. The path
// stays marked while the child runs, whether or not this process keeps a
// copy. The mark stays in this process: the child is given no descriptor of
// the socket's directory, which would let it list that directory and lay
// marks there. A child whose end cannot be watched (no pidfd) leaves the
// mark in force until this process ends. Nothing for a listener this
// process did not mark.
void keep_mark_for_child(const UnixListener& listener, pid_t child);

// Gives up the marks of this process's listeners that have closed and of
// those handed to children that have ended: for a process that hands
// listeners over and may bind nothing for a long while, so that a path is
// seen free soon after its child ends.
void give_up_closed_marks();

// Removes a daemon's own socket file at `path` (a missing file is no error)
// and then gives up this process's mark of the path, so that once its
// listener is closed another start may bind there at once.
void remove_socket_file(std::string_view path);

// What a plain bind does with a file already at its path.
enum class ExistingSocketFile {
  // The bind fails ("Address already in use").
  Refuse,
  // A stale socket file (no live listener holds it, see
  // socket_has_a_live_listener) is replaced; a live listener or a file of
  // another kind is refused and left alone.
  ReplaceStale,
};

// Binds a listening Unix socket at `path` with the ancestor checks of
// bind_peer_owned_uds, under the umask lock with `umask` (none: the process's
// own), so the file is never created wider than the caller asked, and marks
// the path as live while the listener is open. Sets no owner or mode
// afterwards. On failure no socket file is left behind.
std::expected<UnixListener, IoError> bind_unix_listener(std::string_view path, std::optional<mode_t> umask,
                                                        ExistingSocketFile existing);

// Why an inherited descriptor is no listener we can accept on.
struct DescriptorRefusal {
  enum class Kind {
    NotOpen,       // fstat failed: os_error
    NotSocket,     // type_bits: the mode masked with S_IFMT (0o100000 for a file)
    NotBoundUnix,  // a socket, but getsockname fails or reports another family
  };
  Kind kind;
  int os_error = 0;
  unsigned type_bits = 0;
};

// Checks that `fd` is an open socket bound in the Unix family. Nothing else is
// checked (not the path, the socket type or whether it listens).
std::expected<void, DescriptorRefusal> check_listener_descriptor(int fd);
// The check, then the descriptor taken over as a listener and marked
// close-on-exec. On a refusal the descriptor is left open.
std::expected<UnixListener, DescriptorRefusal> adopt_listener_descriptor(int fd);

// The listening Unix socket whose descriptor number the parent passed in the
// variable `name`; nothing when the variable is unset. The descriptor is
// marked close-on-exec so that it is not handed on to our own children.
std::expected<std::optional<UnixListener>, IoError> adopt_inherited_unix_listener(
    std::string_view name);

// The uid a server admits, from the variable `name`. Unset: PeerUidUnset when
// `enforced`, otherwise the own effective uid with a warning. A value that
// is not a decimal uid is refused in both modes.
std::expected<std::uint32_t, HardenError> require_peer_uid(std::string_view name, bool enforced);

// The effective uid of the process.
std::uint32_t own_euid();

}  // namespace vesk_proc_hardening
