// The blocking pool: calls run off the event loop at most N at once, a full
// queue refuses more, and a caller that stops waiting is not held up by the
// call it left behind.
#include "common/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/async_runtime.hpp"
#include "common/async_select.hpp"

namespace blocking_pool_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using brelk::async::BlockingPool;

TEST(BlockingPool, RunsCallsOffTheLoopBoundedInThreadsAndQueue) {
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt.has_value());
  BlockingPool pool(2, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0}, peak{0};
  auto blocking = [&] {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    gate.wait();
    --running;
    return std::this_thread::get_id();
  };
  // Two run, one waits in the queue, the fourth is refused.
  std::vector<std::future<std::expected<std::thread::id, brelk::Error>>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(asio::co_spawn(rt->context(), pool.run(blocking), asio::use_future));
  while (running.load() < 2) std::this_thread::sleep_for(1ms);
  calls.push_back(asio::co_spawn(rt->context(), pool.run(blocking), asio::use_future));
  // The loop's one thread takes work in order: once this has run, the third
  // call is in the queue.
  (void)rt->block_on([]() -> asio::awaitable<int> { co_return 0; }());
  auto refused = rt->block_on(pool.run(blocking));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "blocking pool queue is full (1 calls waiting)");
  // The loop's single thread is still free while the calls block.
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  release.set_value();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(*r, std::this_thread::get_id());
  }
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(BlockingPool, AnAbandonedWaitEndsAtOnceAndItsQueuedCallIsSkipped) {
  auto rt = brelk::async::Runtime::start(1);
  ASSERT_TRUE(rt.has_value());
  BlockingPool pool(1, 4);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  auto slow = asio::co_spawn(rt->context(), pool.run([&] {
                               gate.wait();
                               return ++ran;
                             }),
                             asio::use_future);
  while (pool.threads() == 0) std::this_thread::sleep_for(1ms);
  // Queued behind the slow call; its caller gives up after 50 ms.
  const auto begun = std::chrono::steady_clock::now();
  auto waited = rt->block_on(brelk::async::with_timeout(pool.run([&] { return ++ran; }), 50ms));
  EXPECT_FALSE(waited.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  release.set_value();
  ASSERT_TRUE(slow.get().has_value());
  // One more call goes through, after the skipped one would have run.
  auto after = rt->block_on(pool.run([&] { return 100 + ran.load(); }));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 101) << "the abandoned call never ran";
}

}  // namespace blocking_pool_test
