// Lazy seats through real sockets and real child processes: nothing starts
// until a client connects, the connection that woke the seat is served by
// the started assembler without reconnecting, an aborted seat starts nothing
// and refuses later connections, and a pair the run loop cannot take is
// reaped.
#include "supervisor/seats.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "supervisor/paths.hpp"

namespace seats_test {

namespace g = vesk_supervisor::graph;
namespace s = vesk_supervisor::seats;
using Clock = std::chrono::steady_clock;
using Result = std::expected<g::SpawnedChild, vesk_supervisor::error::SupervisorError>;

// The recipe's lambdas capture this rig, so it has to outlive every task armed with that recipe. A
// test reads the counters to learn what was started and takes the finished pair from the channel.
struct SeatRig {
  test_support::SocketRoot root;
  std::shared_ptr<g::SeatChannel> channel;
  // The counters are atomic because the seat's task calls the spawn functions on the shared
  // executor while the test's thread reads them.
  std::atomic<int> jits{0};
  std::atomic<int> assemblers{0};
  std::atomic<bool> jit_had_listener{false};
  std::string path;

  // The capacity is the number of undelivered pairs the channel holds; with 1, a single pair left
  // unread makes the next send fail.
  explicit SeatRig(std::size_t capacity = 4)
      : channel(std::make_shared<g::SeatChannel>(test_support::shared_runtime().executor(), capacity)),
        path(root.path() + "/agent-assembler-0.sock") {}

  // A JIT that only sleeps; an assembler that accepts one connection on the
  // listener it inherited and answers "served".
  std::shared_ptr<s::SeatRecipe> recipe() {
    auto r = std::make_shared<s::SeatRecipe>();
    r->agent_id = "a1";
    // The forked child has only the forking thread, and another thread may have held a lock at the
    // fork. It therefore makes nothing but plain system calls and never returns into the test's
    // code.
    r->spawn_jit = [this](std::uint8_t, int tqs_fd) -> Result {
      ++jits;
      // Descriptor 0 is valid, so any value from 0 up counts as a listener.
      jit_had_listener = tqs_fd >= 0;
      const pid_t pid = ::fork();
      if (pid == 0)
        for (;;) ::pause();
      return g::SpawnedChild(pid);
    };
    r->spawn_assembler = [this](std::uint8_t, int seat_fd) -> Result {
      ++assemblers;
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The listener is non-blocking for the seat's own task. With the flag still set, accept
        // would fail at once on an empty queue and this loop would spin. The flag belongs to the
        // open socket, not to the descriptor, so clearing it here also shows through the parent's
        // copy.
        const int flags = ::fcntl(seat_fd, F_GETFL);
        ::fcntl(seat_fd, F_SETFL, flags & ~O_NONBLOCK);
        for (;;) {
          // Connections made before the fork wait in the listener's queue, so this child can still
          // accept them. The loop goes on after each one: two clients queued early are both
          // answered.
          const int c = ::accept(seat_fd, nullptr, nullptr);
          if (c >= 0) {
            (void)!::write(c, "served", 6);
            ::close(c);
          }
        }
      }
      return g::SpawnedChild(pid);
    };
    return r;
  }

  g::TaskHandle arm(std::shared_ptr<s::SeatRecipe> r, bool with_tqs = false) {
    auto listener = vesk_proc_hardening::bind_peer_owned_uds(path, ::geteuid());
    EXPECT_TRUE(listener);
    std::optional<vesk_proc_hardening::UnixListener> tqs;
    if (with_tqs) {
      // The second listener gets a path of its own beside the seat's; without with_tqs the
      // optional stays empty.
      auto bound = vesk_proc_hardening::bind_peer_owned_uds(root.path() + "/assembler-tqs-0.sock", ::geteuid());
      EXPECT_TRUE(bound);
      tqs.emplace(std::move(*bound));
    }
    // Both listeners are moved into the task, so the rig keeps no copy that could hold a socket
    // open after the task ends.
    return s::arm_seat(test_support::shared_runtime().executor(), std::move(r), channel, 0, std::move(*listener),
                       std::move(tqs));
  }

  // Polls every 10 ms and gives up after 20 s with nullopt, so a pair that never arrives fails the
  // test instead of hanging it.
  std::optional<g::SpawnedSeat> wait_seat() {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      if (auto seat = channel->try_receive()) return seat;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

// Reads until end of file or an error, so it returns only once the other end is closed. An empty
// result means that nothing was sent, whether the connection ended cleanly or by a reset.
std::string read_all(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The event is logged before the kill: wait for the process to be gone.
bool gone_soon(pid_t pid) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    // Signal 0 only probes the pid. A killed child that nobody has waited for still answers, so
    // true here means that it was reaped too.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_event(const brelk::log::Capture& cap, std::string_view message) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (!cap.find(message).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LazySeats, TheFirstConnectionStartsOnePairWhoseAssemblerServesIt) {
  SeatRig rig;
  ASSERT_TRUE(rig.root.ok());
  // The capture has to exist before the seat is armed, since the task may log its event before arm
  // returns.
  brelk::log::Capture cap;
  auto task = rig.arm(rig.recipe(), true);
  ASSERT_TRUE(wait_for_event(cap, "seat armed \u2014 endpoint bound, pair not spawned"));
  // Gives a pair started too early time to show up in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.jits, 0) << "nothing starts before a client connects";

  // Both clients connect before any is served, so the second would expose a seat that starts one
  // pair per connection.
  const int first = test_support::connect_to(rig.path);
  const int second = test_support::connect_to(rig.path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  auto seat = rig.wait_seat();
  ASSERT_TRUE(seat);
  EXPECT_EQ(read_all(first), "served") << "the waking connection was not dropped";
  EXPECT_EQ(read_all(second), "served");
  EXPECT_EQ(rig.jits, 1);
  EXPECT_EQ(rig.assemblers, 1);
  EXPECT_TRUE(rig.jit_had_listener);
  EXPECT_EQ(seat->agent_id, "a1");
  ::close(first);
  ::close(second);
  // Neither child ever exits by itself, so the test has to end both.
  g::kill_and_reap(*seat->assembler);
  g::kill_and_reap(*seat->jit);
}

TEST(LazySeats, AnAbortedSeatStartsNothingAndRefusesLaterConnections) {
  SeatRig rig;
  ASSERT_TRUE(rig.root.ok());
  brelk::log::Capture cap;
  auto task = rig.arm(rig.recipe());
  ASSERT_TRUE(wait_for_event(cap, "seat armed \u2014 endpoint bound, pair not spawned"));
  task->cancel_all();
  // Cancelling only asks the task to stop. Waiting for its end makes sure the listener is gone
  // before the next connect is tried.
  test_support::run(task->wait());
  EXPECT_LT(test_support::connect_to(rig.path), 0);
  EXPECT_EQ(rig.jits, 0);
}

// A listener the seat cannot make non-blocking ends the task at its first
// step, named as that step.
TEST(LazySeats, AListenerThatCannotBeMadeNonBlockingEndsTheSeat) {
  SeatRig rig;
  brelk::log::Capture cap;
  // A default-made listener holds no open descriptor, which is what gives error 9 at the first
  // call on it.
  auto task = s::arm_seat(test_support::shared_runtime().executor(), rig.recipe(), rig.channel, 0,
                          vesk_proc_hardening::UnixListener(), std::nullopt);
  test_support::run(task->wait());
  const auto failed = cap.find("seat listener set_nonblocking: Bad file descriptor (os error 9)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get("agent"), "a1");
  EXPECT_TRUE(cap.find("seat armed \u2014 endpoint bound, pair not spawned").empty());
  EXPECT_EQ(rig.jits, 0);
}

TEST(LazySeats, APairTheRunLoopCannotTakeIsReaped) {
  // The hand-over can fail in two ways, a closed channel and a full one; each gets its own rig and
  // its own logged reason.
  for (const bool closed : {true, false}) {
    SeatRig rig(1);
    ASSERT_TRUE(rig.root.ok());
    brelk::log::Capture cap;
    if (closed) {
      rig.channel->close();
    } else {
      // One undelivered pair already fills the channel.
      g::SpawnedSeat filler{"a1", std::nullopt, std::nullopt, 7};
      // Nothing receives the filler, so it keeps the only place taken for the whole round.
      ASSERT_TRUE(rig.channel->try_send(filler));
    }
    auto task = rig.arm(rig.recipe());
    const int client = test_support::connect_to(rig.path);
    ASSERT_GE(client, 0);
    const std::string message = "seat pair could not be registered \u2014 reaping it rather than leaving it unsupervised";
    ASSERT_TRUE(wait_for_event(cap, message));
    auto e = cap.find(message).at(0);
    EXPECT_EQ(e.get("reason"), closed ? "supervisor gone" : "registration channel full");
    for (const char* key : {"jit_pid", "assembler_pid"}) {
      // The test never sees the pair itself, so the pids come from the log event's text fields.
      const pid_t pid = static_cast<pid_t>(std::stol(*e.get(key)));
      EXPECT_TRUE(gone_soon(pid)) << key << " still running";
    }
    ::close(client);
  }
}

TEST(LazySeats, AFailedAssemblerStopsItsJitAndLeavesTheSeatDead) {
  SeatRig rig;
  ASSERT_TRUE(rig.root.ok());
  brelk::log::Capture cap;
  auto recipe = rig.recipe();
  std::atomic<pid_t> jit_pid{0};
  // The original function is copied first; a wrapper calling recipe->spawn_jit would call itself
  // without end.
  auto start_jit = recipe->spawn_jit;
  recipe->spawn_jit = [&](std::uint8_t i, int fd) {
    auto r = start_jit(i, fd);
    if (r) jit_pid = r->pid();
    return r;
  };
  // The JIT has already started when this fails, so the seat is left with half a pair to clean up.
  // EACCES is the error 13 in the expected text, while the last argument is the cause logged
  // separately.
  recipe->spawn_assembler = [](std::uint8_t, int) -> Result {
    return std::unexpected(
        vesk_supervisor::error::SupervisorError::spawn_failed("assembler", EACCES, "uid 60002 may not search it"));
  };
  auto task = rig.arm(recipe);
  const int client = test_support::connect_to(rig.path);
  ASSERT_GE(client, 0);
  // The fixed text alone, and the cause it leaves out on a line of its own.
  ASSERT_TRUE(wait_for_event(cap, "seat Assembler spawn failed: Failed to spawn assembler: Permission denied (os error 13)"));
  // Once the task has ended, the cause is logged, the JIT is stopped and the listener is closed,
  // so the checks below need no polling.
  test_support::run(task->wait());
  const auto causes = cap.find("cause of the seat's spawn failure");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].get("cause"), "uid 60002 may not search it");
  EXPECT_EQ(causes[0].get("index"), "0");
  // This also fails if no JIT was ever started: jit_pid would still be 0, and kill(0, 0) succeeds
  // because it probes the test's own process group.
  EXPECT_NE(::kill(jit_pid, 0), 0);
  EXPECT_EQ(read_all(client), "") << "the waking connection is dropped with the listener";
  ::close(client);
  EXPECT_LT(test_support::connect_to(rig.path), 0);
}

}  // namespace seats_test

namespace seats_test {

TEST(LazySeats, SeatSocketsLandInTheAgentDirectoryOwnedByTheirPeer) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::filesystem::path agent_dir = std::filesystem::path(root.path()) / "a1";
  std::filesystem::create_directory(agent_dir);
  ::chmod(agent_dir.c_str(), 0711);
  // A file left at the path is replaced.
  { std::ofstream(agent_dir / "agent-assembler-0.sock") << "stale"; }
  // As root the peer is another uid, which shows that ownership is really handed over. A plain
  // user cannot give files away, so there the peer is the user itself.
  const std::uint32_t peer = ::geteuid() == 0 ? 60002 : ::geteuid();
  auto seat = s::bind_seat_listener(agent_dir, "a1", 0, peer);
  ASSERT_TRUE(seat) << seat.error().text();
  auto tqs = s::bind_assembler_tqs_listener(agent_dir, "a1", 3, peer);
  ASSERT_TRUE(tqs) << tqs.error().text();
  for (const char* name : {"agent-assembler-0.sock", "assembler-tqs-3.sock"}) {
    struct stat st {};
    // lstat does not follow links, so a symlink to a socket would not pass.
    ASSERT_EQ(::lstat((agent_dir / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, peer) << name;
    // The mask keeps the setuid, setgid and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // On Linux a socket address holds 108 bytes of path, so 120 characters of id are too long under
  // any root.
  const std::string long_id(120, 'x');
  const std::pair<std::string, std::string> refused[] = {
      {"..", "Configuration validation failed: agent-assembler-1 path: unsafe agent_id: agent_id is a traversal "
             "component: \"..\""},
      {long_id, "Configuration validation failed: agent-assembler-1 path: IPC socket path is "},
  };
  for (const auto& [id, text] : refused) {
    auto r = s::bind_seat_listener(agent_dir, id, 1, peer);
    ASSERT_FALSE(r) << id;
    // Only the start is compared, because the rest of the length message depends on the temporary
    // root.
    EXPECT_TRUE(r.error().text().starts_with(text)) << r.error().text();
  }
  // The directory "nobody" was never created, so the bind itself fails, and the error has to name
  // the full path.
  auto missing_dir = s::bind_assembler_tqs_listener(std::filesystem::path(root.path()) / "nobody", "nobody", 0, peer);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().text().starts_with("Failed to bind IPC socket " + root.path() +
                                                     "/nobody/assembler-tqs-0.sock: "))
      << missing_dir.error().text();
}

// The seat's listeners are bound where the pair's launch names them, however
// the per-agent directory is written: its IPC directory is worked out by the
// one rule, trailing slashes aside.
TEST(LazySeats, SeatSocketsLandWhereTheLaunchNamesThemWithTrailingSlashes) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::filesystem::path agent_dir = std::filesystem::path(root.path()) / "a1";
  std::filesystem::create_directory(agent_dir);
  ::chmod(agent_dir.c_str(), 0711);
  const std::uint32_t peer = ::geteuid() == 0 ? 60002 : ::geteuid();
  // All three spellings name the same directory. Each round unlinks its sockets at the end, so the
  // next cannot pass on a socket left by the one before.
  for (const auto& written : std::vector<std::string>{agent_dir.string(), agent_dir.string() + "/", agent_dir.string() + "//"}) {
    SCOPED_TRACE(written);
    auto seat = s::bind_seat_listener(written, "a1", 2, peer);
    ASSERT_TRUE(seat) << seat.error().text();
    auto tqs = s::bind_assembler_tqs_listener(written, "a1", 2, peer);
    ASSERT_TRUE(tqs) << tqs.error().text();
    for (const auto& named : {vesk_supervisor::paths::agent_assembler_socket_path(written, "a1", 2),
                              vesk_supervisor::paths::assembler_tqs_socket_path(written, "a1", 2)}) {
      // Normalising folds repeated slashes, so "a1//x.sock" and "a1/x.sock" compare equal.
      EXPECT_EQ(std::filesystem::path(named).lexically_normal(),
                (agent_dir / std::filesystem::path(named).filename()).lexically_normal());
      struct stat st {};
      EXPECT_EQ(::lstat(named.c_str(), &st), 0) << named;
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << named;
      ::unlink(named.c_str());
    }
  }
  // The last component of "a1/" is an empty name, so a rule that looked for the id there without
  // trimming would append it again and bind under a1/a1.
  EXPECT_FALSE(std::filesystem::exists(agent_dir / "a1")) << "bound one directory too deep";
}

}  // namespace seats_test
