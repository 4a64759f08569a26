// A call its caller cancels, at whichever step it waits in (looking up the
// name, dialling its addresses, the TLS handshake, writing the request,
// reading the answer), ends as cancelled: operation_aborted thrown, as any
// cancelled wait here ends, or TimedOut from the caller's own with_timeout.
// Never as a failure of the exchange, nor as a deadline that has not
// passed, and at once rather than at the call's own deadline; and once it
// has ended, the process holds the descriptors and threads it held before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "case_in_child.hpp"
#include "client_calls.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/resolve.hpp"
#include "http/client.hpp"
#include "http/unanswered.hpp"
#include "private_resolver.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

namespace vesk_http::caller_cancel_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_calls::Answer;
using client_calls::shown;
using Clock = std::chrono::steady_clock;

// The call's own deadline: far beyond the cancellation and the bound.
constexpr auto kCallDeadline = 120000ms;
// How long the call waits in its step before its caller gives up on it.
constexpr auto kInStep = 500ms;
// What ending once cancelled may take: a liveness bound with a loaded
// machine's room, far below the call's own deadline.
constexpr auto kEnds = 10s;

std::size_t entries_of(const char* dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
}

struct Held {
  std::size_t fds = 0;
  std::size_t threads = 0;
  bool operator==(const Held&) const = default;
};

Held held_now() { return {entries_of("/proc/self/fd"), entries_of("/proc/self/task")}; }

// A runtime's reactor (its epoll, eventfd and timerfd) is made with its
// first timer or socket, not with the runtime: made here, before anything
// is counted.
void start_reactor(brelk::async::Runtime& rt) {
  rt.block_on([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }());
}

// Back where it was within kEnds (a dropped connection closes on its strand
// just after the call ends; a lookup's thread ends with its answer).
std::string back_to(const Held& before) {
  Held now = held_now();
  for (auto waited = 0ms; now != before && waited < kEnds; waited += 20ms) {
    std::this_thread::sleep_for(20ms);
    now = held_now();
  }
  if (now == before) return {};
  return fmt::format("descriptors {} then {}, threads {} then {}", before.fds, now.fds, before.threads, now.threads);
}

// The request is named: GCC 12 moves a temporary into a coroutine's
// parameter without its strings' move constructors.
asio::awaitable<Answer> call(ClientOptions o, std::string method, std::string url, std::string body) {
  const Client client(std::move(o));
  Request request{std::move(method), std::move(url), {}, std::move(body)};
  co_return co_await client.send(std::move(request));
}

asio::awaitable<std::expected<Answer, brelk::async::TimedOut>> call_within(ClientOptions o, std::string method,
                                                                          std::string url, std::string body,
                                                                          Clock::duration limit) {
  co_return co_await brelk::async::with_timeout(call(std::move(o), std::move(method), std::move(url), std::move(body)),
                                                limit);
}

struct Step {
  const char* name;
  std::string method;
  std::string url;
  std::string body;
};

// Cancels the call of `step` from outside once it has waited kInStep, then
// again through a caller's with_timeout of kInStep; empty when each ended
// as cancelled within kEnds.
std::string cancel_in(brelk::async::Runtime& rt, const ClientOptions& o, const Step& step) {
  asio::cancellation_signal signal;
  auto cancelled = asio::co_spawn(rt.executor(), call(o, step.method, step.url, step.body),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::this_thread::sleep_for(kInStep);
  if (cancelled.wait_for(0s) == std::future_status::ready) {
    try {
      return "the call ended before it was cancelled: " + shown(cancelled.get());
    } catch (const std::exception& e) {
      return std::string("the call ended before it was cancelled: ") + e.what();
    }
  }
  // The signal is the loop's: emitted on its thread.
  asio::post(rt.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
  if (cancelled.wait_for(kEnds) != std::future_status::ready) return "the cancelled call did not end";
  try {
    return "the cancelled call ended as " + shown(cancelled.get());
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) return std::string("the cancelled call threw ") + e.what();
  }

  const auto started = Clock::now();
  auto timed = asio::co_spawn(rt.executor(), call_within(o, step.method, step.url, step.body, kInStep), asio::use_future);
  if (timed.wait_for(kInStep + kEnds) != std::future_status::ready) return "the call under with_timeout did not end";
  auto r = timed.get();
  if (r) return "the call under with_timeout ended as " + shown(*r) + ", not TimedOut";
  if (Clock::now() - started < kInStep) return "the call under with_timeout ended before its limit";
  return {};
}

ClientOptions options() {
  auto o = test_pki::trusting_test_ca();
  o.allow_plain_loopback = true;
  o.total_timeout = kCallDeadline;
  return o;
}

TEST(HttpCallerCancel, ACallCancelledAtEachStepEndsAsCancelledAndLeavesNothingHeld) {
  std::vector<int> fillers;
  std::uint16_t black_port = 0;
  std::uint16_t silent_port = 0;
  // SYNs dropped: the race of addresses waits. Accepted by the kernel and
  // never read: the handshake, the write of a body larger than the
  // sockets' buffers, and the read of the answer wait.
  const int black = testing::listen_at("127.0.0.1", 0, 0, &black_port);
  const int silent = testing::listen_at("127.0.0.1", 0, 64, &silent_port);
  ASSERT_GE(black, 0);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(testing::fill_accept_queue(black, fillers));
  const std::vector<Step> steps = {
      {"dialling", "GET", fmt::format("http://127.0.0.1:{}/", black_port), ""},
      {"handshaking", "GET", fmt::format("https://127.0.0.1:{}/", silent_port), ""},
      {"writing", "POST", fmt::format("http://127.0.0.1:{}/", silent_port), std::string(32u << 20, 'b')},
      {"reading", "GET", fmt::format("http://127.0.0.1:{}/", silent_port), ""},
  };
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt.has_value());
  start_reactor(*rt);
  const auto o = options();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Held before = held_now();
    EXPECT_EQ(cancel_in(*rt, o, step), "");
    // The silent listener's queue still holds the connections the calls
    // made; what the client held of them is closed.
    EXPECT_EQ(back_to(before), "");
  }
  for (int fd : fillers) ::close(fd);
  ::close(black);
  ::close(silent);
}

// In the child: a private resolver whose name server answers only once the
// cancellations are done.
std::string resolving_case() {
  test_support::SilentNameServer server;
  test_support::TempDir dir("http-caller-cancel");
  if (auto failed = test_support::use_private_resolver(dir.path(), server, test_support::kLoopbackHosts); !failed.empty())
    return failed;
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  start_reactor(*rt);
  const Held before = held_now();
  if (auto failed = cancel_in(*rt, options(), {"resolving", "GET", "https://stalled.test/", ""}); !failed.empty())
    return failed;
  // The lookup goes on without its callers until the name server answers.
  if (brelk::async::lookups_in_flight() != 1)
    return fmt::format("lookups in flight: {}", brelk::async::lookups_in_flight());
  server.answer_from_now_on("127.0.0.66");
  return back_to(before);
}

TEST(HttpCallerCancel, ACallCancelledWhileItsNameIsLookedUpEndsAsCancelled) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty())
    GTEST_SKIP() << refused << " (for a name server that does not answer)";
  test_support::expect_case_in_child(120, resolving_case);
}

}  // namespace vesk_http::caller_cancel_test
