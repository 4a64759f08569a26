/*
 * Checks the two exchanges with the authenticator over its Unix control socket: prepare, sent as
 * frame type 0x0C and answered by 0x0D, and register, sent as 0x07 and answered by 0x08.
 * FakeAuthenticator listens at the fixture's socket path, records the request and plays back a
 * scripted reply, while the client call blocks on the fixture's runtime. Tests then compare the
 * recorded bytes and the parsed result or error text. The listener must exist before the client
 * connects, and its thread must be joined before the record is read. The last test uses a child
 * process, because it needs a listener with another uid.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "common/async_runtime.hpp"
#include "manager/mgr/control_exchange.hpp"
#include "socket_root.hpp"
#include "typed_frame.hpp"

namespace brelk_manager::subcommands::manager::ipc {
namespace {

// Returns a listening descriptor that the caller must close, or -1 when bind or listen fails. An
// existing file at the path is removed first, because bind refuses a path that exists and several
// cases use the same one. The address starts zeroed and the copy leaves out the last byte, so
// sun_path stays terminated.
int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sent before it went quiet for `quiet_ms`.
std::string drain(int fd, int quiet_ms) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The client keeps its connection open while it waits for the reply, so end of file cannot
    // mark the end of the request; silence does. The wait starts anew after each chunk.
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A scripted authenticator: takes one connection, keeps what it was sent,
// answers with `reply` (or nothing) and closes.
class FakeAuthenticator {
 public:
  // The socket is listening before the constructor returns, so a client can connect at once, even
  // if the thread has not reached accept. The thread captures this, so the object must stay where
  // it is. Each exchange lasts at least the 300 ms of silence that drain waits for; hold_ms adds
  // to that before the reply.
  FakeAuthenticator(std::string path, std::string reply, int hold_ms = 0) : path_(std::move(path)) {
    fd_ = listen_at(path_);
    thread_ = std::thread([this, reply = std::move(reply), hold_ms] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      received_ = drain(c, 300);
      if (hold_ms > 0) ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
      // A reply that does not get through shows in the client's outcome.
      if (!reply.empty()) std::ignore = ::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // Shutting the listener down wakes a thread still waiting in accept when no client came; without
  // that the join would hang. The descriptor is closed only after the join, so the thread cannot
  // use a number that has been given out again.
  ~FakeAuthenticator() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Joining makes the thread's write to received_ complete and visible here. An empty thread takes
  // its place so that the next join, here or in the destructor, finds one that is joinable. Call
  // it only after a client has connected, or it waits in accept.
  const std::string& received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  // Started in the constructor's body and not its initializer list, so received_, declared after
  // it, already exists when the thread writes to it.
  std::thread thread_;
  std::string received_;
};

using test_support::typed_frame;

std::string render(const brelk::Error& e) { return e.chain(); }

const std::string kKey(64, 'a');
const std::string kSig(128, 'b');

class ControlExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test uses a socket path under
    // a root that is not usable.
    if (!root_.ok()) GTEST_SKIP() << "no private directory chain for test sockets";
    auto rt = brelk::async::Runtime::start(2);
    ASSERT_TRUE(rt.has_value());
    runtime_.emplace(std::move(*rt));
  }
  // The timeout is in seconds; the deadline test below passes 1 and expects "after 1s".
  PrepareRequest prepare_request(std::uint64_t timeout = 30) {
    return PrepareRequest{sock_, "0b3a0c52-94a1-4e6b-8d2c-000000000001", "crewai-worker", "h1", "org1",
                          std::string(64, 'f'), timeout};
  }
  std::expected<Prepared, brelk::Error> prepare(std::uint64_t timeout = 30) {
    return runtime_->block_on(prepare_via_control_socket(prepare_request(timeout)));
  }
  std::expected<Registered, RegisterFailure> deliver() {
    return runtime_->block_on(deliver_via_control_socket(
        RegisterRequest{sock_, "crewai-worker", "alice", "0b3a0c52-94a1-4e6b-8d2c-000000000001",
                        brelk::SecretBytes::from_string("ORG.TOKEN"), 30}));
  }
  test_support::SocketRoot root_;
  std::string sock_ = root_ / "auth-control.sock";
  std::optional<brelk::async::Runtime> runtime_;
};

TEST_F(ControlExchange, PrepareSendsTheFrameAndReadsTheKeyAndProof) {
  // Upper-case hex is valid, and the client must hand it back as received, not in lower case. The
  // unknown field extra must not disturb it.
  const std::string key_upper(64, 'A');
  FakeAuthenticator auth(sock_, typed_frame(0x0D, R"({"agent_public_key":")" + key_upper + R"(","pop_signature":")" + kSig +
                                               R"(","extra":1})"));
  auto got = prepare();
  ASSERT_TRUE(got.has_value()) << render(got.error());
  EXPECT_EQ(got->agent_public_key, key_upper);
  EXPECT_EQ(got->pop_signature, kSig);
  const std::string body =
      R"({"agent_id":"0b3a0c52-94a1-4e6b-8d2c-000000000001","agent_class":"crewai-worker","enroll_pop":{"id_token_hash_hex":")" +
      std::string(64, 'f') + R"(","agent_class":"crewai-worker","hostname":"h1","org_id":"org1"}})";
  // The agent class appears twice, once at the top level and once inside enroll_pop next to the
  // token hash, host name and organisation.
  EXPECT_EQ(auth.received(), typed_frame(0x0C, body));
}

// The rows go from frame type through JSON to single fields and then to the framing itself. An
// error string outranks a valid key and proof, while an error that is not a string, such as 7, is
// ignored. Key lengths of 63 and 66 digits fail, and so do 64 characters ending in zz. The raw
// frames start with a four-byte big-endian length: 00 01 00 01 is 65537, and the last row
// announces 9 bytes but carries 3. Those strings need an explicit size because they contain zero
// bytes.
TEST_F(ControlExchange, PrepareReplyRefusals) {
  const std::string ctx = "Authenticator prepare handshake (MSG_REGISTER_PREPARE_REQ): ";
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {typed_frame(0x0E, "{}"), "unexpected prepare response type 0x0e, want 0x0D"},
      {typed_frame(0x0D, ""), "parse prepare response JSON: "},
      {typed_frame(0x0D, "[1,2]"), "prepare response missing 'agent_public_key'"},
      {typed_frame(0x0D, R"({"error":"no policy","agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}"),
       "Authenticator rejected prepare: no policy"},
      {typed_frame(0x0D, R"({"error":7,"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}"), ""},
      {typed_frame(0x0D, R"({"agent_public_key":")" + kKey.substr(1) + R"(","pop_signature":")" + kSig + "\"}"),
       "agent_public_key is not 32 hex-encoded bytes"},
      {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + "aa" + R"(","pop_signature":")" + kSig + "\"}"),
       "agent_public_key is not 32 hex-encoded bytes"},
      {typed_frame(0x0D, R"({"agent_public_key":")" + kKey.substr(2) + "zz" + R"(","pop_signature":")" + kSig + "\"}"),
       "agent_public_key is not 32 hex-encoded bytes"},
      {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + "\"}"),
       "prepare response missing 'pop_signature' \u2014 the Authenticator daemon predates the ADR-0023 D-23-2 "
       "enroll-PoP leg; upgrade the agent host"},
      {typed_frame(0x0D, R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig.substr(2) + "\"}"),
       "pop_signature is not 64 hex-encoded bytes"},
      {std::string("\0\0\0\0", 4), "prepare response frame length 0 out of range"},
      {std::string("\0\1\0\1", 4) + "xyz", "prepare response frame length 65537 out of range"},
      {std::string("\0\0", 2), "read prepare response length: failed to fill whole buffer"},
      {std::string("\0\0\0\x09\x0d{}", 7), "read prepare response body: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    FakeAuthenticator auth(sock_, c.reply);
    auto got = prepare();
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.reply;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.reply;
    // Only the start is compared, because the JSON parse error goes on with the parser's own
    // wording.
    EXPECT_TRUE(render(got.error()).starts_with(ctx + c.error)) << render(got.error());
  }
  // The largest reply is read whole.
  std::string big = R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + R"(","pad":")";
  // The 2 leaves room for the closing quote and brace, so the body is exactly 65535 bytes. With
  // the type byte that makes 65536, one less than the 65537 refused above.
  big += std::string(65535 - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), 65535u);
  FakeAuthenticator auth(sock_, typed_frame(0x0D, big));
  EXPECT_TRUE(prepare().has_value());
}

TEST_F(ControlExchange, ConnectFailureAndDeadline) {
  auto none = prepare();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(render(none.error()), "Authenticator prepare handshake (MSG_REGISTER_PREPARE_REQ): connect auth-control.sock at " +
                                      sock_ + ": No such file or directory (os error 2)");
  // The reply would be due after about 3.3 seconds, well past the 1 second deadline. The
  // destructor still waits for the thread, so the test takes that long.
  FakeAuthenticator silent(sock_, "", 3000);
  auto timed = prepare(1);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(render(timed.error()),
            "Authenticator prepare handshake (MSG_REGISTER_PREPARE_REQ): Authenticator prepare handshake timed out after 1s");
}

// The first block runs a whole exchange; the table then calls the classifier directly, without a
// socket. An id is accepted in braces, with a urn:uuid: prefix or without hyphens, but only with
// type Enrolled or Degraded: AlreadyEnrolled is refused even with a valid id. An error string
// outranks an otherwise good answer and is the one case marked rejected, which sets a refusal by
// the authenticator apart from an unusable reply.
TEST_F(ControlExchange, RegisterBodyAndReplyClassification) {
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  {
    FakeAuthenticator auth(sock_, typed_frame(0x08, R"({"type":"Enrolled","client_id":")" + uuid + "\"}"));
    auto got = deliver();
    ASSERT_TRUE(got.has_value()) << render(got.error().error);
    // The id comes back in the spelling of the reply, with upper-case digits and hyphens.
    EXPECT_EQ(got->auth_uuid, uuid);
    EXPECT_FALSE(got->degraded_reason.has_value());
    EXPECT_EQ(auth.received(),
              typed_frame(0x07, R"({"agent_class":"crewai-worker","subject_user_id":"alice","prepared_agent_id":"0b3a0c52-94a1-4e6b-8d2c-000000000001","org_token":"ORG.TOKEN"})"));
  }
  struct Case {
    std::uint8_t type;
    std::string body;
    std::string error;  // empty: accepted
    bool rejected = false;
    std::optional<std::string> reason = std::nullopt;
  } cases[] = {
      {0x08, R"({"type":"Degraded","client_id":"{)" + uuid + R"(}","reason":"tqs down"})", "", false, "tqs down"},
      {0x08, R"({"type":"Degraded","client_id":"urn:uuid:)" + uuid + R"("})", ""},
      {0x08, R"({"type":"Enrolled","client_id":"6f9619ff8b86d011b42d00c04fc964ff"})", ""},
      {0x08, R"({"type":"AlreadyEnrolled","client_id":")" + uuid + "\"}",
       "register response carried no usable auth_uuid (type AlreadyEnrolled); refusing to report a registration that "
       "did not happen"},
      {0x08, R"({"type":"Enrolled","client_id":"not-a-uuid"})",
       "register response carried no usable auth_uuid (type Enrolled); refusing to report a registration that did not "
       "happen"},
      {0x08, "\"text\"",
       "register response carried no usable auth_uuid (type <none>); refusing to report a registration that did not "
       "happen"},
      {0x08, R"({"error":"policy says no","type":"Enrolled","client_id":")" + uuid + "\"}",
       "Authenticator rejected register: policy says no", true},
      {0x0d, "{}", "unexpected register response type 0x0d, want 0x08"},
  };
  for (const auto& c : cases) {
    // A view into the row's string, not a copy; the row outlives both calls that use it.
    auto body = std::span(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size());
    auto got = classify_register_response(c.type, body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body;
      // The reason is read from the same body by a second call. A Degraded reply without one gives
      // no value, just as Enrolled does.
      EXPECT_EQ(degraded_reason_from_register_response(body), c.reason) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().error.message(), c.error);
      EXPECT_EQ(got.error().rejected, c.rejected);
    }
  }
}

TEST(ProvisionBundle, PrintedFormNeverCarriesTheOrgToken) {
  // Redaction is a step of its own before printing: it swaps the token for a hint on how to get a
  // new one and leaves the other fields as they were. The absent agent_id is printed as null, not
  // left out.
  auto b = redact_bundle_for_print(ProvisionBundle{"crewai-worker", "SECRET-ORG-TOKEN", "n1", 1893456000, 17, "h1", std::nullopt});
  EXPECT_EQ(to_pretty_json(b),
            "{\n  \"agent_class\": \"crewai-worker\",\n  \"org_token\": \"<redacted: re-run `enroll` to obtain a fresh "
            "org_token>\",\n  \"registration_nonce\": \"n1\",\n  \"expires_at\": 1893456000,\n  \"audit_id\": 17,\n"
            "  \"hostname\": \"h1\",\n  \"agent_id\": null\n}");
}

// A listener of another uid in a directory anyone may write to is not the
// authenticator: it gets no byte of the request.
TEST_F(ControlExchange, ForeignListenerReceivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as uid 65534";
  // The two rounds differ in who owns the directory. In the first it belongs to root and is
  // world-writable, and the listener's uid 65534 matches neither root, the caller nor the owner.
  // In the second the directory is handed to uid 65534, so the listener is its owner and the
  // exchange must go through.
  for (bool owned_by_listener : {false, true}) {
    const std::string dir = root_.mkdir(owned_by_listener ? "own" : "shared", owned_by_listener ? 0755 : 01777);
    if (owned_by_listener) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    const std::string path = dir + "/auth-control.sock";
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The order matters: once the uid is dropped, the process may no longer change its groups.
      // _exit ends the child without running the test program's exit handlers.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int fd = listen_at(path);
      if (fd < 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(5);
      pollfd p{fd, POLLIN, 0};
      // Ends the child after 20 seconds if no client connects, so that the parent's waitpid
      // returns.
      if (::poll(&p, 1, 20000) <= 0) ::_exit(4);
      const int c = ::accept(fd, nullptr, nullptr);
      // A client that refuses closes its connection, which ends the drain with nothing read. The
      // count is then reported as "0", a value the parent can tell from an empty pipe left by a
      // child that died.
      const std::string got = drain(c, 1500);
      const std::string n = std::to_string(got.size());
      if (::write(report[1], n.data(), n.size()) != static_cast<ssize_t>(n.size())) ::_exit(6);
      const std::string reply = typed_frame(0x0D, R"({"agent_public_key":")" + kKey + R"(","pop_signature":")" + kSig + "\"}");
      ::signal(SIGPIPE, SIG_IGN);
      ::_exit(::write(c, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 7);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char r;
    // Waits until the child is listening; connecting earlier would fail for the wrong reason. The
    // parent has closed its own write end, so a child that exits early gives end of file here and
    // not a hang.
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    auto got = runtime_->block_on(prepare_via_control_socket(
        PrepareRequest{path, "a", "c", "h", "o", std::string(64, 'f'), 30}));
    char buf[32] = {};
    // Blocks until the child has counted what it received, so the number covers everything the
    // client sent.
    const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(report[0]);
    if (owned_by_listener) {
      EXPECT_TRUE(got.has_value()) << render(got.error());
      EXPECT_NE(std::string(buf, n > 0 ? n : 0), "0");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(render(got.error()),
                "Authenticator prepare handshake (MSG_REGISTER_PREPARE_REQ): refusing to send enrollment material to " +
                    path + ": its listener runs as uid 65534, not root, this user (uid 0) or the owner of " + dir +
                    " (uid 0)");
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "0");
    }
  }
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::ipc
