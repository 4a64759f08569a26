// What a hostile or broken upstream can make of the client every daemon
// speaks HTTP with: one long-lived one-thread runtime and a new client per
// call, as the daemons run it, against scripted peers on 127.0.0.1. Each case
// that could grow memory or hold the thread runs in a child process of its
// own, under a 256 MB address-space limit and a liveness alarm, beside a good
// call on the same runtime that must be answered meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "case_in_child.hpp"
#include "common/async_runtime.hpp"
#include "http/client.hpp"
#include "http/private_hosts.hpp"
#include "http/unanswered.hpp"
#include "http/testing.hpp"
#include "proc_view.hpp"
#include "private_resolver.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

namespace vesk_http {
namespace {

using namespace std::chrono_literals;
using test_support::exit_with;
using testing::ScriptedPeer;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// A case still running after this is killed by its alarm, and fails.
constexpr unsigned kLivenessSeconds = 60;
constexpr rlim_t kAddressSpace = 256u << 20;
// Where the sanitizer's shadow memory rules out an address-space limit, the
// peak resident set is held to the same figure instead (a sanitized case
// peaks at about 40-50 MiB; a buffer that grows passes it within seconds).
constexpr std::size_t kSanitizedPeakKb = kAddressSpace / 1024;

// Puts this (child) process in the bounds a case must hold within.
void bound_this_process() {
  ::alarm(kLivenessSeconds);
#if !defined(__SANITIZE_ADDRESS__)
  rlimit limit{kAddressSpace, kAddressSpace};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

// Empty when the process stayed within its memory bound (the address-space
// limit itself, without the sanitizer).
std::string memory_verdict() {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t peak = std::stoul(test_support::proc_status("self", "VmHWM"));
  if (peak > kSanitizedPeakKb) return fmt::format("peak resident set {} kB", peak);
#endif
  return {};
}

std::string shown(const std::expected<Response, HttpError>& r) {
  if (r) return fmt::format("answered {} {:?}", r->status, r->body.substr(0, 40));
  return fmt::format("refused (kind {}): {}", static_cast<int>(r.error().kind), r.error().message);
}

// The client lives in the call's frame, as a daemon's does in its task. The
// request is named: GCC 12 moves a temporary into a coroutine's parameter
// without its strings' move constructors.
boost::asio::awaitable<std::expected<Response, HttpError>> get(ClientOptions o, std::string url) {
  const Client client(std::move(o));
  Request request{"GET", std::move(url), {}, {}};
  co_return co_await client.send(std::move(request));
}

std::future<std::expected<Response, HttpError>> start_call(brelk::async::Runtime& rt, ClientOptions o, std::string url) {
  return boost::asio::co_spawn(rt.executor(), get(std::move(o), std::move(url)), boost::asio::use_future);
}

ClientOptions loopback(std::chrono::milliseconds deadline) {
  ClientOptions o;
  o.allow_plain_loopback = true;
  o.total_timeout = deadline;
  return o;
}

struct Hostile {
  const char* name;
  std::string head;  // sent once, after the request
  std::string unit;  // then sent again and again until the client goes
  std::chrono::milliseconds interval;
  // Ends by the call's deadline (3 s) rather than by a limit (the deadline
  // 30 s then).
  bool ends_at_deadline;
  HttpErrorKind kind;
  const char* says;
};

std::vector<Hostile> hostile_cases() {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string run(4096, 'a');
  return {
      {"endless chunk extension", chunked + "1;", run, 0ms, false, HttpErrorKind::Protocol, "chunk-size line"},
      {"endless trailer", chunked + "1\r\nx\r\n0\r\nX-A: ", run, 0ms, false, HttpErrorKind::Protocol, "trailer"},
      {"endless interim answers", "", "HTTP/1.1 100 Continue\r\n\r\n", 0ms, false, HttpErrorKind::Protocol,
       "interim (1xx)"},
      {"endless header", "HTTP/1.1 200 OK\r\nX-A: ", run, 0ms, false, HttpErrorKind::Protocol, "header limit"},
      {"endless body", chunked, "1000\r\n" + run + "\r\n", 0ms, false, HttpErrorKind::BodyTooLarge, "exceeds the cap"},
      {"tiny chunks with 8 KB extensions", chunked, "1;" + std::string(8192, 'e') + "\r\nx\r\n", 0ms, true,
       HttpErrorKind::Timeout, "deadline passed while reading the response body"},
      {"body dripping past the deadline", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", 20ms, true,
       HttpErrorKind::Timeout, "deadline passed while reading the response body"},
      {"header dripping past the deadline", "", "H", 20ms, true, HttpErrorKind::Timeout,
       "deadline passed while reading the response header"},
  };
}

// One case, in the child: the hostile call and, meanwhile, good calls to a
// good server on the same runtime.
std::string run_case(const Hostile& h) {
  ScriptedPeer upstream(ScriptedPeer::endless(h.head, h.unit, h.interval));
  TestServer good;
  good.route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply{200, {}, "good"}; });
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  auto hostile = start_call(*rt, loopback(h.ends_at_deadline ? 3000ms : 30000ms), upstream.url());
  for (int i = 0; i < 3; ++i) {
    auto r = start_call(*rt, loopback(30000ms), good.base_url() + "/").get();
    if (!r || r->body != "good") return "the good call was " + shown(r);
  }
  if (h.ends_at_deadline && hostile.wait_for(0s) == std::future_status::ready)
    return "the hostile call ended before the good ones were answered";
  auto r = hostile.get();
  if (r || r.error().kind != h.kind || r.error().message.find(h.says) == std::string::npos)
    return "the hostile call was " + shown(r);
  if (h.ends_at_deadline && r.error().message.find(fmt::format("\"http://127.0.0.1:{}\"", upstream.port())) != 0)
    return "the timeout does not name the origin first: " + r.error().message;
  return memory_verdict();
}

TEST(HttpHostileUpstream, EachCaseEndsItsOwnCallWithinItsBoundsWhileAGoodCallIsAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& h : hostile_cases()) {
    EXPECT_EXIT(
        {
          bound_this_process();
          exit_with(run_case(h));
        },
        ::testing::ExitedWithCode(0), "")
        << h.name;
  }
}

// An answer sent on a kept connection that nothing asked for closes that
// connection when it arrives, with no call made: it is never read as the
// next call's answer.
TEST(HttpHostileUpstream, AnAnswerNobodyAskedForClosesItsIdleConnectionAtOnce) {
  auto answer = [](std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  };
  std::promise<bool> closed;
  ScriptedPeer upstream([&](ScriptedPeer::Connection& c) {
    if (c.index() == 1) {
      if (!c.read_request() || !c.send(answer("first")) || !c.pause(300ms) || !c.send(answer("unasked"))) return;
      closed.set_value(c.closed_within(20s));
      return;
    }
    while (c.read_request() && c.send(answer("second"))) {
    }
  });
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt.has_value());
  auto o = loopback(5000ms);
  o.keep_alive_idle = 60000ms;  // only what arrives closes it, not its idle time
  auto first = start_call(*rt, o, upstream.url()).get();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, "first");
  EXPECT_TRUE(closed.get_future().get());
  auto second = start_call(*rt, o, upstream.url()).get();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(upstream.connections(), 2u);
}

// In the child: a private mount namespace whose resolver asks only a name
// server that never answers (one try, 30 s), then a call to a name only it
// is asked about, and meanwhile calls to an address literal and to a name of
// /etc/hosts.
std::string stalled_resolver_case() {
  test_support::SilentNameServer server;
  test_support::TempDir dir("http-resolver");
  if (auto failed = test_support::use_private_resolver(dir.path(), server, test_support::kLoopbackHosts); !failed.empty())
    return failed;
  TestServer plain;
  TestServer tls(test_pki::pki().localhost);
  for (TestServer* s : {&plain, &tls})
    s->route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply{200, {}, "good"}; });
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  auto o = test_pki::trusting_test_ca();
  o.allow_plain_loopback = true;
  o.total_timeout = 3000ms;
  auto stalled = start_call(*rt, o, "https://stalled.example/");
  o.total_timeout = 30000ms;
  for (const auto& url : {plain.base_url() + "/", tls.base_url() + "/"}) {
    auto r = start_call(*rt, o, url).get();
    if (!r || r->body != "good") return url + ": " + shown(r);
  }
  if (stalled.wait_for(0s) == std::future_status::ready) return "the stalled call ended before the others";
  auto r = stalled.get();
  if (r || r.error().kind != HttpErrorKind::Timeout ||
      r.error().message != "\"https://stalled.example:443\": deadline passed while resolving the host name")
    return "the stalled call was " + shown(r);
  return {};
}

TEST(HttpHostileUpstream, AStalledResolverHoldsUpOnlyTheCallsThatWaitForIt) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty()) GTEST_SKIP() << refused;
  test_support::expect_case_in_child(kLivenessSeconds, stalled_resolver_case);
}


// --- Many answers announcing the cap, then dripping -----------------------

// Upstreams that answer each connection with `head` at once and then send
// one byte a second, all on one thread (the case's child runs under an
// address-space limit that a thread per connection would exhaust).
class Drippers {
 public:
  explicit Drippers(std::string head) : head_(std::move(head)) {
    std::uint16_t port = 0;
    listener_ = testing::listen_at("127.0.0.1", 0, 512, &port);
    if (listener_ < 0) throw std::runtime_error("drippers: cannot listen on 127.0.0.1");
    port_ = port;
    thread_ = std::thread([this] { run(); });
  }
  ~Drippers() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, headed] : conns_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  void run() {
    auto next_drip = Clock::now() + 1s;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [fd, headed] : conns_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) conns_[fd] = false;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char drain[4096];
        const ssize_t n = ::recv(fds[i].fd, drain, sizeof drain, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          conns_.erase(fds[i].fd);
        } else if (!conns_[fds[i].fd]) {
          conns_[fds[i].fd] = ::send(fds[i].fd, head_.data(), head_.size(), MSG_NOSIGNAL) > 0;
        }
      }
      if (Clock::now() >= next_drip) {
        next_drip += 1s;
        for (const auto& [fd, headed] : conns_)
          if (headed) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      }
    }
  }

  std::string head_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::map<int, bool> conns_;  // descriptor: its head sent
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 200 calls at once, each answered with the cap's length announced (4 MiB)
// and then a byte a second: each ends at its deadline as a Timeout (a buffer
// sized by the announced length would exhaust the case's address space and
// end calls as out of memory), and a good call beside them is answered
// while they still run.
std::string announced_cap_case() {
  constexpr int kCalls = 200;
  constexpr auto kDeadline = 3000ms;
  ClientOptions o = loopback(kDeadline);
  Drippers upstream(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", o.body_cap));
  TestServer good;
  good.route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply{200, {}, "good"}; });
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  const auto started = Clock::now();
  std::vector<std::future<std::expected<Response, HttpError>>> drips;
  for (int i = 0; i < kCalls; ++i) drips.push_back(start_call(*rt, o, upstream.url()));
  std::this_thread::sleep_for(1000ms);  // every answer announced and dripping
  auto r = start_call(*rt, loopback(30000ms), good.base_url() + "/").get();
  if (!r || r->body != "good") return "the good call was " + shown(r);
  for (auto& d : drips) {
    auto dr = d.get();
    if (dr || dr.error().kind != HttpErrorKind::Timeout) return "a dripping call was " + shown(dr);
  }
  // Each call's deadline is 3 s; the bound leaves a loaded machine its room.
  if (const auto took = Clock::now() - started; took > kDeadline + 15s)
    return fmt::format("the dripping calls ended only after {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  return memory_verdict();
}

TEST(HttpHostileUpstream, ManyAnswersAnnouncingTheCapCostWhatTheySentAndEndAtTheirDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bound_this_process();
        exit_with(announced_cap_case());
      },
      ::testing::ExitedWithCode(0), "");
}

// --- A name with two addresses ------------------------------------------

enum class Second { Silent, Answers, DropsSyns };

struct TwoAddresses {
  const char* name;
  Second second;
  std::chrono::milliseconds deadline;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Empty: answered "good"; else the Timeout's text after the origin.
  const char* says;
};

// In the child: twoaddr.test is 127.0.0.2 then 127.0.0.3 (a private
// /etc/hosts); the first drops SYNs, the second does as the case says, on
// the same port.
std::string two_address_case(const TwoAddresses& c) {
  test_support::TempDir dir("http-two-addresses");
  if (auto failed = testing::enter_private_hosts(dir.path(), "127.0.0.2 twoaddr.test\n127.0.0.3 twoaddr.test\n");
      !failed.empty())
    return failed;
  std::uint16_t port = 0;
  int first = -1;
  int second = -1;
  std::optional<TestServer> good;
  for (int tries = 0; tries < 20 && second < 0 && !good; ++tries) {
    if (first >= 0) ::close(first);
    first = testing::listen_at("127.0.0.2", 0, 0, &port);
    if (first < 0) return "cannot listen on 127.0.0.2";
    if (c.second == Second::Answers) {
      try {
        good.emplace(test_pki::pki().twoaddr, "127.0.0.3", port);
      } catch (const std::exception&) {
        continue;  // that port is taken on 127.0.0.3: another
      }
    } else {
      second = testing::listen_at("127.0.0.3", port, c.second == Second::Silent ? 16 : 0);
    }
  }
  if (first < 0 || (second < 0 && !good)) return "no port free on both 127.0.0.2 and 127.0.0.3";
  std::vector<int> fillers;
  if (!testing::fill_accept_queue(first, fillers)) return "the first address's accept queue never filled";
  if (c.second == Second::DropsSyns && !testing::fill_accept_queue(second, fillers))
    return "the second address's accept queue never filled";
  if (good) good->route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply{200, {}, "good"}; });

  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  auto o = test_pki::trusting_test_ca();
  o.total_timeout = c.deadline;
  o.connect_timeout = c.connect_timeout;
  const auto started = Clock::now();
  auto r = start_call(*rt, o, fmt::format("https://twoaddr.test:{}/", port)).get();
  const auto took = Clock::now() - started;
  for (int fd : fillers) ::close(fd);
  ::close(first);
  if (second >= 0) ::close(second);
  if (c.says == nullptr) {
    if (!r || r->body != "good") return "the call was " + shown(r);
    // An answer after the deadline is the fault itself (the second address
    // dialled only once the wall closed the first), not a slow machine.
    if (took >= c.deadline) return "answered only after the call's deadline";
    return memory_verdict();
  }
  const auto says = fmt::format("\"https://twoaddr.test:{}\": {}", port, c.says);
  if (r || r.error().kind != HttpErrorKind::Timeout || r.error().message != says) return "the call was " + shown(r);
  // The limit that should have ended it, with a loaded machine's room.
  const auto limit = c.connect_timeout ? *c.connect_timeout : c.deadline;
  if (took > limit + 8s)
    return fmt::format("the call ended only after {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  return memory_verdict();
}

TEST(HttpHostileUpstream, AnAddressDroppingSynsNeitherHidesTheNextNorOutlivesTheDeadline) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty())
    GTEST_SKIP() << refused << " (for a name with two addresses)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<TwoAddresses> cases{
      {"a silent second address: the deadline ends it", Second::Silent, 2000ms, std::nullopt,
       "deadline passed while performing the TLS handshake"},
      {"a working second address: dialled 250 ms on and answered", Second::Answers, 20000ms, std::nullopt, nullptr},
      {"both drop SYNs: the connect timeout bounds every address", Second::DropsSyns, 30000ms, 1500ms,
       "deadline passed while connecting"},
      {"both drop SYNs: the deadline bounds every address", Second::DropsSyns, 2000ms, std::nullopt,
       "deadline passed while connecting"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          bound_this_process();
          exit_with(two_address_case(c));
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
}  // namespace vesk_http
