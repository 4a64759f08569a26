// The socket server through real Unix sockets in this process, with short
// limits so its time-outs are reached in milliseconds.
#include "unseal_orch/uds_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "unseal_orch/runtime.hpp"

namespace uds_server_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vesk_unseal_orch;
using orchestrator::Orchestrator;
using uds_server::CommandChannel;
using uds_server::ServerLimits;
using uds_server::UdsServer;
using paths::AuthUuid;
using Bytes = std::vector<std::uint8_t>;

AuthUuid uuid(std::uint8_t fill) {
  AuthUuid u{};
  u.fill(fill);
  return u;
}

std::array<std::uint8_t, 32> master() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

// The tests check waits against 250 ms, a little under the 300 ms set here, because a client's
// stopwatch may start slightly after the server's timer.
ServerLimits short_limits() {
  ServerLimits l;
  l.handshake = 300ms;
  l.enqueue = 300ms;
  l.response = 600ms;
  return l;
}

// A blocking client: sends what it is given, reads until the server closes.
struct Client {
  int fd;
  explicit Client(const std::string& path) : fd(test_support::connect_to(path)) {
    // A server that fails to close would otherwise hang the test. After 10 seconds without data
    // recv fails, and read_all returns what it has so far.
    timeval tv{10, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Sixteen bytes are a whole UUID; a smaller n sends a cut one. MSG_NOSIGNAL turns a write to a
  // closed connection into an error the assertion can report, where SIGPIPE would end the whole
  // test process.
  void send(const AuthUuid& id, std::size_t n = 16) { ASSERT_EQ(::send(fd, id.data(), n, MSG_NOSIGNAL), ssize_t(n)); }
  Bytes read_all() {
    Bytes out;
    std::uint8_t buf[64];
    for (;;) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // Zero is the server closing and a negative value is an error or the receive time-out. Both
      // end the loop, so a test that needs to tell them apart also looks at the log or the elapsed
      // time.
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The full reply to a served client: the two letters and the 32 raw key bytes, 34 in total, with
// no length or separator between them.
Bytes ok_and(std::span<const std::uint8_t> key) {
  Bytes b = text("OK");
  b.insert(b.end(), key.begin(), key.end());
  return b;
}

struct UdsServerTest : ::testing::Test {
  test_support::SocketRoot root;
  // Shared because the listeners and the detached main loop use the channel too, and the loop may
  // still be finishing when the fixture is destroyed.
  std::shared_ptr<CommandChannel> commands;

  void SetUp() override {
    ASSERT_TRUE(root.ok());
    commands = std::make_shared<CommandChannel>(test_support::shared_runtime().executor(), 64);
  }
  // Closing the channel is what ends the main loop. It runs detached, so there is no handle to
  // stop or await it.
  void TearDown() override { commands->close(); }

  std::string sock(const AuthUuid& id) { return paths::unseal_socket_path(root.path(), paths::uuid_hex(id)); }

  // Waits until the listener is set up, so a client may connect as soon as this returns. Refusals
  // come back as the error.
  std::expected<void, vesk_proc_hardening::IoError> spawn(UdsServer& server, AuthUuid id) {
    return test_support::run(server.spawn_listener(id, commands));
  }

  // The real command loop with an IdP that hands out master() at once.
  void start_main_loop(std::shared_ptr<Orchestrator> orch) {
    runtime::MasterKeyFetch fetch = []() -> asio::awaitable<std::expected<brelk::Secret<32>, idp_client::IdpError>> {
      co_return brelk::Secret<32>(master());
    };
    // The coroutine receives its objects as parameters, which are kept in its own frame until the
    // loop ends. Captures would live in the temporary lambda, which is gone once this statement is
    // over.
    asio::co_spawn(test_support::shared_runtime().executor(),
                   [](std::shared_ptr<Orchestrator> o, std::shared_ptr<CommandChannel> c,
                      runtime::MasterKeyFetch f) -> asio::awaitable<void> {
                     try {
                       runtime::LoopSettings settings;
                       co_await runtime::command_loop(*o, *c, std::move(f), settings);
                     } catch (...) {
                     }
                   }(orch, commands, std::move(fetch)),
                   asio::detached);
  }
};

TEST_F(UdsServerTest, MatchingClientGetsOkAndItsKeyOthersGetReject) {
  const std::uint32_t me = ::geteuid();
  // The second agent belongs to another uid, and no listener is started for it. Its UUID is
  // therefore known to the server yet wrong for the socket used in the spoofing step.
  UdsServer server(root.path(), {{uuid(1), me}, {uuid(2), me + 1}}, true, short_limits());
  ASSERT_TRUE(spawn(server, uuid(1)));
  start_main_loop(std::make_shared<Orchestrator>(28800));

  struct stat st {};
  ASSERT_EQ(::stat(sock(uuid(1)).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, me);

  const auto expected = *orchestrator::derive_k_unseal(master(), uuid(1));
  for (int i = 0; i < 2; ++i) {  // the second finds the key held
    Client c(sock(uuid(1)));
    c.send(uuid(1));
    EXPECT_EQ(c.read_all(), ok_and(expected.span()));
  }
  // Capturing starts after the two good clients, so the single log line expected below belongs to
  // the spoofed request.
  brelk::log::Capture cap;
  Client spoof(sock(uuid(1)));
  spoof.send(uuid(2));
  // The refusal stands alone, without OK before it: the UUID is compared before the handshake is
  // acknowledged.
  EXPECT_EQ(spoof.read_all(), text("REJECT"));
  auto lines = cap.find("UUID mismatch — potential spoofing attempt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].get("received"), paths::uuid_hex(uuid(2)));
}

TEST_F(UdsServerTest, ForeignUidIsRejectedBeforeAnythingIsRead) {
  // A listener the "supervisor" bound for another uid, inherited: our own
  // uid reaches the socket file, the peer gate refuses it.
  const std::string path = root / "inherited.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The structure was zeroed above, so the path
  // stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  const std::uint32_t other = ::geteuid() + 1000;
  // The descriptor is tied to the agent's UUID. The expected uid is ours plus 1000, so a
  // connection from this process is bound to be the wrong peer.
  auto server = UdsServer(root.path(), {{uuid(3), other}}, true, short_limits()).with_inherited_fds({{uuid(3), fd}});
  ASSERT_TRUE(spawn(server, uuid(3)));
  EXPECT_FALSE(std::filesystem::exists(sock(uuid(3))));  // adopted, not bound

  brelk::log::Capture cap;
  Client c(path);
  // Nothing is sent: the refusal comes before any read.
  EXPECT_EQ(c.read_all(), text("REJECT"));
  auto audit = cap.find(
      "unseal accept: SO_PEERCRED UID != this agent's cred_uid — no key released (§35.9 Gate 1 / ADR-0026 D-26-2)");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].get("peer_uid"), std::to_string(::geteuid()));
  EXPECT_EQ(audit[0].get("expected_uid"), std::to_string(other));
  EXPECT_EQ(audit[0].get("event"), "unseal.peer_cred_rejected");
}

TEST_F(UdsServerTest, SilentAndShortClientsGetNothing) {
  UdsServer server(root.path(), {{uuid(4), ::geteuid()}}, true, short_limits());
  ASSERT_TRUE(spawn(server, uuid(4)));
  brelk::log::Capture cap;
  Client silent(sock(uuid(4)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.read_all().empty());
  // Without this check a server that closed at once would also pass, since an empty reply looks
  // the same.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  ASSERT_EQ(cap.find("handshake read timed out — peer connected and sent nothing").size(), 1u);

  Client shorter(sock(uuid(4)));
  // One byte short of a UUID. Shutting down the write side then shows the server the end of the
  // input, while the client can still read and confirm that not even REJECT comes back.
  shorter.send(uuid(4), 15);
  ::shutdown(shorter.fd, SHUT_WR);
  EXPECT_TRUE(shorter.read_all().empty());
}

TEST_F(UdsServerTest, FullChannelAndSilentMainLoopEndInError) {
  UdsServer server(root.path(), {{uuid(5), ::geteuid()}}, true, short_limits());
  ASSERT_TRUE(spawn(server, uuid(5)));
  // Nobody reads the channel: 64 waiting commands fill it.
  for (int i = 0; i < 64; ++i) {
    orchestrator::OrchestratorCommand filler;
    // The channel was made with room for 64, so each of these sends succeeds at once and the next
    // request has to wait for space.
    ASSERT_TRUE(commands->try_send(filler));
  }
  brelk::log::Capture cap;
  {
    Client c(sock(uuid(5)));
    c.send(uuid(5));
    const auto t0 = std::chrono::steady_clock::now();
    // The two words arrive together because OK confirms the UUID before the request is queued. A
    // later failure can only be added after it, so a client must not take OK alone as success.
    EXPECT_EQ(c.read_all(), text("OKERROR"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_EQ(cap.find("orchestrator did not accept the request within the enqueue window — refusing rather than "
                       "parking a peer that has already been ACKed")
                  .size(),
              1u);
  }
  // Room, but the loop takes the request and never answers.
  while (commands->try_receive()) {
  }
  // The command now fits in the emptied channel, where it stays because no loop is running. The
  // wait that runs out is the one for the response, 600 ms, not the one for queueing.
  Client c(sock(uuid(5)));
  c.send(uuid(5));
  EXPECT_EQ(c.read_all(), text("OKERROR"));
  EXPECT_EQ(cap.find("orchestrator response timed out").size(), 1u);
  auto kept = commands->try_receive();  // the request is still held here
  ASSERT_TRUE(kept);
  // The dead receiver is the mark by which the orchestrator drops abandoned requests from its
  // queue.
  EXPECT_FALSE(kept->request.reply->receiver_alive());  // its connection gave up
}

TEST_F(UdsServerTest, SeventeenthConnectionIsDroppedWhileAnotherAgentIsServed) {
  auto limits = short_limits();
  // Far longer than the test needs, so none of the silent clients times out and frees its place
  // before the seventeenth connects.
  limits.handshake = 10s;  // the 16 silent clients hold their permits
  UdsServer server(root.path(), {{uuid(6), ::geteuid()}, {uuid(7), ::geteuid() + 1}}, false, limits);
  // Dev bypass, no uid listed for uuid(8): our own euid is expected.
  ASSERT_TRUE(spawn(server, uuid(6)));
  ASSERT_TRUE(spawn(server, uuid(8)));
  start_main_loop(std::make_shared<Orchestrator>(28800));
  brelk::log::Capture cap;
  std::vector<std::unique_ptr<Client>> held;
  // Held by pointer because Client closes its descriptor in the destructor and has no move of its
  // own. A copied Client would close the same descriptor twice.
  for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<Client>(sock(uuid(6))));  // silent: in the handshake
  // Gives the server time to accept all sixteen and count them, so that the next connection is the
  // one over the limit.
  std::this_thread::sleep_for(300ms);
  Client extra(sock(uuid(6)));
  EXPECT_TRUE(extra.read_all().empty());  // closed at once
  ASSERT_EQ(cap.find("refusing a connection: per-listener concurrency cap reached; dropping rather than queueing an fd")
                .size(),
            1u);
  Client other(sock(uuid(8)));
  other.send(uuid(8));
  // Served while the first listener is full, which shows that the limit is counted per listener
  // and not for the whole server.
  EXPECT_EQ(other.read_all(), ok_and(orchestrator::derive_k_unseal(master(), uuid(8))->span()));
  // The silent clients leave and their connections end before the server.
  held.clear();
  // Connections notice the closed peers on the shared runtime's threads. The pause lets them
  // finish before the server object leaves scope.
  std::this_thread::sleep_for(500ms);
}

TEST_F(UdsServerTest, SetUpRefusals) {
  // No uid while the gate is enforced: refused, nothing bound.
  UdsServer strict(root.path(), {}, true, short_limits());
  auto ungated = spawn(strict, uuid(9));
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error().message(), "no per-agent expected peer UID for auth_uuid — refusing ungated unseal listener");
  EXPECT_FALSE(std::filesystem::exists(sock(uuid(9))));

  // An inherited descriptor that is a regular file.
  const std::string file = root / "plain.txt";
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);
  // Makes sure that the number lies above standard input, output and error, so the refusal below
  // concerns the file type.
  ASSERT_GE(fd, 3);
  auto server = UdsServer(root.path(), {{uuid(10), ::geteuid()}}, true, short_limits()).with_inherited_fds({{uuid(10), fd}});
  auto r = spawn(server, uuid(10));
  ASSERT_FALSE(r);
  // The mode shown holds the type bits alone, in octal: 0100000 is a regular file. The permissions
  // 0600 are left out.
  EXPECT_EQ(r.error().message(), "inherited unseal listener fd " + std::to_string(fd) + " for " +
                                     paths::uuid_hex(uuid(10)) +
                                     " is not a socket (mode 0o100000) — refusing to accept on it");
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // left open
  ::close(fd);
  // The same number after closing gives a different refusal, "is not open", so the descriptor is
  // looked up before its type is judged.
  auto closed = uds_server::adopt_inherited_listener(fd, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message().rfind("inherited unseal listener fd " + std::to_string(fd) + " for x is not open (", 0), 0u);
}

TEST_F(UdsServerTest, CleanupRemovesSocketsAndBindTemporariesOnly) {
  std::filesystem::create_directories(root / "unseal");
  // The first two names must go. A bare .sock has nothing before the suffix and b.sock.bak does
  // not end in it, so both stay, which rules out a simple search for .sock within the name.
  for (const char* name : {"a1.sock", ".puds-x.tmp", "notes.txt", ".sock", "b.sock.bak"}) std::ofstream(root / ("unseal/" + std::string(name))) << "x";
  UdsServer::cleanup(root.path());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root / "unseal")) left.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".sock", "b.sock.bak", "notes.txt"}));
  UdsServer::cleanup(root / "missing");  // nothing to list: nothing happens
}

}  // namespace uds_server_test
