#include "proc_hardening/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <utility>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "fixtures.hpp"

namespace vph = vesk_proc_hardening;
using IoKind = vph::IoError::Kind;

namespace {

// A forked child killed and reaped when the test leaves, however it leaves,
// unless the test reaped it first (and set it to 0).
struct ReapOnExit {
  pid_t& child;
  ~ReapOnExit() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    test::wait_child(child);
  }
};

// A plain Unix listener at `path`, outside the function under test.
int raw_listener(const std::string& path, int backlog = 16) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using test::as_uid;
using test::connect_to;

class Bind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok()) << "no private base directory for test sockets";
  }
  test::SocketRoot root;
};

TEST_F(Bind, SocketEndsOwnedByThePeerWithMode0600AndAccepts) {
  if (::geteuid() != 0) GTEST_SKIP() << "switches uids and owners: needs root";
  const std::string dir = root.mkdir("s", 0711);
  const std::string path = dir + "/peer.sock";
  auto l = vph::bind_peer_owned_uds(path, 65534);
  ASSERT_TRUE(l.has_value()) << l.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The listener stays blocking, as bind created it.
  EXPECT_EQ(::fcntl(l->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC, 0);

  // The peer connects and is accepted; another unprivileged uid cannot even
  // connect.
  EXPECT_EQ(as_uid(65534, [&] { return connect_to(path) >= 0 ? 0 : 1; }), 0);
  const int accepted = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  EXPECT_EQ(as_uid(65533, [&] { return connect_to(path) == -EACCES ? 0 : 1; }), 0);
}

TEST_F(Bind, UnsafeAncestorsAreRefusedBeforeAnythingIsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "switches uids and owners: needs root";
  const std::string sticky = root.mkdir("sticky", 01777);
  root.mkdir("g775", 0775);
  const std::string under775 = root.mkdir("g775/inner", 0700);
  const std::string foreign = root.mkdir("foreign", 0700);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string good = root.mkdir("good", 0700);
  const std::string link = root / "link";
  ASSERT_EQ(::symlink(sticky.c_str(), link.c_str()), 0);
  const std::string file = root / "file";
  std::ofstream(file) << "x";
  const std::string euid = std::to_string(::geteuid());

  struct Case {
    std::string path;
    IoKind kind;
    std::string message;
  };
  const Case cases[] = {
      {sticky + "/a.sock", IoKind::PermissionDenied,
       "ancestor " + sticky + " of socket parent " + sticky +
           " has mode 777; refusing to bind through a directory chain a co-resident principal "
           "could write into"},
      {under775 + "/a.sock", IoKind::PermissionDenied,
       "ancestor " + root / "g775" + " of socket parent " + under775 +
           " has mode 775; refusing to bind through a directory chain a co-resident principal "
           "could write into"},
      {foreign + "/a.sock", IoKind::PermissionDenied,
       "ancestor " + foreign + " of socket parent " + foreign + " is owned by uid 65534 (neither "
           "this process's uid " + euid + " nor root); refusing to bind through a directory chain "
           "a co-resident principal could rewrite — it could plant a symlink there and win the "
           "bind-to-rename race"},
      // A link is resolved first; the directory it leads to is what is checked.
      {link + "/a.sock", IoKind::PermissionDenied,
       "ancestor " + sticky + " of socket parent " + link +
           " has mode 777; refusing to bind through a directory chain a co-resident principal "
           "could write into"},
      {good + "/missing/a.sock", IoKind::Os,
       "socket parent directory " + good + "/missing is not accessible: No such file or directory "
           "(os error 2)"},
      {file + "/a.sock", IoKind::InvalidInput,
       "ancestor " + file + " of socket parent " + file + " is not a directory"},
      {file + "/sub/a.sock", IoKind::Os,
       "socket parent directory " + file + "/sub is not accessible: Not a directory (os error 20)"},
      {"a.sock", IoKind::InvalidInput, "socket path a.sock has no parent directory"},
      {"/", IoKind::InvalidInput, "socket path / has no parent directory"},
      {good + "/" + std::string(120, 'x'), IoKind::InvalidInput,
       "socket path " + good + "/" + std::string(120, 'x') + " is too long for a Unix socket "
           "address (" + std::to_string(good.size() + 121) + " bytes, at most 107)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = vph::bind_peer_owned_uds(c.path, 65534);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(vph::bind_peer_owned_uds(good + std::string("/x\0y", 4), 0).error().message(),
            "path contains a NUL byte");
  // Nothing was created anywhere.
  for (const std::string& d : {sticky, under775, foreign, good}) {
    EXPECT_FALSE(std::filesystem::exists(d + "/a.sock")) << d;
  }
}

TEST_F(Bind, BindsThroughALinkIntoTheResolvedDirectory) {
  const std::string good = root.mkdir("good", 0700);
  const std::string link = root / "via";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  auto l = vph::bind_peer_owned_uds(link + "/a.sock", ::geteuid());
  ASSERT_TRUE(l.has_value()) << l.error().message();
  struct stat st {};
  EXPECT_EQ(::lstat((good + "/a.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// Whether a connection waits in the listener's queue, without waiting.
bool a_connection_waits(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A listener bound through the kit in another process, as a second daemon
// meets its first: neither displaced nor disturbed. The binds that refuse
// never connect (a daemon that takes one connection in its life would take
// the probe for it), and the listener then serves its one peer. Once its
// process is gone its file is stale and replaced.
TEST_F(Bind, ALiveListenerOfAnotherProcessIsNeitherDisplacedNorDisturbed) {
  const std::string path = root.mkdir("d", 0700) + "/live.sock";
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto l = vph::bind_unix_listener(path, 077, vph::ExistingSocketFile::ReplaceStale);
    if (!l) ::_exit(1);
    char b = 'x';
    if (::write(ready[1], &b, 1) != 1) ::_exit(2);
    if (::read(go[0], &b, 1) != 1) ::_exit(3);  // the other binds are done
    if (a_connection_waits(l->fd())) ::_exit(4);
    if (::write(ready[1], &b, 1) != 1) ::_exit(5);
    const int peer = ::accept(l->fd(), nullptr, nullptr);  // its one peer
    ::_exit(peer >= 0 ? 0 : 6);
  }
  ::close(ready[1]);
  ::close(go[0]);
  // A check that fails midway leaves no child waiting on us.
  ReapOnExit reap{child};
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  EXPECT_EQ(vph::socket_has_a_live_listener(path), true);
  auto r = vph::bind_peer_owned_uds(path, 65534);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::AddrInUse);
  EXPECT_EQ(r.error().code(), std::errc::address_in_use);
  EXPECT_EQ(r.error().message(), path + " already has a live listener — refusing to displace it");
  auto plain = vph::bind_unix_listener(path, std::nullopt, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), path + " already has a live listener — refusing to displace it");

  // The other socket is untouched, was sent nothing, and still serves.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  ASSERT_EQ(::write(go[1], &b, 1), 1);
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the listener found a connection it did not wait for";
  const int c = connect_to(path);
  EXPECT_GE(c, 0);
  EXPECT_EQ(test::wait_child(std::exchange(child, 0)), 0);
  if (c >= 0) ::close(c);
  ::close(ready[0]);
  ::close(go[1]);

  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);
  auto replaced = vph::bind_peer_owned_uds(path, ::geteuid());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
}

TEST_F(Bind, StaleSocketIsReplacedButOtherFilesAreKept) {
  const std::string dir = root.mkdir("d", 0700);
  const std::string path = dir + "/stale.sock";
  ::close(raw_listener(path));  // the file of a dead listener stays behind
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);
  auto l = vph::bind_peer_owned_uds(path, ::geteuid());
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(vph::socket_has_a_live_listener(path), true);

  // A regular file at a mistyped socket path is somebody's data.
  const std::string file = dir + "/config.toml";
  std::ofstream(file) << "keep me";
  auto r = vph::bind_peer_owned_uds(file, ::geteuid());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            file + " exists and is not a socket — refusing to remove it; move it away or choose "
                   "another socket path");
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(Bind, ConcurrentBindsRestoreTheUmask) {
  const std::string dir = root.mkdir("d", 0700);
  const mode_t old = ::umask(022);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      if (vph::bind_peer_owned_uds(dir + "/t" + std::to_string(i) + ".sock", ::geteuid())) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(::umask(old), 022u);
}

// Whether a listener holds a path is told by the mark a bind through the kit
// leaves, never by connecting: a listener that did not mark its path (another
// program's) counts as stale, and neither kind is sent anything. The mark
// lasts while the listener is open, its removal with the file included.
TEST(LiveListener, ToldByTheMarkAloneAndNeverByConnecting) {
  test::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root / "p.sock";
  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);  // nothing there
  EXPECT_EQ(vph::socket_has_a_live_listener(std::string(108, 'a')), false);
  EXPECT_EQ(vph::socket_has_a_live_listener(root / "missing/p.sock"), false);

  const int unmarked = raw_listener(path);
  ASSERT_GE(unmarked, 0);
  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);
  EXPECT_FALSE(a_connection_waits(unmarked));
  ::close(unmarked);

  auto marked = vph::bind_unix_listener(path, 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_EQ(vph::socket_has_a_live_listener(path), true);
  EXPECT_EQ(vph::socket_has_a_live_listener(root.path() + "/./p.sock"), true);  // the same file, written otherwise
  EXPECT_FALSE(a_connection_waits(marked->fd()));
  *marked = vph::UnixListener();
  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);

  // Its own removal gives the path up at once, the listener still open.
  auto again = vph::bind_unix_listener(path, 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  vph::remove_socket_file(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  ::close(raw_listener(path));  // a stale file there again
  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);
}

// A listener handed to a child (a copy of it, as the supervisor hands a
// seat) keeps its path marked while that child runs, though the binding
// process closes its own copies and binds on: a second bind there is
// refused and the child goes on serving. Once the child has ended, reaped
// or not, the path is stale and bound afresh.
TEST(LiveListener, HandedToAChildItStaysMarkedUntilThatChildEnds) {
  test::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root / "handed.sock";
  auto bound = vph::bind_unix_listener(path, 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  vph::UnixListener copy(::fcntl(bound->fd(), F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(copy.valid());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Nothing but the listener goes along (as across a spawn's exec): a
    // copy of this process's mark would keep the path marked by itself.
    // The byte on `ready` says the rest has gone.
    if (::dup2(copy.fd(), 3) != 3 || ::dup2(ready[1], 4) != 4 || ::close_range(5, ~0U, 0) != 0 ||
        ::write(4, "r", 1) != 1)
      ::_exit(1);
    ::close(4);
    const int peer = ::accept(3, nullptr, nullptr);
    if (peer < 0 || ::write(peer, "k", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ReapOnExit reap{child};
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  vph::keep_mark_for_child(copy, child);
  copy = vph::UnixListener();
  *bound = vph::UnixListener();
  // A later bind looks at this process's marks again.
  auto later = vph::bind_unix_listener(root / "later.sock", 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_TRUE(later.has_value()) << later.error().message();

  EXPECT_EQ(vph::socket_has_a_live_listener(path), true);
  auto second = vph::bind_unix_listener(path, 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), path + " already has a live listener — refusing to displace it");
  const int c = connect_to(path);
  ASSERT_GE(c, 0);
  char b = 0;
  EXPECT_EQ(::read(c, &b, 1), 1);
  EXPECT_EQ(b, 'k');
  ::close(c);

  // Ended, and left unreaped: its listener closed with it.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  vph::give_up_closed_marks();
  EXPECT_EQ(vph::socket_has_a_live_listener(path), false);
  auto again = vph::bind_unix_listener(path, 077, vph::ExistingSocketFile::ReplaceStale);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(SocketDir, CreatesMissingParentsWith0700) {
  test::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const mode_t old = ::umask(022);
  const std::string deep = root / "a/b/c";
  EXPECT_TRUE(vph::create_socket_dir(deep).has_value());
  EXPECT_TRUE(vph::create_socket_dir(deep + "/").has_value());  // existing is fine
  ::umask(old);
  for (const std::string& d : {root / "a", root / "a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  std::ofstream(root / "f") << "x";
  auto r = vph::create_socket_dir(root / "f/sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
  EXPECT_FALSE(vph::create_socket_dir("").has_value());
}

TEST(AdoptListener, RefusalsAndAdoption) {
  test::EnvGuard env;
  const std::string var = "VESK_TQS_ASSEMBLER_LISTEN_FD";
  env.unset(var);
  auto none = vph::adopt_inherited_unix_listener(var);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int closed = ::dup(file);
  ::close(closed);
  const std::pair<std::string, std::string> cases[] = {
      {"x5", var + "=\"x5\" is not a descriptor number"},
      {" 5", var + "=\" 5\" is not a descriptor number"},
      {"", var + "=\"\" is not a descriptor number"},
      {"2147483648", var + "=\"2147483648\" is not a descriptor number"},
      {"-3", var + "=-3 is negative"},
      {std::to_string(file), var + "=" + std::to_string(file) +
                                 " inherited as something that is NOT a socket (mode 0o100000); "
                                 "refusing to accept on it"},
      {std::to_string(tcp), var + "=" + std::to_string(tcp) +
                                " is a socket but not a BOUND unix socket; refusing to accept on it"},
      {std::to_string(closed), "Bad file descriptor (os error 9)"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    env.set(var, value);
    auto r = vph::adopt_inherited_unix_listener(var);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
  }
  ::close(file);
  ::close(tcp);

  test::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root / "inherited.sock";
  const int inherited = raw_listener(path);
  ::fcntl(inherited, F_SETFD, 0);  // as it arrives across exec
  env.set(var, "+" + std::to_string(inherited));
  auto adopted = vph::adopt_inherited_unix_listener(var);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
  ASSERT_TRUE(adopted->has_value());
  EXPECT_EQ((*adopted)->fd(), inherited);
  EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(RequirePeerUid, Cases) {
  test::EnvGuard env;
  const std::string var = "VESK_ASSEMBLER_PEER_AGENT_UID";
  env.unset(var);
  auto unset = vph::require_peer_uid(var, true);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(),
            var + " is unset while hardening is enforced — refusing to start (the SO_PEERCRED gate "
                  "would silently fall back to own euid; set the real per-role UID, or set "
                  "VESK_ALLOW_UNHARDENED_DEV=1 for dev)");
  {
    brelk::log::Capture cap;
    EXPECT_EQ(vph::require_peer_uid(var, false), vph::own_euid());
    auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, brelk::log::Level::Warn);
    EXPECT_EQ(events[0].message,
              "peer-UID unset — falling back to own euid (dev mode; would REFUSE with hardening "
              "enforced)");
    EXPECT_EQ(events[0].get("env_var"), var);
  }
  env.set(var, " 1001 ");
  EXPECT_EQ(vph::require_peer_uid(var, true), 1001u);
  env.set(var, "+4294967295");
  EXPECT_EQ(vph::require_peer_uid(var, true), 4294967295u);
  for (const std::string bad : {"", "1001x", "-1", "4294967296"}) {
    env.set(var, bad);
    for (bool enforced : {true, false}) {
      auto r = vph::require_peer_uid(var, enforced);
      ASSERT_FALSE(r.has_value()) << bad;
      EXPECT_EQ(r.error().message(), var + "=\"" + bad +
                                         "\" is not a valid UID — refusing to guess the "
                                         "SO_PEERCRED peer");
    }
  }
}

}  // namespace

namespace {

mode_t file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(Bind, PlainBindUsesTheCallersUmaskAndTouchesOnlyStaleSockets) {
  const std::string dir = root.mkdir("plain", 0700);
  const mode_t old = ::umask(022);

  // A 0660 control socket is created so, never wider for an instant.
  auto group_rw = vph::bind_unix_listener(dir + "/control.sock", 0117, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_TRUE(group_rw.has_value()) << group_rw.error().message();
  EXPECT_EQ(file_mode(dir + "/control.sock"), 0660u);
  // Without a umask of its own the process's applies.
  auto own = vph::bind_unix_listener(dir + "/auth.sock", std::nullopt, vph::ExistingSocketFile::Refuse);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(file_mode(dir + "/auth.sock"), 0755u);
  EXPECT_EQ(::umask(old), 022u);

  // Refuse: any file at the path makes the bind fail, and stays.
  own = vph::UnixListener();
  auto again = vph::bind_unix_listener(dir + "/auth.sock", std::nullopt, vph::ExistingSocketFile::Refuse);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(std::filesystem::exists(dir + "/auth.sock"));

  // ReplaceStale: the dead listener's file is replaced; a live listener and
  // a regular file are refused.
  auto replaced = vph::bind_unix_listener(dir + "/auth.sock", 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(file_mode(dir + "/auth.sock"), 0700u);
  auto live = vph::bind_unix_listener(dir + "/auth.sock", 077, vph::ExistingSocketFile::ReplaceStale);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind(), IoKind::AddrInUse);
  std::ofstream(dir + "/notes") << "keep";
  EXPECT_FALSE(vph::bind_unix_listener(dir + "/notes", 077, vph::ExistingSocketFile::ReplaceStale).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/notes"));

  // The directory chain is checked as for a peer-owned socket.
  const std::string open_dir = root.mkdir("open", 0777);
  auto unsafe = vph::bind_unix_listener(open_dir + "/x.sock", 077, vph::ExistingSocketFile::Refuse);
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().kind(), IoKind::PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/x.sock"));
}

TEST(AdoptListener, TheDescriptorCheckSaysWhichCheckFailedAndLeavesItOpen) {
  using R = vph::DescriptorRefusal::Kind;
  const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int closed = ::dup(file);
  ::close(closed);

  auto not_open = vph::check_listener_descriptor(closed);
  ASSERT_FALSE(not_open.has_value());
  EXPECT_EQ(not_open.error().kind, R::NotOpen);
  EXPECT_EQ(not_open.error().os_error, EBADF);

  auto not_socket = vph::adopt_listener_descriptor(file);
  ASSERT_FALSE(not_socket.has_value());
  EXPECT_EQ(not_socket.error().kind, R::NotSocket);
  EXPECT_EQ(not_socket.error().type_bits, 0100000u);

  auto not_unix = vph::adopt_listener_descriptor(tcp);
  ASSERT_FALSE(not_unix.has_value());
  EXPECT_EQ(not_unix.error().kind, R::NotBoundUnix);

  // Refused descriptors are not ours to close.
  EXPECT_NE(::fcntl(file, F_GETFD), -1);
  EXPECT_NE(::fcntl(tcp, F_GETFD), -1);
  ::close(file);
  ::close(tcp);

  test::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const int inherited = raw_listener(root / "fd.sock");
  ::fcntl(inherited, F_SETFD, 0);
  auto adopted = vph::adopt_listener_descriptor(inherited);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->fd(), inherited);
  EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
}
