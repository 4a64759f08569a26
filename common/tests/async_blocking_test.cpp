// Blocking work handed to a loop's pool: the loop goes on while a job is
// held, results reach callers on the loop's executor and on strands, and a
// loop destroyed while its jobs run, or right after one was handed back,
// ends once the running job has, lets every caller's frame go on the thread
// destroying it (never on a pool thread, never while the job still uses it)
// and leaves nothing for a pool thread to touch.
#include "common/async_blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async_runtime.hpp"
#include "eventually.hpp"

namespace async_blocking_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using brelk::async::run_blocking;
using brelk::async::Runtime;

// A liveness bound with room for a loaded machine; only a hang reaches it.
constexpr auto kPrompt = 20s;

TEST(BlockingPool, ResultsAndFailuresReachTheirCallersWhileTheLoopGoesOn) {
  auto rt = Runtime::start(1);
  ASSERT_TRUE(rt);
  // The job is held until a timer on the loop's only thread has run: a job
  // that held the loop would never see it.
  std::promise<void> timer_ran;
  auto ran = timer_ran.get_future().share();
  auto held = asio::co_spawn(
      rt->executor(), [ran]() { return run_blocking([ran] { return ran.wait_for(kPrompt) == std::future_status::ready; }); }(),
      asio::use_future);
  auto ticked = asio::co_spawn(
      rt->executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        timer_ran.set_value();
      },
      asio::use_future);
  ASSERT_EQ(held.wait_for(kPrompt + 5s), std::future_status::ready);
  auto got = held.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got) << "the timer never ran while the job was held";
  ticked.get();

  // Many at once, from a strand, each to its own caller; a job that throws
  // is its caller's error alone.
  const auto strand = asio::make_strand(rt->context());
  std::vector<std::future<std::expected<int, brelk::Error>>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(asio::co_spawn(strand, run_blocking([i] {
                                     if (i == 7) throw std::runtime_error("disk on fire");
                                     return i * i;
                                   }),
                                   asio::use_future));
  for (int i = 0; i < 16; ++i) {
    auto r = calls[static_cast<std::size_t>(i)].get();
    if (i == 7) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the blocking job failed: disk on fire");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, i * i);
    }
  }

  // Off an io_context's loop there is no pool to hand it to.
  asio::thread_pool other(1);
  auto refused = asio::co_spawn(other, run_blocking([] { return 1; }), asio::use_future).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "blocking work runs only on an io_context's event loop");
}

// --- A loop destroyed while its jobs run ------------------------------------

// Counted out as the caller's frame goes, however it ends, with the thread
// it went on.
struct Frames {
  std::atomic<int> gone{0};
  std::atomic<int> resumed{0};
  std::atomic<int> gone_on_wrong_thread{0};
  std::atomic<int> gone_while_running{0};
  std::atomic<std::thread::id> teardown_thread{};
};

class CountedOut {
 public:
  CountedOut(Frames& f, std::shared_ptr<std::atomic<bool>> running) : frames_(&f), running_(std::move(running)) {}
  CountedOut(CountedOut&& other) noexcept
      : frames_(std::exchange(other.frames_, nullptr)), running_(std::move(other.running_)) {}
  CountedOut& operator=(CountedOut&&) = delete;
  ~CountedOut() {
    if (frames_ == nullptr) return;
    if (std::this_thread::get_id() != frames_->teardown_thread.load()) ++frames_->gone_on_wrong_thread;
    if (running_->load()) ++frames_->gone_while_running;
    ++frames_->gone;
  }

 private:
  Frames* frames_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// A call whose job waits at `gate` (bounded), using its caller's frame as
// it ends.
asio::awaitable<void> gated_call(Frames& frames, std::shared_future<void> gate, std::atomic<int>& started,
                                 CountedOut /*counted*/, std::shared_ptr<std::atomic<bool>> running) {
  int in_frame = 0;
  (void)co_await run_blocking([&] {
    running->store(true);
    ++started;
    (void)gate.wait_for(kPrompt);
    in_frame = 42;  // the frame must still be there
    running->store(false);
    return in_frame;
  });
  ++frames.resumed;
}

// Runs `teardown` on a thread of its own, recorded as the one frames may go
// on: nothing when it ended within the bound, else what hung.
std::string ends_promptly(Frames& frames, std::function<void()> teardown, std::function<void()> after_start = {}) {
  auto id = std::make_shared<std::promise<std::thread::id>>();
  auto id_known = id->get_future();
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::promise<void> go;
  auto going = go.get_future().share();
  std::thread([teardown = std::move(teardown), ended, id, going] {
    id->set_value(std::this_thread::get_id());
    going.wait();
    teardown();
    ended->set_value();
  }).detach();
  frames.teardown_thread = id_known.get();
  go.set_value();
  if (after_start) after_start();
  if (done.wait_for(kPrompt) != std::future_status::ready) return "destroying the loop did not end in time";
  return {};
}

enum class Callers { StrandBeforeFirstJob, StrandAfterFirstJob, LoopExecutor };

// A service that opens the gate as it shuts down: made after the pool, it
// shuts down before it, so the jobs end while the loop is being destroyed.
class OpenGateAtShutdown final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  OpenGateAtShutdown(asio::execution_context& ctx, std::promise<void>& gate)
      : asio::execution_context::service(ctx), gate_(gate) {}

 private:
  void shutdown() override { gate_.set_value(); }
  std::promise<void>& gate_;
};
asio::execution_context::id OpenGateAtShutdown::id;

// `kCalls` calls whose jobs are held at a gate, on a bare loop; the loop is
// destroyed with the jobs running (the gate opened by a service's shutdown)
// or queued behind them.
std::string destroyed_while_jobs_run(Callers callers) {
  constexpr int kCalls = 8;  // more than the pool's threads: some wait queued
  Frames frames;
  std::promise<void> gate;
  const auto gate_open = gate.get_future().share();
  std::atomic<int> started{0};
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  if (callers == Callers::StrandBeforeFirstJob) strand.emplace(asio::make_strand(*io));
  auto spawn = [&](const asio::any_io_executor& ex) {
    auto running = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, gated_call(frames, gate_open, started, CountedOut(frames, running), running), asio::detached);
  };
  spawn(io->get_executor());
  if (!test_support::eventually([&] {
        io->poll();
        return started == 1;
      }, kPrompt))
    return "the first job never started";
  if (callers == Callers::StrandAfterFirstJob) strand.emplace(asio::make_strand(*io));
  for (int i = 1; i < kCalls; ++i)
    spawn(strand ? asio::any_io_executor(*strand) : asio::any_io_executor(io->get_executor()));
  io->poll();
  if (!test_support::eventually([&] { return started == static_cast<int>(brelk::async::kBlockingThreads); }, kPrompt))
    return "the pool's threads never all took a job";
  asio::make_service<OpenGateAtShutdown>(*io, gate);
  strand.reset();
  auto failed = ends_promptly(frames, [loop = io.release()] { delete loop; });
  if (!failed.empty()) return failed;
  if (frames.gone != kCalls) return std::to_string(kCalls - frames.gone) + " frames outlived their loop";
  if (frames.resumed != 0) return "a frame was resumed by a loop being destroyed";
  if (frames.gone_while_running != 0) return "a frame went while its job still ran";
  if (frames.gone_on_wrong_thread != 0) return "a frame went on another thread than the one destroying the loop";
  return {};
}

TEST(BlockingPool, ALoopDestroyedWhileItsJobsRunEndsOnceTheyHaveAndLetsTheirFramesGoOnItsOwnThread) {
  for (auto callers : {Callers::StrandBeforeFirstJob, Callers::StrandAfterFirstJob, Callers::LoopExecutor}) {
    SCOPED_TRACE(static_cast<int>(callers));
    EXPECT_EQ(destroyed_while_jobs_run(callers), "");
  }
}

// --- A loop destroyed right after a job was handed back ----------------------

// The pool's thread is held just after it handed a finished job back (the
// loop's bell queued, not yet run) and released the pool's lock; the loop is
// destroyed there. Its teardown waits for that thread, which then ends
// without touching the loop; the job's frame goes with the loop.
namespace hand_over {
struct Hold {
  std::promise<void> reached;
  std::promise<void> go_on;
  std::shared_future<void> going_on = go_on.get_future().share();
};
std::atomic<Hold*> armed{nullptr};

void hold() {
  Hold* h = armed.exchange(nullptr);
  if (h == nullptr) return;
  h->reached.set_value();
  (void)h->going_on.wait_for(kPrompt);
}
}  // namespace hand_over

TEST(BlockingPool, ALoopDestroyedRightAfterAJobWasHandedBackNeverHearsFromThePoolAgain) {
  Frames frames;
  std::promise<void> gate;
  std::atomic<int> started{0};
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::strand<asio::io_context::executor_type>> strand(asio::make_strand(*io));
  auto running = std::make_shared<std::atomic<bool>>(false);
  hand_over::Hold held;
  auto reached = held.reached.get_future();
  brelk::async::detail::blocking_job_handed_over.store(&hand_over::hold);
  hand_over::armed = &held;
  asio::co_spawn(*strand, gated_call(frames, gate.get_future().share(), started, CountedOut(frames, running), running),
                 asio::detached);
  // The job starts and waits at the gate; once it is open, the job ends and
  // is handed back while the loop is not run.
  ASSERT_TRUE(test_support::eventually([&] {
    io->poll();
    return started == 1;
  }, kPrompt));
  gate.set_value();
  strand.reset();  // let go of before the loop goes
  ASSERT_EQ(reached.wait_for(kPrompt), std::future_status::ready) << "the job was never handed back";
  EXPECT_EQ(ends_promptly(frames, [loop = io.release()] { delete loop; }, [&held] { held.go_on.set_value(); }), "");
  brelk::async::detail::blocking_job_handed_over.store(nullptr);
  EXPECT_EQ(frames.gone, 1);
  EXPECT_EQ(frames.resumed, 0);
  EXPECT_EQ(frames.gone_on_wrong_thread, 0);
}

// Runtimes of one and two threads destroyed while their jobs are under way:
// each round starts 12 calls whose jobs take 0-2 ms (some on a strand) and
// destroys the runtime 0-3 ms later, so jobs keep finishing while a loop
// shuts down. Every round ends, and every call's frame goes.
TEST(BlockingPool, RuntimesDestroyedWhileTheirJobsFinishAreNeverTouched) {
  std::minstd_rand random(61);
  for (int round = 0; round < 300; ++round) {
    auto started = Runtime::start(1 + round % 2);
    ASSERT_TRUE(started);
    std::optional<Runtime> doomed;
    doomed.emplace(std::move(*started));
    // Held by each call's frame from its making, so a call destroyed before
    // it ever ran counts too.
    const auto held = std::make_shared<int>(0);
    {
      const auto strand = asio::make_strand(doomed->context());
      for (int i = 0; i < 12; ++i) {
        const auto pause = std::chrono::microseconds(random() % 2000);
        auto call = [](std::chrono::microseconds pause, std::shared_ptr<int> /*held*/) -> asio::awaitable<void> {
          for (int step = 0; step < 3; ++step)
            (void)co_await run_blocking([pause] {
              std::this_thread::sleep_for(pause);
              return 0;
            });
        };
        if (i % 2 == 0) asio::co_spawn(strand, call(pause, held), asio::detached);
        else asio::co_spawn(doomed->executor(), call(pause, held), asio::detached);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    doomed.reset();
    ASSERT_EQ(held.use_count(), 1) << "calls outlived their runtime, round " << round;
  }
}

}  // namespace async_blocking_test
