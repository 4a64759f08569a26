// The egress broker over real Unix sockets and real loopback TCP: SOCKS5
// bytes and decisions, resolution through an injected resolver, the
// connection permits, the relay's half-close and drain, and curl as a real
// SOCKS5 client through the system resolver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/open_files.hpp"
#include "http/testing.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "supervisor/egress_broker.hpp"

namespace egress_broker_test {

namespace eb = vesk_supervisor::egress_broker;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::string;

// ---- Plain socket helpers (the test side is deliberately synchronous) ----

bool send_all(int fd, const Bytes& b) {
  // A send may take only part of the buffer, so off tracks what has gone out and the loop
  // continues from there.
  std::size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE would
    // end the test process in the tests where the broker may already have closed.
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `want` bytes, end of stream or `limit`; `eof` tells which.
Bytes read_some(int fd, std::size_t want, std::chrono::milliseconds limit, bool* eof = nullptr) {
  Bytes out;
  // One deadline covers the whole read, so a peer that trickles bytes cannot stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  if (eof) *eof = false;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    // Never takes more than is still wanted, so later bytes stay in the socket for the next read.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    // Both an orderly end and a receive error, such as a reset, count as end of stream. A timeout
    // leaves the loop earlier, with eof still false.
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closes with nothing (more) sent within `limit`.
bool closed_silently(int fd, std::chrono::milliseconds limit = 20s) {
  // Asking for one byte is enough: a byte that arrives makes got non-empty, and a timeout leaves
  // eof false, so both give false.
  bool eof = false;
  Bytes got = read_some(fd, 1, limit, &eof);
  return got.empty() && eof;
}

// Takes int so that values above 127, such as 0xFF, can be listed without a narrowing error; each
// is then cut to one byte.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<char>(v));
  return b;
}

// The ten bytes of a SOCKS5 reply: version, code, a reserved zero, address type 1, then four zero
// address bytes and two zero port bytes. The codes used in these tests are 0 for success, 2 for
// not allowed, 4 for host unreachable, 7 for an unsupported command and 8 for an unsupported
// address type.
Bytes reply(int code) { return hex({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// Puts the greeting, which offers only the method without authentication, and the CONNECT request
// into one buffer, so the broker must cope with both arriving together. The length field is a
// single byte, so host may have at most 255 characters.
Bytes connect_name(const std::string& host, std::uint16_t port) {
  Bytes b = hex({5, 1, 0}) + hex({5, 1, 0, 3, static_cast<int>(host.size())}) + host;
  // The port goes high byte first: 443 becomes 1 and 187, since 1 * 256 + 187 = 443.
  b.push_back(static_cast<char>(port >> 8));
  b.push_back(static_cast<char>(port & 0xFF));
  return b;
}

// A loopback TCP listener with a large backlog; accepts only when asked.
struct TcpListener {
  TcpListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    // The address was bound with port 0, so the kernel picked a free port; it has to be read back
    // before a test can use it.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TcpListener() { ::close(fd); }
  // Polls first, so a connection that never comes gives -1 instead of blocking the test for good.
  // The caller owns and closes the returned descriptor.
  int accept_one(std::chrono::milliseconds limit = 20s) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// A resolver with scripted answers per host, recording every lookup.
class ScriptedResolver final : public eb::Resolver {
 public:
  // The result holds either endpoints or an error, so a row can script a failed lookup as well as
  // an empty one.
  struct Answer {
    eb::ResolveResult result;
    std::chrono::milliseconds delay{0};
  };
  void set(const std::string& host, Answer a) {
    // Tests call set and asked from their own thread while resolve runs on the shared runtime, so
    // the lock guards both the answers and the record of lookups.
    std::lock_guard lock(mu_);
    answers_[host] = std::move(a);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  asio::awaitable<eb::ResolveResult> resolve(std::string host, std::uint16_t port) override {
    // The answer is copied out and the lock released before the timer wait. Holding the mutex
    // across a co_await would block other users meanwhile and might unlock it on another thread.
    Answer a;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is looked up, so a name without a scripted answer still shows
      // up in asked().
      asked_.push_back(host + ":" + std::to_string(port));
      auto it = answers_.find(host);
      if (it == answers_.end()) co_return std::unexpected(brelk::Error("no such host"));
      a = it->second;
    }
    if (a.delay.count() > 0) {
      // The timer suspends only this coroutine and leaves the runtime's thread free for other
      // connections.
      asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return a.result;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
};

asio::ip::tcp::endpoint ep(const char* addr, std::uint16_t port) {
  return {asio::ip::make_address(addr), port};
}

// The fields are kept as logged text, so a port is compared as "443" and an absent address as an
// empty string.
struct Decision {
  std::string reason, decision, host, port, atyp, resolved, cred_uid;
};

// The decision events for `agent` captured so far.
std::vector<Decision> decisions(const brelk::log::Capture& cap, const std::string& agent) {
  std::vector<Decision> out;
  for (const auto& e : cap.find("egress broker decision")) {
    if (e.get("agent_id") != agent) continue;
    // The fields are dereferenced without a check, so every decision record must carry all of
    // them, with empty text where there is nothing to report.
    out.push_back({*e.get("reason"), *e.get("decision"), *e.get("requested_host"), *e.get("port"), *e.get("atyp"),
                   *e.get("resolved_ip"), *e.get("cred_uid")});
  }
  return out;
}

class EgressBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    test_support::shared_runtime();
  }

  // For starts that are expected to succeed, since the broker is taken out of the result; tests of
  // a refused start call eb::start themselves. Each call moves path_ to the new socket.
  eb::Broker start_broker(const std::string& agent, eb::Lanes lanes, std::shared_ptr<eb::Resolver> resolver,
                          std::uint32_t uid = ::geteuid(), std::string name = "egress-broker.sock") {
    path_ = root_ / name;
    auto b = eb::start(test_support::shared_runtime().executor(),
                       eb::BrokerSettings{path_, agent, uid, std::move(lanes), std::move(resolver), nullptr});
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    // The explicit move is needed because *b is an object inside the result, not a local variable
    // that return would move by itself.
    return std::move(*b);
  }

  // A broker whose one endpoint, t.int.example:80, resolves to `target`
  // and is granted loopback.
  eb::Broker loopback_broker(const std::string& agent, const TcpListener& target,
                             std::string name = "egress-broker.sock") {
    auto resolver = std::make_shared<ScriptedResolver>();
    // The request names port 80 but the answer carries the listener's own port. This works because
    // the broker dials the port the resolver returned.
    resolver->set("t.int.example", {std::vector{ep("127.0.0.1", target.port)}});
    eb::Lanes lanes;
    // Without this grant the broker would refuse the loopback answer as a private address and no
    // relay would start.
    lanes["l"].endpoints.push_back({"t.int.example", 80, {"127.0.0.0/8"}});
    return start_broker(agent, std::move(lanes), std::move(resolver), ::geteuid(), std::move(name));
  }

  // A connection through the broker at `path` whose CONNECT to
  // t.int.example:80 succeeded.
  static int relayed(const std::string& path) {
    const int fd = test_support::connect_to(path);
    if (fd < 0) return fd;
    // Twelve bytes are the two-byte method answer plus the ten-byte reply. The caller owns the
    // descriptor on success; a negative result means that nothing is left open.
    if (!send_all(fd, connect_name("t.int.example", 80)) || read_some(fd, 12, 20s) != hex({5, 0}) + reply(0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int dial() const {
    const int fd = test_support::connect_to(path_);
    EXPECT_GE(fd, 0) << path_;
    return fd;
  }

  // Waits until every connection of earlier tests has let its permits go.
  static void await_process_permits(std::size_t n) {
    // Permits are given back on the runtime after a connection ends, a little later than the
    // test's close, so the count has to be polled.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (eb::process_permits_available() != n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    // A failed assertion here returns from this helper only; the calling test carries on with the
    // failure recorded.
    ASSERT_EQ(eb::process_permits_available(), n);
  }

  test_support::SocketRoot root_;
  // The socket of the broker started last, which is the one dial() connects to. A test with
  // several brokers must save each path before starting the next.
  std::string path_;
};

// The rows run one after another on a single broker, so the list of lookups checked at the end
// depends on their order.
TEST_F(EgressBroker, HandshakeAndPolicyDecisionsAnswerWithTheirExactBytes) {
  brelk::log::Capture cap;
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->set("svc.example", {std::vector{ep("127.0.0.1", 443)}});
  resolver->set("a.int.example", {std::unexpected(brelk::Error("temporary failure"))});
  resolver->set("b.int.example", {std::vector<asio::ip::tcp::endpoint>{}});
  resolver->set("c.int.example", {std::vector{ep("::1", 8443)}});
  // The answer takes six seconds, longer than the broker waits for a lookup, so this row ends as
  // resolve_timeout and the address is never judged.
  resolver->set("d.int.example", {std::vector{ep("10.0.0.5", 8443)}, 6000ms});
  eb::Lanes lanes;
  lanes["main"].endpoints.push_back({"svc.example", 443, {}});
  lanes["main"].endpoints.push_back({"*.int.example", 8443, {"127.0.0.0/8"}});
  auto broker = start_broker("dec", lanes, resolver);

  const std::string long_host = std::string(60, 'h') + " \x01" + std::string(8, 'x');
  struct Row {
    const char* name;
    Bytes send;
    Bytes answer;  // everything the broker writes before it closes
    std::string reason;  // empty: no audit record
    std::string host, port, atyp, resolved;
  };
  // The bind row carries both an unsupported command and an unsupported address type; reply 7
  // shows that the command is judged first. Neither that row nor "atyp 5" sends an address, so the
  // broker must refuse without waiting for one. A wrong version in the request gets no reply
  // beyond the method answer. In the literal rows the closing bytes 1, 187 are port 443.
  const Row rows[] = {
      {"ver 4 greeting", hex({4, 1, 0}), "", "", "", "", "", ""},
      {"no acceptable method", hex({5, 1, 2}), hex({5, 0xFF}), "", "", "", "", ""},
      {"bad request ver", hex({5, 1, 0, 4, 1, 0, 3}), hex({5, 0}), "", "", "", "", ""},
      {"bind before atyp", hex({5, 1, 0, 5, 2, 0, 5}), hex({5, 0}) + reply(7), "cmd_not_supported", "", "0", "5", ""},
      {"atyp 5", hex({5, 1, 0, 5, 1, 0, 5}), hex({5, 0}) + reply(8), "atyp_not_supported", "", "0", "5", ""},
      {"atyp 1", hex({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 5, 1, 187}), hex({5, 0}) + reply(2), "literal_ip_not_permitted",
       "10.0.0.5", "443", "1", ""},
      {"atyp 4", hex({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}),
       hex({5, 0}) + reply(2), "literal_ip_not_permitted", "::1", "443", "4", ""},
      {"name 127.0.0.1", connect_name("127.0.0.1", 443), hex({5, 0}) + reply(2), "literal_ip_not_permitted",
       "127.0.0.1", "443", "3", ""},
      {"name ::1", connect_name("::1", 443), hex({5, 0}) + reply(2), "literal_ip_not_permitted", "::1", "443", "3", ""},
      {"empty name", connect_name("", 443), hex({5, 0}) + reply(2), "host_not_in_policy", "", "443", "3", ""},
      {"wrong port", connect_name("svc.example", 80), hex({5, 0}) + reply(2), "host_not_in_policy", "svc.example",
       "80", "3", ""},
      {"long host", connect_name(long_host, 443), hex({5, 0}) + reply(2), "host_not_in_policy",
       std::string(60, 'h') + "??xx", "443", "3", ""},
      {"loopback not granted", connect_name("svc.example", 443), hex({5, 0}) + reply(4),
       "ssrf_private_address_refused", "svc.example", "443", "3", "127.0.0.1"},
      {"resolver error", connect_name("a.int.example", 8443), hex({5, 0}) + reply(4), "resolve_failed",
       "a.int.example", "8443", "3", ""},
      {"no addresses", connect_name("b.int.example", 8443), hex({5, 0}) + reply(4), "resolve_empty", "b.int.example",
       "8443", "3", ""},
      {"::1 is 0.0.0.1, outside the grant", connect_name("c.int.example", 8443), hex({5, 0}) + reply(4),
       "ssrf_private_address_refused", "c.int.example", "8443", "3", "0.0.0.1"},
      {"slow resolver", connect_name("d.int.example", 8443), hex({5, 0}) + reply(4), "resolve_timeout",
       "d.int.example", "8443", "3", ""},
  };
  for (const auto& row : rows) {
    cap.clear();
    const int fd = dial();
    ASSERT_TRUE(send_all(fd, row.send)) << row.name;
    bool eof = false;
    // 64 is more than the longest answer of 12 bytes, so the read runs until the broker closes and
    // stray extra bytes would show up in got.
    const Bytes got = read_some(fd, 64, 20s, &eof);
    ::close(fd);
    EXPECT_TRUE(eof) << row.name;
    EXPECT_EQ(got, row.answer) << row.name;
    // Can be read without waiting, because the broker writes its record before it closes and the
    // end of stream has been seen.
    auto seen = decisions(cap, "dec");
    if (row.reason.empty()) {
      EXPECT_TRUE(seen.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << row.name;
    EXPECT_EQ(seen[0].reason, row.reason) << row.name;
    EXPECT_EQ(seen[0].decision, "deny") << row.name;
    EXPECT_EQ(seen[0].host, row.host) << row.name;
    EXPECT_EQ(seen[0].port, row.port) << row.name;
    EXPECT_EQ(seen[0].atyp, row.atyp) << row.name;
    EXPECT_EQ(seen[0].resolved, row.resolved) << row.name;
    EXPECT_EQ(seen[0].cred_uid, std::to_string(::geteuid())) << row.name;
  }
  // Literals and policy misses never reach the resolver; each other request
  // asked it exactly once.
  EXPECT_EQ(resolver->asked(), (std::vector<std::string>{"svc.example:443", "a.int.example:8443",
                                                         "b.int.example:8443", "c.int.example:8443",
                                                         "d.int.example:8443"}));
}

TEST_F(EgressBroker, DialsOnlyTheCheckedAddressAtTheResolvedPort) {
  brelk::log::Capture cap;
  TcpListener target;
  auto resolver = std::make_shared<ScriptedResolver>();
  // The private first answer is skipped; the granted loopback one is dialled
  // at the port the resolver gave, not the port requested.
  resolver->set("up.int.example", {std::vector{ep("10.0.0.5", 1), ep("::ffff:127.0.0.1", target.port)}});
  // Public after a private one; and the same address wrapped in IPv6. Both
  // dials go to a documentation address that never answers.
  resolver->set("pub.example", {std::vector{ep("10.0.0.5", 443), ep("192.0.2.10", 443)}});
  resolver->set("mapped.example", {std::vector{ep("::ffff:192.0.2.10", 443)}});
  eb::Lanes lanes;
  // Port 9 is only what the policy matches and the agent asks for; the listener is on another
  // port, so reaching it proves that the resolver's port was used.
  lanes["l"].endpoints.push_back({"*.int.example", 9, {"127.0.0.0/8"}});
  lanes["l"].endpoints.push_back({"pub.example", 443, {}});
  lanes["l"].endpoints.push_back({"mapped.example", 443, {}});
  auto broker = start_broker("dial", lanes, resolver);

  const int fd = dial();
  ASSERT_TRUE(send_all(fd, connect_name("up.int.example", 9)));
  EXPECT_EQ(read_some(fd, 12, 20s), hex({5, 0}) + reply(0));
  // An accepted connection shows that the dial really arrived, which the success reply alone would
  // not.
  const int far = target.accept_one();
  ASSERT_GE(far, 0);
  ASSERT_TRUE(send_all(fd, "ping"));
  EXPECT_EQ(read_some(far, 4, 20s), "ping");
  ASSERT_TRUE(send_all(far, "pong"));
  EXPECT_EQ(read_some(fd, 4, 20s), "pong");
  ::close(far);
  EXPECT_TRUE(closed_silently(fd));
  ::close(fd);
  auto seen = decisions(cap, "dial");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].decision, "allow");
  EXPECT_EQ(seen[0].reason, "relay_started");
  EXPECT_EQ(seen[0].resolved, "127.0.0.1");

  // The two failing dials run side by side (each waits out the dial limit).
  cap.clear();
  const int a = dial(), b = dial();
  ASSERT_TRUE(send_all(a, connect_name("pub.example", 443)));
  ASSERT_TRUE(send_all(b, connect_name("mapped.example", 443)));
  // The record is written before the connection closes.
  EXPECT_EQ(read_some(a, 64, 40s), hex({5, 0}) + reply(4));
  EXPECT_EQ(read_some(b, 64, 40s), hex({5, 0}) + reply(4));
  ::close(a);
  ::close(b);
  seen = decisions(cap, "dial");
  ASSERT_EQ(seen.size(), 2u);
  // The two dials may finish in either order, so only what both records share is checked here, and
  // the lookups are sorted before they are compared.
  for (const auto& d : seen) {
    EXPECT_EQ(d.reason, "dial_failed");
    EXPECT_EQ(d.resolved, "192.0.2.10") << d.host;
  }
  auto asked = resolver->asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"mapped.example:443", "pub.example:443", "up.int.example:9"}));
}

TEST_F(EgressBroker, HalfCloseIsPassedOnAndTheAnswerDrainsForFiveSeconds) {
  TcpListener target;
  auto broker = loopback_broker("half", target);
  const int fd = relayed(path_);
  ASSERT_GE(fd, 0);
  const int far = target.accept_one();
  ASSERT_GE(far, 0);
  ASSERT_TRUE(send_all(fd, "request"));
  ::shutdown(fd, SHUT_WR);
  bool eof = false;
  // Asks for more than the seven bytes of the request, so the read goes on until it sees the end
  // of the stream.
  EXPECT_EQ(read_some(far, 64, 20s, &eof), "request");
  EXPECT_TRUE(eof) << "the agent's half-close reaches the destination";
  // The broker saw the half-close slightly before this reading, so the measured time can fall a
  // little short of the five seconds. The lower bound of 4500 ms allows for that.
  const auto half_closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(far, "answer"));
  EXPECT_EQ(read_some(fd, 6, 20s), "answer");
  // The destination stays open and silent: the drain ends the connection.
  EXPECT_TRUE(closed_silently(fd, 30s));
  const auto waited = std::chrono::steady_clock::now() - half_closed;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 30s);
  ::close(fd);
  ::close(far);
}

// Sixteen brokers with 64 connections each use up the 16 * 64 = 1,024 process permits. The
// seventeenth holds none of its own, so only the process limit can turn its connection away.
TEST_F(EgressBroker, ExcessConnectionsAreClosedSilentlyPerBrokerAndPerProcess) {
  // The count is shared by the whole process, so connections left over from earlier tests would
  // make the exact numbers below wrong.
  await_process_permits(eb::kProcessConnections);
  brelk::log::Capture cap;
  TcpListener target;

  // Each held connection is relaying (idle for minutes), so it keeps both
  // permits for the whole test.
  std::vector<int> held;
  // Each held connection takes at least three descriptors in this process: the test's end, the
  // broker's accepted end and its dial to the target. 1,024 of them need over 3,000, so the
  // open-files limit must allow that. The target never accepts, so its backlog must hold them all.
  auto hold = [&](const std::string& path) {
    const int fd = relayed(path);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  };
  std::vector<eb::Broker> brokers;
  std::vector<std::string> paths;
  for (int i = 0; i < 17; ++i) {
    brokers.push_back(loopback_broker("cap" + std::to_string(i), target, "b" + std::to_string(i) + ".sock"));
    // Saved at once, because the next loopback_broker call overwrites path_.
    paths.push_back(path_);
  }
  for (int i = 0; i < 64; ++i) hold(paths[0]);
  ASSERT_EQ(eb::process_permits_available(), eb::kProcessConnections - 64);
  int fd = test_support::connect_to(paths[0]);
  // Connecting still succeeds, since the listening socket takes the connection first; the refusal
  // shows only as a close.
  ASSERT_GE(fd, 0);
  (void)send_all(fd, hex({5, 1, 0}));  // the broker may have closed it already
  EXPECT_TRUE(closed_silently(fd)) << "the 65th connection to one broker";
  ::close(fd);

  for (int b = 1; b < 16; ++b)
    for (int i = 0; i < 64; ++i) hold(paths[b]);
  ASSERT_EQ(eb::process_permits_available(), 0u);
  cap.clear();
  fd = test_support::connect_to(paths[16]);
  ASSERT_GE(fd, 0);
  (void)send_all(fd, hex({5, 1, 0}));  // the broker may have closed it already
  EXPECT_TRUE(closed_silently(fd)) << "the 1,025th connection in the process";
  ::close(fd);
  EXPECT_TRUE(decisions(cap, "cap16").empty()) << "no record for a connection turned away";

  // Closing one held connection frees a permit for the next.
  ::close(held.back());
  held.pop_back();
  // Must come before the next hold: until the closed connection has returned its permit, the
  // broker would turn the new one away.
  await_process_permits(1);
  // The broker that refused a moment ago now serves, so it was the process limit and not the
  // broker itself that stood in the way.
  hold(paths[16]);

  for (int h : held) ::close(h);
  for (auto& b : brokers) b.abort();
  // Leaves the full count behind, so the tests that follow do not start with permits still taken.
  await_process_permits(eb::kProcessConnections);
}

TEST_F(EgressBroker, AbortEndsLiveConnectionsAndAForeignUidIsRefusedAndAudited) {
  brelk::log::Capture cap;
  TcpListener target;
  auto broker = loopback_broker("abort", target);
  const int live = relayed(path_);
  ASSERT_GE(live, 0);
  const int in_handshake = dial();
  ASSERT_TRUE(send_all(in_handshake, hex({5, 1, 0})));
  // Reading the method answer proves that the broker has taken this connection up, so abort meets
  // one connection in mid-handshake and one that is relaying.
  ASSERT_EQ(read_some(in_handshake, 2, 20s), hex({5, 0}));
  broker.abort();
  EXPECT_TRUE(closed_silently(live));
  EXPECT_TRUE(closed_silently(in_handshake));
  ::close(live);
  ::close(in_handshake);

  // A broker for another uid: our connection is closed unread and audited.
  // Only root can reach a socket owned by another uid.
  if (::geteuid() != 0) return;
  cap.clear();
  auto other = start_broker("foreign", {}, nullptr, ::geteuid() + 4242, "other.sock");
  const int fd = dial();
  // The broker may already have closed the connection by the time the
  // greeting goes out (the send then fails): either way nothing comes back.
  (void)send_all(fd, hex({5, 1, 0}));
  EXPECT_TRUE(closed_silently(fd));
  ::close(fd);
  auto seen = decisions(cap, "foreign");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].reason, "peer_uid_mismatch");
  // The record carries the uid of the peer that connected, not the one the broker was set up to
  // admit.
  EXPECT_EQ(seen[0].cred_uid, std::to_string(::geteuid()));
  EXPECT_EQ(seen[0].host, "");
  EXPECT_EQ(seen[0].atyp, "0");
}

TEST_F(EgressBroker, StartRefusesABadGrantAndALiveListenerAndReplacesAStaleFile) {
  eb::Lanes bad;
  bad["l"].endpoints.push_back({"h", 443, {"10.1.0.0/8"}});
  path_ = root_ / "bad.sock";
  auto r = eb::start(test_support::shared_runtime().executor(),
                     eb::BrokerSettings{path_, "x", ::geteuid(), bad, nullptr, nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "lane \"l\" host \"h\": allowed_ips entry \"10.1.0.0/8\" has host bits set beyond its /8 prefix (did "
            "you mean 10.0.0.0/8?)");
  // A start refused for its grants must not leave a socket file that an agent could find.
  EXPECT_FALSE(std::filesystem::exists(path_));

  { std::ofstream(root_ / "stale.sock") << "left over"; }
  auto first = start_broker("s", {}, nullptr, ::geteuid(), "stale.sock");
  // first is still running at this point, so the connection attempt on its path is answered and
  // the second start has to give up.
  auto again = eb::start(test_support::shared_runtime().executor(),
                         eb::BrokerSettings{path_, "s", ::geteuid(), {}, nullptr, nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "egress broker socket " + path_ + " is live (something answered); refusing to displace it");
  // The refused start must also leave the running broker's socket in place.
  EXPECT_TRUE(std::filesystem::is_socket(path_));
}

// curl as the agent would use it: a real SOCKS5 client through the Unix
// socket, names resolved by the broker with the system resolver.
std::pair<int, std::string> run_curl(const std::string& args) {
  // The string is run by a shell, so args must hold nothing that needs quoting. Error text is
  // merged into the output, which lets a failed check print curl's own message.
  const std::string cmd = "curl -sS --max-time 60 " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  // Gives curl's exit code only after a normal exit. A curl ended by a signal gives -1, and so
  // does a failed popen, whose status of -1 does not count as a normal exit.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(EgressBroker, CurlFetchesPlainAndTlsThroughTheBrokerAndLiteralsAreRefused) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  brelk::log::Capture cap;
  static const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer plain;
  // curl checks this server's certificate against the test CA through the relay, so the TLS fetch
  // succeeds only if the broker passes the bytes on unchanged.
  vesk_http::testing::TestServer tls(pki.localhost);
  plain.route("GET", "/plain", [](auto&) { return vesk_http::testing::Reply{200, {}, "plain body"}; });
  tls.route("GET", "/tls", [](auto&) { return vesk_http::testing::Reply{200, {}, "tls body"}; });
  eb::Lanes lanes;
  // Both endpoints name localhost and differ only in port, since a grant holds for a host and port
  // together.
  lanes["web"].endpoints.push_back({"localhost", plain.port(), {"127.0.0.0/8"}});
  lanes["web"].endpoints.push_back({"localhost", tls.port(), {"127.0.0.0/8"}});
  auto broker = start_broker("curl", lanes, nullptr);
  const std::string ca = root_ / "ca.pem";
  { std::ofstream(ca) << pki.ca.cert_pem; }
  // With socks5h curl hands the host name to the proxy. The text after localhost is the path of
  // the Unix socket, which is how curl is told to reach a proxy that way.
  const std::string proxy = " --proxy socks5h://localhost" + path_ + " ";

  auto [rc1, out1] = run_curl(proxy + "http://localhost:" + std::to_string(plain.port()) + "/plain");
  EXPECT_EQ(rc1, 0) << out1;
  EXPECT_EQ(out1, "plain body");
  auto [rc2, out2] = run_curl(proxy + "--cacert " + ca + " https://localhost:" + std::to_string(tls.port()) + "/tls");
  EXPECT_EQ(rc2, 0) << out2;
  EXPECT_EQ(out2, "tls body");
  auto allowed = decisions(cap, "curl");
  ASSERT_EQ(allowed.size(), 2u);
  for (const auto& d : allowed) {
    EXPECT_EQ(d.reason, "relay_started");
    EXPECT_EQ(d.host, "localhost");
    EXPECT_EQ(d.resolved, "127.0.0.1");
  }

  cap.clear();
  auto [rc3, out3] = run_curl(" --proxy socks5://localhost" + path_ + " http://localhost:" +
                              std::to_string(plain.port()) + "/plain");
  // 97 is curl's exit code for a failed proxy handshake.
  EXPECT_EQ(rc3, 97) << out3;
  // curl ends on the refusal's reply, which the broker sends just before it
  // writes the record.
  auto denied = decisions(cap, "curl");
  for (const auto end = std::chrono::steady_clock::now() + 20s; denied.empty() && std::chrono::steady_clock::now() < end;
       denied = decisions(cap, "curl"))
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].reason, "literal_ip_not_permitted");
  EXPECT_EQ(denied[0].atyp, "1");
}

TEST(EgressOpenFiles, SoftLimitIsRaisedToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit lowered = lim;
  // Lowers only the soft limit, so there is something to raise; the minimum keeps it within a hard
  // limit below 256. The hard limit stays as it is, because an unprivileged process could not
  // raise it again.
  lowered.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  brelk::log::Capture cap;
  auto r = brelk::raise_open_files_limit();
  ASSERT_TRUE(r.has_value());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // The limit belongs to the whole process, so tests that run after this one in the same process
  // keep the raised value.
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_EQ(r->soft, r->hard);
  auto info = cap.find("open-files limit raised");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].get("soft"), std::to_string(now.rlim_cur));
  EXPECT_EQ(info[0].get("hard"), std::to_string(now.rlim_max));
  // Depends on the machine: a hard limit of 1024 still brings the warning after the raise, while
  // one of 4096 or more brings none.
  EXPECT_EQ(cap.find("open-files limit is low").size(), now.rlim_cur < 4096 ? 1u : 0u);
}

}  // namespace egress_broker_test
