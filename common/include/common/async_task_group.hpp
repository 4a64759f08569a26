// A set of tasks that end together: spawned one by one, cancelled at once at
// shutdown, and awaited until the last has ended, so nothing outlives the
// key stores and sockets it uses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {
class GroupState;
}

class TaskGroup {
 public:
  // Called with a task's exception when it ended by one other than its
  // cancellation (which is quiet).
  using OnFailure = std::function<void(std::exception_ptr)>;

  explicit TaskGroup(asio::any_io_executor ex);
  // Cancels what still runs; call wait() first for an orderly end.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the strand strand_for gives for the group's executor (a
  // strand of its own, or the group's executor when that is a strand).
  // Without `on_failure` a failure is logged: ERROR "task failed" (field
  // `error`). After cancel_all() the task is dropped without running.
  //
  // A task is failed, never lost: one whose coroutines are destroyed
  // unfinished, after an exception escaped one of its operations (see
  // async_contain.hpp), ends with TaskDropped, counts out of the group and is
  // reported as any failure. Nothing a task does ends another task or the
  // caller.
  void spawn(asio::awaitable<void> task, OnFailure on_failure = {});
  // The same, its failure logged with its name: ERROR "task failed" (fields
  // `task`, `error`).
  void spawn_named(std::string name, asio::awaitable<void> task);
  // The same on a strand the caller has (the one its socket lives on), so
  // the task, its I/O and its cancellation never run at the same time.
  void spawn_on(const asio::any_io_executor& strand, asio::awaitable<void> task, OnFailure on_failure = {});

  // Cancels every running task (terminal cancellation, delivered on each
  // task's strand) and refuses later spawns.
  void cancel_all();
  // Completes once no task of the group is running (at once when none is).
  asio::awaitable<void> wait();
  // At a stop, for work that should end of itself (an answer an outside
  // party may already have acted on): waits at most `grace` for the tasks
  // to end, then cancels what still runs and waits for that. True when all
  // ended within the grace, false when some were cut off.
  asio::awaitable<bool> finish_within(std::chrono::steady_clock::duration grace);

  // Tasks running now.
  std::size_t size() const;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<detail::GroupState> state_;
};

}  // namespace brelk::async
