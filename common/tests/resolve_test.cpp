// Name lookups through the system resolver: calls for one name share one
// lookup (one thread, one question to the name server), a caller leaves at
// its deadline while the others still get the answer, and names the
// resolver never answers, however many, hold up no other name. The cases
// with a resolver that never answers run as root, each in a child of its
// own with a private resolv.conf, hosts and nsswitch.conf.
#include "common/resolve.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_in_child.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "eventually.hpp"
#include "private_resolver.hpp"
#include "temp_dir.hpp"

namespace resolve_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using brelk::async::lookups_in_flight;
using brelk::async::resolve_tcp;
using brelk::async::Runtime;
using brelk::async::TcpAddresses;
using Clock = std::chrono::steady_clock;
using test_support::SilentNameServer;

// A case still running after this is killed by its alarm, and fails.
constexpr unsigned kLivenessSeconds = 120;
// What a call the resolver answers at once (a literal, an /etc/hosts name,
// a held answer once released) may take: a liveness bound with room to
// spare on a loaded machine, and far below the stalled lookups' 30 s.
constexpr auto kPrompt = 10s;

const std::string kHosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.77 listed.test\n";

struct Call {
  std::expected<std::expected<TcpAddresses, brelk::Error>, brelk::async::TimedOut> result;
  Clock::time_point ended;
};

asio::awaitable<Call> look_up(std::string host, std::uint16_t port, Clock::duration limit) {
  auto result = co_await brelk::async::with_timeout(resolve_tcp(std::move(host), port), limit);
  co_return Call{std::move(result), Clock::now()};
}

std::future<Call> start(Runtime& rt, std::string host, std::uint16_t port, Clock::duration limit) {
  return asio::co_spawn(rt.executor(), look_up(std::move(host), port, limit), asio::use_future);
}

// The loop's one thread takes work in order: once this has run, every call
// started before it has joined its lookup.
void settle(Runtime& rt) {
  (void)rt.block_on([]() -> asio::awaitable<int> { co_return 0; }());
}

std::string shown(const Call& c) {
  if (!c.result) return "no answer by its deadline";
  if (!*c.result) return "refused: " + c.result->error().message();
  std::string out = "answered";
  for (const auto& e : **c.result) out += " " + e.address().to_string() + ":" + std::to_string(e.port());
  return out;
}

// `address` as written, with a numeric scope id where it has one.
bool answered_with(const Call& c, const std::string& address, std::uint16_t port) {
  if (!c.result || !*c.result) return false;
  const auto expected = asio::ip::make_address(address);
  return std::ranges::any_of(**c.result, [&](const auto& e) { return e.address() == expected && e.port() == port; });
}

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

using Case = std::function<std::string(SilentNameServer&, Runtime&)>;

// In the child: the private resolver (one try, 30 s), a one-thread runtime,
// then the case.
std::string in_private_resolver(const Case& run) {
  SilentNameServer server;
  test_support::TempDir dir("resolve");
  if (auto failed = test_support::use_private_resolver(dir.path(), server, kHosts); !failed.empty()) return failed;
  auto rt = Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  return run(server, *rt);
}

void expect_in_child(const Case& run) {
  test_support::expect_case_in_child(kLivenessSeconds, [&] { return in_private_resolver(run); });
}

#define SKIP_WITHOUT_PRIVATE_MOUNTS()                                                      \
  if (auto refused = test_support::private_mounts_refused(); !refused.empty()) GTEST_SKIP() << refused

TEST(Resolve, ALiteralIsAnsweredWithoutALookupAtTheCallersPort) {
  auto rt = Runtime::start(1);
  ASSERT_TRUE(rt.has_value());
  struct Literal {
    const char* host;
    const char* address;
  };
  for (const Literal& l : {Literal{"127.0.0.5", "127.0.0.5"}, Literal{"::1", "::1"}, Literal{"fe80::1%1", "fe80::1%1"}}) {
    SCOPED_TRACE(l.host);
    auto c = start(*rt, l.host, 8443, kPrompt).get();
    ASSERT_TRUE(c.result && *c.result) << shown(c);
    ASSERT_EQ((*c.result)->size(), 1u) << shown(c);
    EXPECT_TRUE(answered_with(c, l.address, 8443)) << shown(c);
  }
  // A NUL ends neither a literal nor a name.
  using namespace std::string_literals;
  for (const std::string& host : {"127.0.0.5\0x"s, "::1\0"s, "localhost\0.example"s}) {
    auto c = start(*rt, host, 8443, kPrompt).get();
    EXPECT_EQ(shown(c), "refused: host name holds a NUL byte");
  }
  EXPECT_EQ(lookups_in_flight(), 0u);
}

TEST(Resolve, CallsForOneStalledNameShareOneLookupAndEachLeavesAtItsOwnDeadline) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer& server, Runtime& rt) -> std::string {
    const std::size_t threads_before = threads_of_this_process();
    std::vector<std::future<Call>> calls;
    std::vector<Clock::time_point> deadlines;
    for (int i = 0; i < 50; ++i) {
      const auto limit = 500ms + i * 20ms;
      deadlines.push_back(Clock::now() + limit);
      calls.push_back(start(rt, "stalled.test", static_cast<std::uint16_t>(443 + i), limit));
    }
    settle(rt);
    if (lookups_in_flight() != 1) return "lookups in flight: " + std::to_string(lookups_in_flight());
    if (threads_of_this_process() != threads_before + 1)
      return "threads before " + std::to_string(threads_before) + ", now " + std::to_string(threads_of_this_process());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto c = calls[i].get();
      if (c.result) return "call " + std::to_string(i) + " was " + shown(c);
      if (c.ended < deadlines[i]) return "call " + std::to_string(i) + " ended before its deadline";
    }
    // Every caller has gone while the lookup goes on: none waited for it.
    if (lookups_in_flight() != 1) return "lookups in flight after the calls: " + std::to_string(lookups_in_flight());
    // One lookup asks once (an A and an AAAA question at most).
    if (server.questions() > 2) return "questions to the name server: " + std::to_string(server.questions());
    return {};
  });
}

TEST(Resolve, ManyStalledNamesHoldUpNeitherHostsNamesNorLiterals) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer&, Runtime& rt) -> std::string {
    std::vector<std::future<Call>> stalled;
    for (int i = 0; i < 40; ++i) stalled.push_back(start(rt, "stalled-" + std::to_string(i) + ".test", 443, 60s));
    settle(rt);
    if (lookups_in_flight() != 40) return "lookups in flight: " + std::to_string(lookups_in_flight());
    struct Prompt {
      const char* host;
      const char* address;
    };
    for (int round = 0; round < 3; ++round) {
      if (round > 0) std::this_thread::sleep_for(1s);
      for (const Prompt& p : {Prompt{"listed.test", "127.0.0.77"}, Prompt{"localhost", "127.0.0.1"},
                              Prompt{"127.0.0.5", "127.0.0.5"}}) {
        auto c = start(rt, p.host, 8080, kPrompt).get();
        if (!answered_with(c, p.address, 8080))
          return "round " + std::to_string(round) + ": " + p.host + " was " + shown(c);
      }
      for (auto& s : stalled)
        if (s.wait_for(0s) == std::future_status::ready) return "a stalled call ended: " + shown(s.get());
    }
    return {};
  });
}

TEST(Resolve, PastTheBoundOnNamesInFlightANewNameIsRefusedAtOnce) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer&, Runtime& rt) -> std::string {
    const auto bound = brelk::async::kMaxNamesInFlight;
    std::vector<std::future<Call>> stalled;
    for (std::size_t i = 0; i < bound; ++i)
      stalled.push_back(start(rt, "stalled-" + std::to_string(i) + ".test", 443, 60s));
    settle(rt);
    if (lookups_in_flight() != bound) return "lookups in flight: " + std::to_string(lookups_in_flight());
    auto refused = start(rt, "one-more.test", 443, kPrompt).get();
    if (!refused.result || *refused.result ||
        refused.result->error().message() !=
            "too many host name lookups in flight (128); try again when some have ended")
      return "a new name past the bound was " + shown(refused);
    // A name already in flight is still shared (it waits, as its callers
    // do), and a literal needs no lookup.
    auto shared = start(rt, "stalled-0.test", 443, 300ms).get();
    if (shared.result) return "a call for a name in flight was " + shown(shared);
    auto literal = start(rt, "127.0.0.5", 443, kPrompt).get();
    if (!answered_with(literal, "127.0.0.5", 443)) return "the literal was " + shown(literal);
    return {};
  });
}

asio::awaitable<Call> look_up_for(std::string requester, std::string host, Clock::duration limit) {
  auto result = co_await brelk::async::with_timeout(resolve_tcp(std::move(host), 443, std::move(requester)), limit);
  co_return Call{std::move(result), Clock::now()};
}

std::future<Call> start_for(Runtime& rt, std::string requester, std::string host, Clock::duration limit) {
  return asio::co_spawn(rt.executor(), look_up_for(std::move(requester), std::move(host), limit), asio::use_future);
}

// One requester (an agent's egress broker) asks for more stalled names than
// the whole bound: it fills its own share and is refused past it, while
// another requester's names, and the process's own, are still looked up.
TEST(Resolve, OneRequestersStalledNamesFillOnlyItsOwnShare) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer&, Runtime& rt) -> std::string {
    const auto share = brelk::async::kMaxNamesPerRequester;
    const std::size_t asked = brelk::async::kMaxNamesInFlight + 1;
    std::vector<std::future<Call>> calls;
    for (std::size_t i = 0; i < asked; ++i)
      calls.push_back(start_for(rt, "agent-a", "stalled-" + std::to_string(i) + ".test", 60s));
    settle(rt);
    if (lookups_in_flight() != share) return "lookups in flight: " + std::to_string(lookups_in_flight());
    for (std::size_t i = share; i < asked; ++i) {
      if (calls[i].wait_for(kPrompt) != std::future_status::ready) return "call " + std::to_string(i) + " waited";
      auto c = calls[i].get();
      if (!c.result || *c.result ||
          c.result->error().message() !=
              "too many host name lookups in flight for agent-a (16); try again when some have ended")
        return "call " + std::to_string(i) + " past the share was " + shown(c);
    }
    // Another requester's fast name, and a stalled one of its own, which
    // takes a place of its share.
    if (auto c = start_for(rt, "agent-b", "listed.test", kPrompt).get(); !answered_with(c, "127.0.0.77", 443))
      return "the other requester's name was " + shown(c);
    auto other_stalled = start_for(rt, "agent-b", "stalled-b.test", 60s);
    settle(rt);
    if (lookups_in_flight() != share + 1) return "lookups in flight with the other's: " + std::to_string(lookups_in_flight());
    // A name in flight is joined, whoever started it, without a place.
    if (auto c = start_for(rt, "agent-a", "stalled-b.test", 300ms).get(); c.result)
      return "a full requester's call for a name in flight was " + shown(c);
    // The process's own calls count against no requester's share.
    if (auto c = start(rt, "localhost", 80, kPrompt).get(); !answered_with(c, "127.0.0.1", 80))
      return "the process's own call was " + shown(c);
    for (std::size_t i = 0; i < share; ++i)
      if (calls[i].wait_for(0s) == std::future_status::ready) return "a stalled call ended: " + shown(calls[i].get());
    return {};
  });
}

// Enough requesters to fill the whole bound (eight agents' egress brokers,
// each stalling its whole share) fill only what named requesters may hold:
// the process's own calls (a supervisor's relays and uploads) still have
// their names, a fast one answered and stalled ones up to the whole bound.
TEST(Resolve, RequestersStallingTogetherLeaveTheProcessItsOwnNames) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer&, Runtime& rt) -> std::string {
    const auto share = brelk::async::kMaxNamesPerRequester;
    const auto bound = brelk::async::kMaxNamesInFlight;
    const auto kept = brelk::async::kNamesKeptForTheProcess;
    const std::size_t requesters = bound / share;
    std::vector<std::future<Call>> calls;
    for (std::size_t r = 0; r < requesters; ++r)
      for (std::size_t i = 0; i < share; ++i)
        calls.push_back(start_for(rt, "agent-" + std::to_string(r),
                                  "stalled-" + std::to_string(r) + "-" + std::to_string(i) + ".test", 60s));
    settle(rt);
    if (lookups_in_flight() != bound - kept) return "lookups in flight: " + std::to_string(lookups_in_flight());
    std::size_t refused = 0;
    for (auto& call : calls) {
      if (call.wait_for(0s) != std::future_status::ready) continue;
      auto c = call.get();
      if (!c.result || *c.result ||
          c.result->error().message() !=
              "too many host name lookups in flight for named requesters (112 of 128; the other 16 are kept for the "
              "process's own); try again when some have ended")
        return "a named call past what the named ones may hold was " + shown(c);
      ++refused;
    }
    if (refused != requesters * share - (bound - kept)) return "named calls refused: " + std::to_string(refused);
    if (auto c = start(rt, "listed.test", 80, kPrompt).get(); !answered_with(c, "127.0.0.77", 80))
      return "the process's own name was " + shown(c);
    std::vector<std::future<Call>> own;
    for (std::size_t i = 0; i < kept; ++i) own.push_back(start(rt, "own-stalled-" + std::to_string(i) + ".test", 443, 60s));
    settle(rt);
    if (lookups_in_flight() != bound) return "lookups in flight with the process's own: " + std::to_string(lookups_in_flight());
    for (auto& o : own)
      if (o.wait_for(0s) == std::future_status::ready) return "a stalled call of the process's own ended: " + shown(o.get());
    // The whole bound still holds for everyone.
    auto past = start(rt, "one-more.test", 443, kPrompt).get();
    if (!past.result || *past.result ||
        past.result->error().message() != "too many host name lookups in flight (128); try again when some have ended")
      return "a name past the whole bound was " + shown(past);
    return {};
  });
}

TEST(Resolve, ACallerThatGivesUpLeavesTheAnswerToTheOthersAndNothingIsKept) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer& server, Runtime& rt) -> std::string {
    auto leaving = start(rt, "slow.test", 443, 300ms);
    auto staying = start(rt, "slow.test", 80, 60s);
    auto also = start(rt, "slow.test", 8443, 60s);
    if (auto c = leaving.get(); c.result) return "the caller that gives up was " + shown(c);
    if (lookups_in_flight() != 1) return "lookups in flight: " + std::to_string(lookups_in_flight());
    if (staying.wait_for(0s) == std::future_status::ready) return "a caller went with the one that gave up";
    server.answer_from_now_on("127.0.0.66");
    // Each remaining caller gets the one answer at its own port.
    if (staying.wait_for(kPrompt) != std::future_status::ready) return "no answer for the caller that stayed";
    if (auto c = staying.get(); !answered_with(c, "127.0.0.66", 80) || (*c.result)->size() != 1)
      return "the caller that stayed was " + shown(c);
    if (auto c = also.get(); !answered_with(c, "127.0.0.66", 8443)) return "the other caller was " + shown(c);
    if (lookups_in_flight() != 0) return "lookups in flight after the answer: " + std::to_string(lookups_in_flight());
    // The next call asks again: an answer is not kept once delivered.
    const std::size_t asked = server.questions();
    if (auto c = start(rt, "slow.test", 22, kPrompt).get(); !answered_with(c, "127.0.0.66", 22))
      return "the next call was " + shown(c);
    if (server.questions() <= asked) return "the next call was answered without asking";
    return {};
  });
}

// Runtimes destroyed while their lookups are answered: each round a
// one-thread runtime starts 20 lookups of names the name server answers
// 0-39 ms on (some shared by two calls, some still in flight from an
// earlier round), and is destroyed 0-40 ms later, so answers keep arriving
// while a runtime's event loop shuts down. The process survives every
// round, and the lookups all end.
TEST(Resolve, RuntimesDestroyedWhileTheirLookupsAreAnsweredAreNeverTouched) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  expect_in_child([](SilentNameServer& server, Runtime& rt) -> std::string {
    constexpr int kRounds = 1000;
    server.answer_after_named_delays("127.0.0.66");
    std::minstd_rand random(53);
    for (int round = 0; round < kRounds; ++round) {
      auto doomed = Runtime::start(1);
      if (!doomed) return "no runtime: " + doomed.error().message();
      for (int i = 0; i < 20; ++i) {
        const auto name = "d" + std::to_string(random() % 40) + "-" + std::to_string(i % 10) + ".test";
        asio::co_spawn(doomed->executor(), resolve_tcp(name, 443), asio::detached);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 41));
    }
    for (auto waited = 0ms; lookups_in_flight() != 0 && waited < kPrompt; waited += 10ms)
      std::this_thread::sleep_for(10ms);
    if (lookups_in_flight() != 0) return "lookups still in flight: " + std::to_string(lookups_in_flight());
    if (auto c = start(rt, "d5-last.test", 80, kPrompt).get(); !answered_with(c, "127.0.0.66", 80))
      return "a lookup after the rounds was " + shown(c);
    return {};
  });
}

// --- An event loop destroyed while its calls wait for a lookup ------------

// Destroying a loop whose calls wait for lookups must return promptly
// whatever order its services were made in (a strand made before or after
// the loop's first lookup, one made by with_timeout, one or two threads),
// and whether the answer comes before, during or after the shutdown; the
// lookups' threads must be left able to answer every later call.

// Runs `teardown` on a thread of its own: nothing when it ended within the
// prompt bound, else what hung (the thread is left behind; the child ends).
std::string ends_promptly(const std::string& what, std::function<void()> teardown) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([teardown = std::move(teardown), ended] {
    teardown();
    ended->set_value();
  }).detach();
  if (done.wait_for(kPrompt) != std::future_status::ready) return what + " did not end within 10 s";
  return {};
}

// Polls the bare loop until `n` names are being looked up.
std::string joined(asio::io_context& io, std::size_t n) {
  if (test_support::eventually([&] {
        io.poll();
        return lookups_in_flight() == n;
      }, kPrompt))
    return {};
  return "lookups in flight: " + std::to_string(lookups_in_flight());
}

std::string lookups_ended() {
  if (test_support::eventually([] { return lookups_in_flight() == 0; }, kPrompt)) return {};
  return "lookups still in flight: " + std::to_string(lookups_in_flight());
}

// A service whose shutdown has the name server answer and waits until the
// lookups have ended: made between the loop's first lookup and a strand,
// it runs after the strand's service has shut down and before the lookups'
// hold on the loop is let go.
class AnswerDuringShutdown final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  AnswerDuringShutdown(asio::execution_context& ctx, SilentNameServer& server)
      : asio::execution_context::service(ctx), server_(server) {}

 private:
  // Bounded: lookups that never end show in the case's own check after it.
  void shutdown() override {
    server_.answer_from_now_on("127.0.0.66");
    (void)lookups_ended();
  }
  SilentNameServer& server_;
};
asio::execution_context::id AnswerDuringShutdown::id;

asio::awaitable<void> timed_lookup(std::string host) {
  (void)co_await brelk::async::with_timeout(resolve_tcp(std::move(host), 443), 60s);
}

struct LoopCase {
  const char* name;
  std::function<std::string(SilentNameServer&)> run;
};

// A bare io_context with a call on its own executor and one on a strand,
// the strand made before or after the first lookup; `before_strand` runs
// once the first call has joined.
std::string bare_loop(bool strand_first, const std::function<void(asio::io_context&)>& before_strand,
                      const std::function<std::string(asio::io_context&)>& before_teardown) {
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  if (strand_first) strand.emplace(asio::make_strand(*io));
  asio::co_spawn(*io, resolve_tcp("first.test", 443), asio::detached);
  if (auto failed = joined(*io, 1); !failed.empty()) return failed;
  if (before_strand) before_strand(*io);
  if (!strand) strand.emplace(asio::make_strand(*io));
  asio::co_spawn(*strand, resolve_tcp("second.test", 443), asio::detached);
  if (auto failed = joined(*io, 2); !failed.empty()) return failed;
  if (before_teardown)
    if (auto failed = before_teardown(*io); !failed.empty()) return failed;
  strand.reset();
  return ends_promptly("destroying the loop", [loop = io.release()] { delete loop; });
}

std::string runtime_loop(unsigned threads) {
  auto doomed = Runtime::start(threads);
  if (!doomed) return "no runtime: " + doomed.error().message();
  asio::co_spawn(doomed->executor(), resolve_tcp("first.test", 443), asio::detached);
  if (!test_support::eventually([] { return lookups_in_flight() == 1; }, kPrompt)) return "the first call never joined";
  asio::co_spawn(doomed->executor(), timed_lookup("second.test"), asio::detached);
  if (!test_support::eventually([] { return lookups_in_flight() == 2; }, kPrompt)) return "the timed call never joined";
  // Held by the teardown alone, so that the runtime goes on its thread.
  return ends_promptly("destroying the runtime",
                       [owned = std::make_shared<Runtime>(std::move(*doomed))]() mutable { owned.reset(); });
}

TEST(Resolve, ALoopDestroyedWithLookupsPendingEndsPromptlyAndLaterLookupsAreAnswered) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  const std::vector<LoopCase> cases = {
      {"a strand made before the first lookup",
       [](SilentNameServer&) { return bare_loop(true, nullptr, nullptr); }},
      {"a strand made after the first lookup",
       [](SilentNameServer&) { return bare_loop(false, nullptr, nullptr); }},
      {"the runtime's one thread, a call under with_timeout", [](SilentNameServer&) { return runtime_loop(1); }},
      {"the runtime's two threads, with_timeout making the strand",
       [](SilentNameServer&) { return runtime_loop(2); }},
      {"the answer arriving while the loop shuts down",
       [](SilentNameServer& server) {
         return bare_loop(
             false, [&](asio::io_context& io) { asio::make_service<AnswerDuringShutdown>(io, server); }, nullptr);
       }},
      {"the answer handed over but not yet run when the loop goes",
       [](SilentNameServer& server) {
         return bare_loop(false, nullptr, [&](asio::io_context&) {
           server.answer_from_now_on("127.0.0.66");
           return lookups_ended();
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&](SilentNameServer& server, Runtime& rt) -> std::string {
      if (auto failed = c.run(server); !failed.empty()) return std::string(c.name) + ": " + failed;
      server.answer_from_now_on("127.0.0.66");
      if (auto failed = lookups_ended(); !failed.empty()) return std::string(c.name) + ": " + failed;
      for (const char* later : {"first.test", "later.test"})
        if (auto call = start(rt, later, 80, kPrompt).get(); !answered_with(call, "127.0.0.66", 80))
          return std::string(c.name) + ": a later lookup of " + later + " was " + shown(call);
      return {};
    });
  }
}

// --- A loop shut down right after its answer was handed over ---------------

// The lookup's thread is held just after it has handed its answer over and
// released the registry, and before it lets go of the lookup; the loop is
// destroyed there, its bell queued but unrun. Nothing of the loop may be let
// go on that thread (the strand's service, made after the first lookup,
// shuts down before the lookups' hold on the loop), so the loop's teardown
// ends promptly, the held thread then ends, and later lookups are answered.
namespace hand_over {
std::atomic<bool> armed{false};
std::promise<void> reached;
std::promise<void> go_on;
std::shared_future<void> going_on = go_on.get_future().share();

void hold() {
  if (!armed.exchange(false)) return;
  reached.set_value();
  // Bounded: a teardown that hangs is the case's own failure.
  (void)going_on.wait_for(kPrompt);
}

// The calls of a case, each counted out as its frame goes, however it ends
// (a parameter lives in the frame from its making, so a call destroyed
// before it ever ran counts too).
constexpr int kCalls = 20;
std::atomic<int> calls_gone{0};
class CountedOut {
 public:
  CountedOut() = default;
  CountedOut(CountedOut&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  CountedOut& operator=(CountedOut&&) = delete;
  ~CountedOut() {
    if (live_) ++calls_gone;
  }

 private:
  bool live_ = true;
};

// Under with_timeout when `timed` (which, off a strand, makes one).
asio::awaitable<void> counted_call(std::string host, bool timed, CountedOut /*counted*/) {
  if (timed) (void)co_await brelk::async::with_timeout(resolve_tcp(std::move(host), 443), 60s);
  else (void)co_await resolve_tcp(std::move(host), 443);
}

// Once the loop is gone, with the lookup's thread still held: every call
// has gone with it, so that thread holds nothing of the loop.
std::string every_call_gone() {
  if (calls_gone != kCalls)
    return std::to_string(kCalls - calls_gone) + " of the loop's calls outlived it, held by the lookup's thread";
  return {};
}

// Arms the hold, has the name server answer, and waits for the held thread.
std::string answer_and_hold(SilentNameServer& server) {
  auto held = reached.get_future();
  brelk::async::detail::lookup_handed_over.store(&hold);
  armed = true;
  server.answer_from_now_on("127.0.0.66");
  if (held.wait_for(kPrompt) != std::future_status::ready) return "the lookup never handed its answer over";
  return {};
}
}  // namespace hand_over

enum class Callers { StrandAfterFirstLookup, StrandBeforeFirstLookup, LoopExecutor };

std::string shut_down_after_hand_over(SilentNameServer& server, Callers callers) {
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  if (callers == Callers::StrandBeforeFirstLookup) strand.emplace(asio::make_strand(*io));
  // A first lookup, answered from the hosts file, gives the loop the
  // lookups' hold on it.
  auto first = asio::co_spawn(*io, resolve_tcp("listed.test", 443), asio::use_future);
  if (!test_support::eventually([&] {
        io->poll();
        return first.wait_for(0s) == std::future_status::ready;
      }, kPrompt))
    return "the first lookup was never answered";
  if (auto got = first.get(); !got) return "the first lookup was refused: " + got.error().message();
  io->restart();  // out of work once the first call ended
  if (callers == Callers::StrandAfterFirstLookup) strand.emplace(asio::make_strand(*io));
  {
    // Let go of before the loop goes, as the strand is.
    const asio::any_io_executor ex = strand ? asio::any_io_executor(*strand) : asio::any_io_executor(io->get_executor());
    for (int i = 0; i < hand_over::kCalls; ++i)
      asio::co_spawn(ex, hand_over::counted_call("held.test", false, hand_over::CountedOut()), asio::detached);
  }
  if (auto failed = joined(*io, 1); !failed.empty()) return failed;
  io->poll();  // every caller has joined
  if (auto failed = hand_over::answer_and_hold(server); !failed.empty()) return failed;
  strand.reset();
  auto ended = ends_promptly("destroying the loop", [loop = io.release()] { delete loop; });
  if (ended.empty()) ended = hand_over::every_call_gone();
  hand_over::go_on.set_value();
  return ended;
}

// The same with a running runtime of two threads (with_timeout makes each
// call's strand): the bell may or may not have run when the runtime goes.
std::string runtime_shut_down_after_hand_over(SilentNameServer& server) {
  auto doomed = Runtime::start(2);
  if (!doomed) return "no runtime: " + doomed.error().message();
  for (int i = 0; i < hand_over::kCalls; ++i)
    asio::co_spawn(doomed->executor(), hand_over::counted_call("held.test", true, hand_over::CountedOut()), asio::detached);
  if (!test_support::eventually([] { return lookups_in_flight() == 1; }, kPrompt)) return "the calls never joined";
  if (auto failed = hand_over::answer_and_hold(server); !failed.empty()) return failed;
  auto ended = ends_promptly("destroying the runtime",
                             [owned = std::make_shared<Runtime>(std::move(*doomed))]() mutable { owned.reset(); });
  if (ended.empty()) ended = hand_over::every_call_gone();
  hand_over::go_on.set_value();
  return ended;
}

TEST(Resolve, ALoopShutDownRightAfterTheAnswerWasHandedOverEndsPromptly) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  const std::vector<LoopCase> cases = {
      {"a strand made after the first lookup",
       [](SilentNameServer& s) { return shut_down_after_hand_over(s, Callers::StrandAfterFirstLookup); }},
      {"a strand made before the first lookup",
       [](SilentNameServer& s) { return shut_down_after_hand_over(s, Callers::StrandBeforeFirstLookup); }},
      {"calls on the loop's own executor",
       [](SilentNameServer& s) { return shut_down_after_hand_over(s, Callers::LoopExecutor); }},
      {"a running runtime of two threads", [](SilentNameServer& s) { return runtime_shut_down_after_hand_over(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_in_child([&](SilentNameServer& server, Runtime& rt) -> std::string {
      if (auto failed = c.run(server); !failed.empty()) return std::string(c.name) + ": " + failed;
      if (auto failed = lookups_ended(); !failed.empty()) return std::string(c.name) + ": " + failed;
      for (const char* later : {"held.test", "later.test"})
        if (auto call = start(rt, later, 80, kPrompt).get(); !answered_with(call, "127.0.0.66", 80))
          return std::string(c.name) + ": a later lookup of " + later + " was " + shown(call);
      return {};
    });
  }
}

}  // namespace resolve_test
