// One task's failure ends that task only: an exception thrown by a task's
// own code, or by a completion handler outside it (as a library's composed
// operation throws std::bad_alloc when it cannot grow a buffer), ends the
// task with an ERROR line naming it, and the runtime and its other tasks go
// on.
#include "common/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/async_sleep.hpp"
#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace brelk::async;
using namespace std::chrono_literals;

Runtime one_thread() {
  // The daemons' runtime: one thread, everything on it in turn.
  auto rt = Runtime::start(1);
  if (!rt) throw std::runtime_error(rt.error().render());
  return std::move(*rt);
}

// An operation whose completion handler throws `e`: the exception leaves
// the handler, out of the io_context's run(), and the coroutine awaiting
// the operation is destroyed unresumed.
// (The initiation is named: GCC 12 destroys a temporary bound to a
// reference parameter in an await twice when the coroutine is destroyed
// there.)
template <class E>
asio::awaitable<void> throws_outside(E e) {
  auto initiation = [e](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), e]() mutable { throw e; });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

// An operation that cannot even start: its initiation throws `e`, inside
// whatever resumed the coroutine (the spawner itself, for a task started
// inline on its own strand).
template <class E>
asio::awaitable<void> throws_at_start(E e) {
  auto initiation = [e](auto) { throw e; };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

template <class E>
asio::awaitable<void> throws_inside(E e) {
  co_await sleep_for(1ms);
  throw e;
}

// A task that answers each number sent to it with its double, until the
// requests close.
asio::awaitable<void> doubler(std::shared_ptr<Channel<int>> requests, std::shared_ptr<Channel<int>> replies) {
  while (auto n = co_await requests->receive()) co_await replies->send(*n * 2);
}

asio::awaitable<std::optional<int>> ask(std::shared_ptr<Channel<int>> requests, std::shared_ptr<Channel<int>> replies,
                                        int n) {
  co_await requests->send(n);
  co_return co_await replies->receive();
}

TEST(Containment, AThrowingTaskEndsAloneWithItsNameAndTheRuntimeServesOn) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*task)();
    const char* escaped;  // the runtime's line, when the exception left a handler
    const char* reported;
  };
  const Case cases[] = {
      {"bad_alloc in a handler", [] { return throws_outside(std::bad_alloc()); }, "std::bad_alloc",
       "the task was dropped: an exception escaped one of its operations"},
      {"logic_error in a handler", [] { return throws_outside(std::logic_error("broken invariant")); },
       "broken invariant", "the task was dropped: an exception escaped one of its operations"},
      {"bad_alloc in the task", [] { return throws_inside(std::bad_alloc()); }, nullptr, "std::bad_alloc"},
      {"runtime_error in the task", [] { return throws_inside(std::runtime_error("peer sent nonsense")); }, nullptr,
       "peer sent nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = one_thread();
    brelk::log::Capture logs;
    TaskGroup group(rt.executor());
    auto requests = std::make_shared<Channel<int>>(rt.executor(), 1);
    auto replies = std::make_shared<Channel<int>>(rt.executor(), 1);
    group.spawn_named("doubler", doubler(requests, replies));
    EXPECT_EQ(rt.block_on(ask(requests, replies, 1)), 2);

    group.spawn_named("doomed call", c.task());
    // The failed task is counted out of its group: only the doubler is left.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (group.size() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(group.size(), 1u);

    EXPECT_EQ(rt.block_on(ask(requests, replies, 21)), 42);
    auto failed = logs.find("task failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, brelk::log::Level::Error);
    EXPECT_EQ(failed[0].get("task"), "doomed call");
    EXPECT_EQ(failed[0].get("error"), c.reported);
    auto escaped = logs.find("operation failed outside its task; that task is dropped and the runtime goes on");
    if (c.escaped) {
      ASSERT_EQ(escaped.size(), 1u);
      EXPECT_EQ(escaped[0].level, brelk::log::Level::Error);
      EXPECT_EQ(escaped[0].get("error"), c.escaped);
    } else {
      EXPECT_TRUE(escaped.empty());
    }
    requests->close();
    rt.block_on(group.wait());
  }
}

// Every await boundary of the kit turns a dropped operation into an
// exception its caller can catch, instead of dropping the caller too.
TEST(Containment, SelectWithTimeoutAndContainedRethrowADroppedOperationAsTaskDropped) {
  auto rt = one_thread();
  brelk::log::Capture logs;
  auto outcome = [&](asio::awaitable<void> op) -> std::string {
    try {
      rt.block_on(std::move(op));
      return "completed";
    } catch (const TaskDropped&) {
      return "TaskDropped";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  EXPECT_EQ(outcome(contained(throws_outside(std::bad_alloc()))), "TaskDropped");
  EXPECT_EQ(outcome([]() -> asio::awaitable<void> {
              co_await select(throws_outside(std::bad_alloc()), sleep_for(60s));
            }()),
            "TaskDropped");
  EXPECT_EQ(outcome([]() -> asio::awaitable<void> {
              (void)co_await with_timeout(throws_outside(std::bad_alloc()), 60s);
            }()),
            "TaskDropped");
  // A value-returning operation is contained the same way.
  EXPECT_EQ(outcome([]() -> asio::awaitable<void> {
              (void)co_await contained([]() -> asio::awaitable<int> {
                co_await throws_outside(std::bad_alloc());
                co_return 1;
              }());
            }()),
            "TaskDropped");
  EXPECT_EQ(logs.find("operation failed outside its task; that task is dropped and the runtime goes on").size(), 4u);
  // And what completes, completes as before.
  EXPECT_EQ(rt.block_on(contained([]() -> asio::awaitable<int> { co_return 7; }())), 7);
}

// Started from its own strand a task runs inline, inside spawn_on: an
// operation of it that cannot start must not end the spawner (an accept
// loop, say).
TEST(Containment, ATaskThatFailsAsItStartsInlineLeavesItsSpawnerRunning) {
  auto rt = one_thread();
  brelk::log::Capture logs;
  TaskGroup group(rt.executor());
  auto spawner = [&]() -> asio::awaitable<int> {
    group.spawn_on(co_await asio::this_coro::executor, throws_at_start(std::bad_alloc()));
    co_return 5;
  };
  EXPECT_EQ(rt.block_on(spawner()), 5);
  rt.block_on(group.wait());
  auto failed = logs.find("task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get("error"), "the task was dropped: an exception escaped one of its operations");
}

// A context torn down with tasks still waiting drops them unrun: that is
// the shutdown, not a failure, and nothing is reported.
TEST(Containment, TasksStillWaitingWhenTheRuntimeEndsAreNotReportedAsFailed) {
  brelk::log::Capture logs;
  {
    auto rt = one_thread();
    TaskGroup group(rt.executor());
    for (int i = 0; i < 4; ++i) group.spawn(sleep_for(60s));
    rt.block_on(select(sleep_for(1ms), sleep_for(60s)));
    rt.stop();
  }
  EXPECT_EQ(logs.count(brelk::log::Level::Error), 0u);
}

}  // namespace
