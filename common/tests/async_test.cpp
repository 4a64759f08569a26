#include "common/async.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async_sleep.hpp"
#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace brelk::async;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kThreads = 4;

Runtime make_runtime() {
  auto rt = Runtime::start(kThreads);
  if (!rt) throw std::runtime_error(rt.error().render());
  return std::move(*rt);
}

// Lets other coroutines, possibly on other threads, run in between.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class T>
asio::awaitable<T> value_after(Clock::duration d, T v) {
  co_await sleep_for(d);
  co_return v;
}

// Polls from the test thread until pred() holds (at most 2 s).
template <class Pred>
bool eventually(Pred pred) {
  auto end = Clock::now() + 2s;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
void await_all(std::vector<std::future<T>>& futures) {
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    f.get();
  }
}

// --- Mutex -------------------------------------------------------------------

asio::awaitable<void> record_in_lock_order(Mutex& m, std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  order.push_back(id);  // guarded by m itself
  co_await yield();
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
  auto rt = make_runtime();
  Mutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(m.try_lock());

  constexpr int kWaiters = 16;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), record_in_lock_order(m, order, i), asio::use_future));
    // Arrival order is fixed by queueing each waiter before the next starts.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  holder->unlock();
  await_all(done);

  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock());
}

struct Shared {
  int counter = 0;  // deliberately not atomic: only the lock protects it
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};
};

// A read-yield-write increment loses updates unless the lock excludes others.
asio::awaitable<void> increment_under(Mutex& m, Shared& s, int rounds, int seed, bool with_deadline) {
  for (int i = 0; i < rounds; ++i) {
    LockGuard guard;
    if (with_deadline) {
      // Deadlines of 0-300 us make cancellations race with grants.
      auto r = co_await with_timeout(m.lock(), std::chrono::microseconds((seed * 7919 + i * 104729) % 300));
      if (!r) {
        ++s.timed_out;
        continue;
      }
      guard = std::move(*r);
    } else {
      guard = co_await m.lock();
    }
    if (s.inside.fetch_add(1) != 0) ++s.overlaps;
    int seen = s.counter;
    co_await yield();
    s.counter = seen + 1;
    s.inside.fetch_sub(1);
    ++s.acquired;
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndSurvivesCancelledWaiters) {
  for (bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "waiters with deadlines" : "plain waiters");
    auto rt = make_runtime();
    Mutex m;
    Shared s;
    std::vector<std::future<void>> done;
    for (int c = 0; c < 8; ++c)
      done.push_back(asio::co_spawn(rt.executor(), increment_under(m, s, 100, c, with_deadline), asio::use_future));
    await_all(done);

    EXPECT_EQ(s.overlaps.load(), 0);
    EXPECT_EQ(s.counter, s.acquired.load());
    EXPECT_EQ(s.acquired + s.timed_out, 8 * 100);
    // A cancelled waiter neither kept nor lost the lock.
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_TRUE(m.try_lock());
  }
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndLaterWaitersStillGetTheLock) {
  auto rt = make_runtime();
  Mutex m;
  auto holder = m.try_lock();
  std::vector<int> order;
  auto first = asio::co_spawn(rt.executor(), record_in_lock_order(m, order, 1), asio::use_future);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  // The middle waiter gives up when `give_up` is raised.
  ShutdownFlag give_up;
  auto cancelled = asio::co_spawn(rt.executor(), select(m.lock(), give_up.wait()), asio::use_future);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  auto last = asio::co_spawn(rt.executor(), record_in_lock_order(m, order, 3), asio::use_future);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 3; }));

  give_up.set();
  EXPECT_EQ(cancelled.get().first, 1u);
  EXPECT_EQ(m.waiting(), 2u);
  holder->unlock();
  first.get();
  last.get();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(m.try_lock());
}

// --- RwLock ------------------------------------------------------------------

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  auto rt = make_runtime();
  RwLock lk;
  auto r1 = lk.try_read();
  auto r2 = lk.try_read();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(lk.try_write());
  // A third reader gets in at once through the awaitable path too.
  EXPECT_TRUE(rt.block_on(with_timeout(lk.read(), 1s)).has_value());
  EXPECT_FALSE(rt.block_on(with_timeout(lk.write(), 20ms)).has_value());

  r1->unlock();
  r2->unlock();
  auto w = rt.block_on(with_timeout(lk.write(), 1s));
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(lk.try_read());
  EXPECT_FALSE(lk.try_write());
}

asio::awaitable<void> take_and_note(RwLock& lk, bool write, std::mutex& mu, std::vector<std::string>& log,
                                    std::string name) {
  // Not `write ? co_await ... : co_await ...`: g++ 12 destroys the result of a
  // co_await inside ?: twice.
  LockGuard g;
  if (write) g = co_await lk.write();
  else g = co_await lk.read();
  {
    std::lock_guard lock(mu);
    log.push_back(name);
  }
  co_await sleep_for(2ms);
}

TEST(AsyncRwLock, ReaderArrivingAfterAWaitingWriterQueuesBehindIt) {
  auto rt = make_runtime();
  RwLock lk;
  auto r1 = lk.try_read();
  std::mutex mu;
  std::vector<std::string> log;
  auto w = asio::co_spawn(rt.executor(), take_and_note(lk, true, mu, log, "writer"), asio::use_future);
  ASSERT_TRUE(eventually([&] { return lk.waiting() == 1; }));
  // The lock is only read-held, yet a new reader must not overtake the writer.
  EXPECT_FALSE(lk.try_read());
  auto r2 = asio::co_spawn(rt.executor(), take_and_note(lk, false, mu, log, "reader"), asio::use_future);
  ASSERT_TRUE(eventually([&] { return lk.waiting() == 2; }));

  r1->unlock();
  w.get();
  r2.get();
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader"}));
}

TEST(AsyncRwLock, CancelledWriterAtTheHeadLetsTheReadersBehindItIn) {
  auto rt = make_runtime();
  RwLock lk;
  auto r1 = lk.try_read();
  ShutdownFlag give_up;
  auto writer = asio::co_spawn(rt.executor(), select(lk.write(), give_up.wait()), asio::use_future);
  ASSERT_TRUE(eventually([&] { return lk.waiting() == 1; }));
  std::atomic<bool> reader_in{false};
  auto reader = asio::co_spawn(
      rt.executor(),
      [](RwLock& lk, std::atomic<bool>& in) -> asio::awaitable<LockGuard> {
        auto g = co_await lk.read();
        in = true;
        co_return g;
      }(lk, reader_in),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return lk.waiting() == 2; }));

  give_up.set();
  EXPECT_EQ(writer.get().first, 1u);
  // r1 is still held: only the writer's departure can have admitted the reader.
  EXPECT_TRUE(eventually([&] { return reader_in.load(); }));
  EXPECT_EQ(lk.waiting(), 0u);
  auto g = reader.get();
  EXPECT_TRUE(g.owns_lock());
}

asio::awaitable<void> rw_worker(RwLock& lk, bool writer, std::atomic<int>& readers, std::atomic<int>& writers,
                                std::atomic<int>& violations, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (writer) {
      auto g = co_await lk.write();
      if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
      co_await yield();
      writers.fetch_sub(1);
    } else {
      auto g = co_await lk.read();
      readers.fetch_add(1);
      if (writers.load() != 0) ++violations;
      co_await yield();
      readers.fetch_sub(1);
    }
  }
}

TEST(AsyncRwLock, MixedLoadKeepsWritersAlone) {
  auto rt = make_runtime();
  RwLock lk;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i)
    done.push_back(asio::co_spawn(rt.executor(), rw_worker(lk, i % 3 == 0, readers, writers, violations, 100),
                                  asio::use_future));
  await_all(done);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(lk.try_write());
}

// --- Channel -----------------------------------------------------------------

TEST(AsyncChannel, CapacityBoundsTheQueueAndSendWaitsForRoom) {
  auto rt = make_runtime();
  Channel<int> ch(rt.executor(), 2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(ch.try_send(a));
  EXPECT_TRUE(ch.try_send(b));
  EXPECT_FALSE(ch.try_send(c));
  EXPECT_EQ(c, 3);

  rt.block_on([](Channel<int>& ch) -> asio::awaitable<void> {
    // A send into a full channel waits; timing out must not leave the value queued.
    EXPECT_FALSE((co_await with_timeout(ch.send(3), 20ms)).has_value());
    EXPECT_EQ(co_await ch.receive(), 1);
    EXPECT_TRUE((co_await with_timeout(ch.send(3), 1s)).value());
    EXPECT_EQ(co_await ch.receive(), 2);
    EXPECT_EQ(co_await ch.receive(), 3);
    EXPECT_FALSE(ch.try_receive());
  }(ch));
}

TEST(AsyncChannel, CloseRefusesSendsButDeliversWhatIsQueued) {
  auto rt = make_runtime();
  Channel<std::string> ch(rt.executor(), 4);
  auto idle_receiver = Channel<std::string>(rt.executor(), 1);
  auto woken = asio::co_spawn(rt.executor(), idle_receiver.receive(), asio::use_future);

  rt.block_on([](Channel<std::string>& ch) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ch.send("one"));
    EXPECT_TRUE(co_await ch.send("two"));
    ch.close();
    EXPECT_FALSE(co_await ch.send("three"));
    std::string four = "four";
    EXPECT_FALSE(ch.try_send(four));
    EXPECT_EQ(co_await ch.receive(), "one");
    EXPECT_EQ(co_await ch.receive(), "two");
    EXPECT_EQ(co_await ch.receive(), std::nullopt);
    EXPECT_EQ(co_await ch.receive(), std::nullopt);
  }(ch));

  // A receiver already waiting on an empty channel is woken by the close.
  idle_receiver.close();
  ASSERT_EQ(woken.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(woken.get(), std::nullopt);
}

asio::awaitable<void> produce(Channel<int>& ch, int from, int count) {
  for (int i = from; i < from + count; ++i) EXPECT_TRUE(co_await ch.send(i));
}

asio::awaitable<long> consume(Channel<int>& ch, std::atomic<int>& received) {
  long sum = 0;
  while (auto v = co_await ch.receive()) {
    sum += *v;
    ++received;
  }
  co_return sum;
}

TEST(AsyncChannel, ProducersAndConsumersOnSeveralThreadsLoseNothing) {
  auto rt = make_runtime();
  Channel<int> ch(rt.executor(), 8);
  std::atomic<int> received{0};
  std::vector<std::future<void>> producers;
  for (int p = 0; p < 4; ++p)
    producers.push_back(asio::co_spawn(rt.executor(), produce(ch, p * 250, 250), asio::use_future));
  std::vector<std::future<long>> consumers;
  for (int c = 0; c < 2; ++c) consumers.push_back(asio::co_spawn(rt.executor(), consume(ch, received), asio::use_future));
  await_all(producers);
  ch.close();  // the consumers still drain what is buffered
  long sum = 0;
  for (auto& f : consumers) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    sum += f.get();
  }
  EXPECT_EQ(received.load(), 1000);
  EXPECT_EQ(sum, 999L * 1000 / 2);
}

// A receive that gives up on an empty channel (the losing branch of a
// select, a receive past its time) must leave the buffer open: the values
// offered before the next receive are queued, not refused as if it were full.
TEST(AsyncChannel, AReceiveThatGaveUpLeavesTheBufferOpen) {
  auto rt = make_runtime();
  Channel<int> ch(rt.executor(), 4);
  rt.block_on([](Channel<int>& ch) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto r = co_await select(ch.receive_or_cancelled(), expiry(timer));
    EXPECT_TRUE(r.get<1>().has_value());
    EXPECT_FALSE(r.get<0>().has_value());
    int one = 1, two = 2;
    EXPECT_TRUE(ch.try_send(one));
    EXPECT_TRUE(ch.try_send(two));

    EXPECT_EQ(co_await ch.receive(), 1);
    EXPECT_EQ(co_await ch.receive(), 2);
    EXPECT_FALSE((co_await with_timeout(ch.receive(), 10ms)).has_value());
    // Dropping the oldest meets the same state, and must neither spin nor
    // drop anything.
    std::vector<int> dropped;
    EXPECT_TRUE(ch.send_drop_oldest(3, [&](int v) { dropped.push_back(v); }));
    EXPECT_TRUE(co_await ch.send(4));
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(co_await ch.receive(), 3);
    EXPECT_EQ(co_await ch.receive(), 4);
  }(ch));
  // Still bounded, and a closed channel still refuses.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ch.try_send(i));
  int extra = 9;
  EXPECT_FALSE(ch.try_send(extra));
  ch.close();
  EXPECT_FALSE(ch.try_send(extra));
}

// A send refused for want of room, during which the values queued are
// received and the last waiting receive gives up (the losing branch of a
// select on another thread), finds the channel empty when it goes on to wait:
// it must be queued there, not wait beside an empty channel, where a later
// drop of the oldest value would take it out and drop it although the
// channel had room for both. The moment between the refusal and the wait is
// held open by the channel's test hook, so the order is the same every run.
namespace send_window {
Channel<int>* channel = nullptr;
bool hook_ran = false;

// On the sending thread, in the window: drain, then lose a select on a loop
// of its own, as a consumer on another thread would.
void drain_and_give_up() {
  detail::channel_send_refused = nullptr;
  hook_ran = true;
  EXPECT_EQ(channel->try_receive(), 1);
  EXPECT_EQ(channel->try_receive(), 2);
  asio::io_context consumer;
  asio::co_spawn(
      consumer,
      []() -> asio::awaitable<void> {
        asio::steady_timer now(co_await asio::this_coro::executor, 0ms);
        auto r = co_await select(channel->receive_or_cancelled(), expiry(now));
        EXPECT_FALSE(r.get<0>().has_value());
      },
      asio::detached);
  consumer.run();
}
}  // namespace send_window

TEST(AsyncChannel, ASendThatFoundNoRoomIsQueuedWhenTheChannelEmptiedBeforeItWaited) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 2);
  int one = 1, two = 2;
  ASSERT_TRUE(ch.try_send(one));
  ASSERT_TRUE(ch.try_send(two));
  send_window::channel = &ch;
  detail::channel_send_refused = &send_window::drain_and_give_up;
  std::optional<bool> sent;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { sent = co_await ch.send(3); }, asio::detached);
  io.poll();
  detail::channel_send_refused = nullptr;
  ASSERT_TRUE(send_window::hook_ran);
  EXPECT_EQ(sent, std::optional<bool>(true)) << "the send is still waiting beside an empty channel";
  // Room for one more: nothing is dropped to make it.
  std::vector<int> dropped;
  EXPECT_TRUE(ch.send_drop_oldest(4, [&](int v) { dropped.push_back(v); }));
  EXPECT_TRUE(dropped.empty()) << "dropped " << dropped.front();
  EXPECT_EQ(ch.try_receive(), 3);
  EXPECT_EQ(ch.try_receive(), 4);
  EXPECT_FALSE(ch.try_receive());
  // A send refused the same way on a closed channel reports the close.
  ASSERT_TRUE(ch.try_send(one));
  ASSERT_TRUE(ch.try_send(two));
  detail::channel_send_refused = [] {
    detail::channel_send_refused = nullptr;
    send_window::channel->close();
  };
  sent.reset();
  io.restart();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { sent = co_await ch.send(5); }, asio::detached);
  io.poll();
  EXPECT_EQ(sent, std::optional<bool>(false));
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_FALSE(ch.try_receive());
}

TEST(AsyncChannel, DropOldestMakesRoomAndReportsEachDroppedValue) {
  auto rt = make_runtime();
  Channel<int> ch(rt.executor(), 3);
  std::vector<int> dropped;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.send_drop_oldest(i, [&](int v) { dropped.push_back(v); }));
  EXPECT_EQ(dropped, (std::vector<int>{0, 1}));
  for (int want : {2, 3, 4}) EXPECT_EQ(ch.try_receive(), want);
  EXPECT_FALSE(ch.try_receive());

  ch.close();
  EXPECT_FALSE(ch.send_drop_oldest(9, [&](int v) { dropped.push_back(v); }));
  Channel<int> rendezvous(rt.executor(), 0);
  EXPECT_FALSE(rendezvous.send_drop_oldest(1, [](int) {}));
}

// --- ShutdownFlag -------------------------------------------------------------

TEST(ShutdownFlag, SetFromAnotherThreadWakesEveryWaiter) {
  auto rt = make_runtime();
  ShutdownFlag flag;
  EXPECT_FALSE(flag.is_set());
  std::vector<std::future<std::expected<void, TimedOut>>> waiters;
  for (int i = 0; i < 6; ++i)
    waiters.push_back(asio::co_spawn(rt.executor(), with_timeout(ShutdownFlag(flag).wait(), 5s), asio::use_future));
  std::this_thread::sleep_for(10ms);
  std::thread([copy = flag] { copy.set(); }).join();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(w.get().has_value());
  }
  EXPECT_TRUE(flag.is_set());
  // A waiter that starts after the change sees it at once.
  EXPECT_TRUE(rt.block_on(with_timeout(flag.wait(), 100ms)).has_value());
  flag.set();  // idempotent
  EXPECT_TRUE(flag.is_set());
}

TEST(ShutdownFlag, ReleasingTheLastWriterWakesWaitersWithoutSettingIt) {
  auto rt = make_runtime();
  ShutdownFlag flag;
  auto w1 = std::make_optional(flag.writer());
  auto w2 = std::make_optional(flag.writer());
  auto waiter = asio::co_spawn(rt.executor(), with_timeout(flag.wait(), 5s), asio::use_future);
  w1.reset();
  EXPECT_FALSE(rt.block_on(with_timeout(flag.wait(), 20ms)).has_value());
  EXPECT_FALSE(flag.closed());
  w2.reset();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
  EXPECT_TRUE(flag.closed());
  EXPECT_FALSE(flag.is_set());
}

// A wait for a stop that may follow a peer's hang-up: true at once when the
// flag is already set, true as soon as it is set within the grace (not at
// the grace's end), false once the grace has passed without it.
TEST(ShutdownFlag, SetWithinTellsAStopThatFollowsFromNone) {
  auto rt = make_runtime();
  ShutdownFlag set_before;
  set_before.set();
  EXPECT_TRUE(rt.block_on(set_before.set_within(10s)));

  ShutdownFlag set_during;
  const auto started = std::chrono::steady_clock::now();
  auto waiting = asio::co_spawn(rt.executor(), set_during.set_within(30s), asio::use_future);
  std::this_thread::sleep_for(20ms);
  set_during.set();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  ShutdownFlag never;
  EXPECT_FALSE(rt.block_on(never.set_within(50ms)));
}

// --- select and with_timeout ---------------------------------------------------

asio::awaitable<int> slow_and_noting_cancel(std::atomic<bool>& cancelled) {
  try {
    co_await sleep_for(10s);
  } catch (const boost::system::system_error&) {
    cancelled = true;
    throw;
  }
  co_return 0;
}

asio::awaitable<int> fail_now() {
  co_await yield();
  throw std::runtime_error("op failed");
}

TEST(WithTimeout, ReturnsTheValueOrTimesOutAndCancelsTheOperation) {
  auto rt = make_runtime();
  // Deadlines far beyond the operations: a loaded machine must not turn a
  // result into a time-out.
  EXPECT_EQ(rt.block_on(with_timeout(value_after(1ms, 42), 5s)), 42);
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(1ms), 5s)).has_value());

  std::atomic<bool> cancelled{false};
  auto start = Clock::now();
  auto r = rt.block_on(with_timeout(slow_and_noting_cancel(cancelled), 10ms));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cancelled.load());
  // Well short of the operation's own 10 s, with room for a loaded machine.
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(WithTimeout, AFailingOperationFailsAtOnceInsteadOfWaitingForTheDeadline) {
  auto rt = make_runtime();
  auto start = Clock::now();
  EXPECT_THROW(rt.block_on(with_timeout(fail_now(), 5s)), std::runtime_error);
  // Short of the 5 s deadline a wait for it would take, with room for a
  // loaded machine.
  EXPECT_LT(Clock::now() - start, 4s);
}

asio::awaitable<void> slow_with_a_far_deadline(std::atomic<bool>& cancelled, std::atomic<bool>& timed_out) {
  auto r = co_await with_timeout(slow_and_noting_cancel(cancelled), 20s);
  timed_out = !r;
}

asio::awaitable<boost::system::error_code> code_of_a_cancelled_wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, 10s);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The caller's cancellation reaches the operation at once, not at its
// deadline, and the operation's own value after a cancellation (here an
// error code) is what the caller gets, not a time-out.
TEST(WithTimeout, TheCallersCancellationReachesTheOperation) {
  auto rt = make_runtime();
  TaskGroup group(rt.executor());
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timed_out{false};
  group.spawn(slow_with_a_far_deadline(cancelled, timed_out));
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  group.cancel_all();
  rt.block_on(group.wait());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(timed_out.load());

  auto r = rt.block_on(with_timeout(code_of_a_cancelled_wait(), 5ms));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, asio::error::operation_aborted);
}

TEST(Select, ReportsTheFirstBranchAndCancelsTheOthers) {
  auto rt = make_runtime();
  std::atomic<bool> cancelled{false};
  auto r = rt.block_on(select(slow_and_noting_cancel(cancelled), value_after(1ms, std::string("fast")), sleep_for(5s)));
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(r.get<1>(), "fast");
  EXPECT_FALSE(r.get<0>());
  EXPECT_FALSE(r.get<2>());
  EXPECT_TRUE(cancelled.load());

  EXPECT_THROW(rt.block_on(select(fail_now(), sleep_for(5s))), std::runtime_error);
}

TEST(Select, AValueTakenByALosingBranchIsReturnedNotLost) {
  auto rt = make_runtime();
  for (int round = 0; round < 20; ++round) {
    Channel<int> a(rt.executor(), 1), b(rt.executor(), 1);
    int x = 1, y = 2;
    ASSERT_TRUE(a.try_send(x));
    ASSERT_TRUE(b.try_send(y));
    auto r = rt.block_on(select(a.receive(), b.receive()));
    // Each value is either in the result or still in its channel.
    auto left_a = a.try_receive();
    auto left_b = b.try_receive();
    EXPECT_NE(r.get<0>().has_value() && r.get<0>()->has_value(), left_a.has_value());
    EXPECT_NE(r.get<1>().has_value() && r.get<1>()->has_value(), left_b.has_value());
  }
}

TEST(Select, ALockWaiterThatLosesLeavesTheQueue) {
  auto rt = make_runtime();
  Mutex m;
  auto holder = m.try_lock();
  auto r = rt.block_on(select(m.lock(), sleep_for(5ms)));
  EXPECT_EQ(r.first, 1u);
  EXPECT_EQ(m.waiting(), 0u);
  holder->unlock();
  EXPECT_TRUE(m.try_lock());
}

// Branches that report their cancellation (Cancelled) rather than throw it.
TEST(Select, BranchesReportingCancellationLeaveTheirSlotsEmpty) {
  auto rt = make_runtime();
  ShutdownFlag flag;
  Channel<int> ch(rt.executor(), 1);
  asio::steady_timer far(rt.executor(), 1h);
  auto r = rt.block_on(select(flag.wait_or_cancelled(), ch.receive_or_cancelled(), expiry(far), value_after(1ms, 7)));
  EXPECT_EQ(r.first, 3u);
  EXPECT_EQ(r.get<3>(), 7);
  EXPECT_FALSE(r.get<0>());
  EXPECT_FALSE(r.get<1>());
  EXPECT_FALSE(r.get<2>());

  // What they report when they do complete: the flag, a value, the end of
  // the channel (not a cancellation), the timer's expiry.
  // (A fresh channel: Boost 1.81's channel leaves one whose waiting receive
  // was cancelled refusing try_send until the next receive.)
  flag.set();
  Channel<int> full(rt.executor(), 1);
  int v = 5;
  ASSERT_TRUE(full.try_send(v));
  EXPECT_TRUE(rt.block_on(flag.wait_or_cancelled()).has_value());
  auto got = rt.block_on(full.receive_or_cancelled());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<int>(5));
  full.close();
  auto end = rt.block_on(full.receive_or_cancelled());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  asio::steady_timer near(rt.executor(), 1ms);
  auto expired = rt.block_on(select(expiry(near), sleep_for(5s)));
  EXPECT_EQ(expired.first, 0u);
  EXPECT_TRUE(expired.get<0>());
}

// A select cancelled from outside still ends in operation_aborted when every
// branch reports rather than throws: a deadline around it times out, and a
// loop selecting in a cancelled task ends instead of spinning.
asio::awaitable<void> select_forever(ShutdownFlag flag, std::shared_ptr<Channel<int>> ch, std::atomic<int>& passes) {
  for (;;) {
    (void)co_await select(flag.wait_or_cancelled(), ch->receive_or_cancelled());
    ++passes;
  }
}

TEST(Select, CancelledFromOutsideItStillThrowsWhenEveryBranchReports) {
  auto rt = make_runtime();
  ShutdownFlag flag;
  Channel<int> ch(rt.executor(), 1);
  auto timed = rt.block_on(with_timeout(select(flag.wait_or_cancelled(), ch.receive_or_cancelled()), 5ms));
  EXPECT_FALSE(timed.has_value());

  auto shared = std::make_shared<Channel<int>>(rt.executor(), 1);
  std::atomic<int> passes{0};
  TaskGroup group(rt.executor());
  group.spawn(select_forever(flag, shared, passes));
  std::this_thread::sleep_for(5ms);
  group.cancel_all();
  rt.block_on(group.wait());
  EXPECT_EQ(passes.load(), 0);
}

// --- Signal task and runtime ---------------------------------------------------

TEST(SignalTask, FirstSignalSetsTheFlagAndLaterOnesAreSwallowed) {
  struct Case {
    int first;
    bool use_raise;
    int second;
  };
  for (auto c : {Case{SIGTERM, true, SIGINT}, Case{SIGINT, false, SIGTERM}}) {
    SCOPED_TRACE(signal_name(c.first));
    brelk::log::Capture capture;
    auto rt = make_runtime();
    ShutdownFlag flag;
    auto task = signal_task(rt.executor(), flag.writer());
    ASSERT_TRUE(task.has_value());
    asio::co_spawn(rt.executor(), std::move(*task), asio::detached);

    ASSERT_EQ(c.use_raise ? ::raise(c.first) : ::kill(::getpid(), c.first), 0);
    ASSERT_TRUE(rt.block_on(with_timeout(flag.wait(), 2s)).has_value());
    EXPECT_TRUE(flag.is_set());
    EXPECT_TRUE(eventually([&] { return flag.closed(); }));  // the task released its writer
    auto events = capture.find("shutdown signal received");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("signal"), signal_name(c.first));

    // Still handled: the process survives and nothing more is logged.
    ASSERT_EQ(::kill(::getpid(), c.second), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(capture.find("shutdown signal received").size(), 1u);
  }
}

TEST(SignalTask, AnUnregistrableSignalIsRefusedWithItsName) {
  auto rt = make_runtime();
  ShutdownFlag flag;
  auto task = signal_task(rt.executor(), flag.writer(), {SIGTERM, -5});
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().message(), "failed to register signal -5 handler");
  // The refused task's writer is gone: waiters see that as a shutdown request.
  EXPECT_TRUE(flag.closed());
}

TEST(Runtime, RunsItsThreadsConcurrentlyAndBlockOnReturnsOrRethrows) {
  auto rt = make_runtime();
  EXPECT_EQ(rt.threads(), kThreads);
  // Every pool thread must be inside a handler at once for the latch to open.
  std::latch all_in(kThreads);
  std::atomic<int> opened{0};
  for (unsigned i = 0; i < kThreads; ++i) {
    asio::post(rt.executor(), [&] {
      all_in.count_down();
      auto end = Clock::now() + 2s;
      while (!all_in.try_wait() && Clock::now() < end) std::this_thread::yield();
      if (all_in.try_wait()) ++opened;
    });
  }
  ASSERT_TRUE(eventually([&] { return opened.load() == static_cast<int>(kThreads); }));

  EXPECT_EQ(rt.block_on(value_after(1ms, 7)), 7);
  EXPECT_THROW(rt.block_on(fail_now()), std::runtime_error);

  auto defaulted = Runtime::start(0);
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_GE(defaulted->threads(), 1u);
}

// --- Random-start select, task groups, permits, one-shot replies --------------

asio::awaitable<int> ready(int v) { co_return v; }

asio::awaitable<void> fail_void() {
  co_await yield();
  throw std::runtime_error("op failed");
}

asio::awaitable<void> sleep_noting(std::atomic<int>& started, std::atomic<int>& cancelled) {
  ++started;
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    throw;
  }
}

asio::awaitable<void> set_flag(bool& flag) {
  flag = true;
  co_return;
}

asio::awaitable<void> slow_on(asio::strand<asio::any_io_executor> strand, std::atomic<bool>& done) {
  co_await sleep_for(50ms);
  // The task runs on the strand it was given.
  EXPECT_TRUE(strand.running_in_this_thread());
  done = true;
}

asio::awaitable<void> drop_later(OneshotSender<int> tx) {
  co_await sleep_for(20ms);
  auto dropped = std::move(tx);
}

TEST(Select, TwoReadyBranchesAreEachTakenAboutHalfTheTime) {
  auto rt = make_runtime();
  int firsts[2] = {0, 0};
  for (int run = 0; run < 1000; ++run) {
    auto r = rt.block_on(select(ready(0), ready(1)));
    ++firsts[r.first];
    // The winner's value is the one reported for it.
    ASSERT_TRUE(r.first == 0 ? r.get<0>().has_value() : r.get<1>().has_value());
  }
  // A fixed start order gives 1000/0; a fair coin stays within ±100 of 500
  // with overwhelming probability (the standard deviation is about 16).
  EXPECT_GT(firsts[0], 400);
  EXPECT_GT(firsts[1], 400);
}

TEST(TaskGroup, CancelAllEndsEveryTaskQuietlyAndWaitReturns) {
  auto rt = make_runtime();
  brelk::log::Capture logs;
  TaskGroup group(rt.executor());
  std::atomic<int> cancelled{0};
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) {
    group.spawn(sleep_noting(started, cancelled), [&](std::exception_ptr) { ++failures; });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 8; }));
  EXPECT_EQ(group.size(), 8u);
  group.cancel_all();
  rt.block_on(group.wait());
  EXPECT_EQ(cancelled.load(), 8);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(logs.count(brelk::log::Level::Error), 0u);

  // A task spawned after the cancellation never runs.
  bool ran = false;
  group.spawn(set_flag(ran));
  rt.block_on(group.wait());
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, AFailingTaskIsReportedAndWaitOutlastsTheSlowestTask) {
  auto rt = make_runtime();
  brelk::log::Capture logs;
  TaskGroup group(rt.executor());
  rt.block_on(group.wait());  // nothing running: at once

  std::atomic<bool> slow_done{false};
  std::string reported;
  group.spawn(fail_void(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      reported = err.what();
    }
  });
  group.spawn(fail_void());  // no handler: logged
  auto strand = asio::make_strand(rt.executor());
  group.spawn_on(strand, slow_on(strand, slow_done));
  rt.block_on(group.wait());
  EXPECT_TRUE(slow_done.load());
  EXPECT_EQ(reported, "op failed");
  auto failed = logs.find("task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get("error"), "op failed");
}

// A stop's grace for work that should end of itself: tasks that end within
// it are waited for whole and never cancelled; one that outlasts it is
// cancelled (quietly) and waited for, and the caller hears it was cut off.
TEST(TaskGroup, FinishWithinWaitsForTheGraceThenCancelsWhatStillRuns) {
  auto rt = make_runtime();
  brelk::log::Capture logs;
  {
    TaskGroup group(rt.executor());
    std::atomic<bool> done{false};
    auto strand = asio::make_strand(rt.executor());
    group.spawn_on(strand, slow_on(strand, done));  // 50 ms
    EXPECT_TRUE(rt.block_on(group.finish_within(1min)));
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(rt.block_on(group.finish_within(0ms))) << "nothing running ends at once";
  }
  {
    TaskGroup group(rt.executor());
    std::atomic<int> started{0}, cancelled{0}, failures{0};
    std::atomic<bool> done{false};
    auto strand = asio::make_strand(rt.executor());
    group.spawn_on(strand, slow_on(strand, done));
    group.spawn(sleep_noting(started, cancelled), [&](std::exception_ptr) { ++failures; });
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    EXPECT_FALSE(rt.block_on(group.finish_within(500ms)));
    EXPECT_TRUE(done.load()) << "a task that ends within the grace is not cut off";
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(group.size(), 0u);
  }
  EXPECT_EQ(logs.count(brelk::log::Level::Error), 0u);
}

// What strand_for gives: a strand is kept as it is (a daemon's one strand
// stays the one its tasks run on); a plain io_context executor gets a new
// strand on the same context each time.
TEST(StrandFor, KeepsAStrandAndGivesAPlainExecutorANewOne) {
  auto rt = make_runtime();
  const asio::any_io_executor root = asio::make_strand(rt.executor());
  EXPECT_TRUE(is_strand(root));
  EXPECT_TRUE(strand_for(root) == root);
  EXPECT_FALSE(is_strand(rt.executor()));
  const auto a = strand_for(rt.executor());
  const auto b = strand_for(rt.executor());
  EXPECT_TRUE(is_strand(a));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(&asio::query(a, asio::execution::context), &asio::query(rt.executor(), asio::execution::context));
}

asio::awaitable<std::pair<bool, bool>> serial_here(asio::any_io_executor other) {
  const auto ex = co_await asio::this_coro::executor;
  co_return std::pair{is_strand(ex) && strand_for(ex) == ex, is_strand(other)};
}

// A runtime of one thread runs its work in turn: on that thread its own
// executor counts as serial (no strand is made over it); elsewhere, and on
// a runtime of several threads, a plain executor still gets a strand.
TEST(StrandFor, AOneThreadRuntimeIsSerialOnItsOwnThreadOnly) {
  auto one = Runtime::start(1);
  ASSERT_TRUE(one.has_value());
  auto many = make_runtime();
  EXPECT_FALSE(is_strand(one->executor()));  // asked from this thread
  const auto [own, other] = one->block_on(serial_here(many.executor()));
  EXPECT_TRUE(own);
  EXPECT_FALSE(other);
  const auto [own_many, _] = many.block_on(serial_here(one->executor()));
  EXPECT_FALSE(own_many);
}

asio::awaitable<void> count_overlaps(std::atomic<int>& inside, std::atomic<int>& overlaps) {
  for (int i = 0; i < 50; ++i) {
    if (++inside > 1) ++overlaps;
    std::this_thread::sleep_for(10us);
    --inside;
    co_await yield();
  }
}

// A group made on a daemon's one strand runs every task there: on four
// threads no two of them ever run at once.
TEST(TaskGroup, TasksOfAGroupOnAStrandNeverRunAtOnce) {
  auto rt = make_runtime();
  TaskGroup group(asio::make_strand(rt.executor()));
  std::atomic<int> inside{0}, overlaps{0};
  for (int i = 0; i < 8; ++i) group.spawn(count_overlaps(inside, overlaps));
  rt.block_on(group.wait());
  EXPECT_EQ(overlaps.load(), 0);
}

// Tasks cancelled from outside while they sit in with_timeout and select:
// the cancellation must reach the branches without touching state that the
// finished wait has already freed (the sanitizers watch every round).
asio::awaitable<void> wait_with_deadlines(std::atomic<int>& waits) {
  for (int i = 0;; ++i) {
    const auto op = std::chrono::microseconds(i % 3 == 0 ? 50 : 400);
    (void)co_await with_timeout(sleep_for(op), 200us);
    (void)co_await select(sleep_for(op), sleep_for(150us));
    ++waits;
  }
}

TEST(TaskGroup, CancellingTasksWaitingInSelectOrWithTimeoutIsSafe) {
  auto rt = make_runtime();
  for (int round = 0; round < 40; ++round) {
    TaskGroup group(rt.executor());
    std::atomic<int> waits{0};
    for (int i = 0; i < 16; ++i) group.spawn(wait_with_deadlines(waits));
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * round));
    group.cancel_all();
    rt.block_on(group.wait());
    EXPECT_EQ(group.size(), 0u);
  }
}

TEST(Permits, TryAcquireNeverWaitsAndAPermitReturnsWhenDropped) {
  std::optional<Permit> outliving;
  {
    Permits permits(2);
    auto a = permits.try_acquire();
    auto b = permits.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(permits.try_acquire());
    EXPECT_EQ(permits.available(), 0u);
    Permit moved = std::move(*a);
    a.reset();  // the moved-from permit gives nothing back
    EXPECT_FALSE(permits.try_acquire());
    { auto gone = std::move(moved); }
    EXPECT_EQ(permits.available(), 1u);
    outliving = permits.try_acquire();
    ASSERT_TRUE(outliving);
  }
  outliving.reset();  // released after the pool is gone: harmless
}

TEST(Permits, ConcurrentTakersNeverExceedTheCount) {
  Permits permits(3);
  std::atomic<int> held{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto p = permits.try_acquire()) {
          int now = ++held;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
          --held;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(permits.available(), 3u);
}

TEST(Oneshot, DeliversTheValueOrReadsAsClosedWhenTheSenderIsDropped) {
  auto rt = make_runtime();
  {
    auto [tx, rx] = oneshot<std::string>(rt.executor());
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(rt.block_on(rx.receive()), std::optional<std::string>("reply"));
  }
  {
    // The receiver waits first; the sender ends on another task without a value.
    auto [tx, rx] = oneshot<int>(rt.executor());
    asio::co_spawn(rt.executor(), drop_later(std::move(tx)), asio::detached);
    EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>(rt.executor());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
