// Task group and connection permits used by the server skeleton.
//
// Stand-in with the names of common/async_task_group.hpp and
// common/async_permits.hpp, kept private until those headers are on main;
// swapping them in changes only the aliases at the bottom.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vesk_ipc::detail {

namespace asio = boost::asio;

// Tracks spawned coroutines so they can be cancelled together and waited for. The state is shared
// with each completion handler, so a task that ends after the group is destroyed still has a valid
// map to erase itself from.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Only requests cancellation; a caller that needs the tasks finished must co_await wait() first.
  ~TaskGroup() { cancel_all(); }

  // A strand per task lets the task and its cancellation signal run without overlapping, even on a
  // multi-threaded context.
  void spawn(asio::awaitable<void> task) { spawn_on(asio::make_strand(ex_), std::move(task)); }

  void spawn_on(const asio::strand<asio::any_io_executor>& ex, asio::awaitable<void> task) {
    auto entry = std::make_shared<Entry>();
    entry->ex = ex;
    std::uint64_t id = 0;
    bool cancelled = false;
    {
      // Registered before the task starts, so its completion handler finds the id even if it ends
      // at once on another thread.
      std::lock_guard lock(state_->m);
      id = state_->next++;
      state_->tasks.emplace(id, entry);
      cancelled = state_->cancelled;
    }
    auto state = state_;
    // The handler drops the exception pointer: a task that throws just leaves the group, and
    // nobody is told.
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), [state, id](std::exception_ptr) {
                     std::lock_guard lock(state->m);
                     state->tasks.erase(id);
                   }));
    // The cancelled flag is never reset, so a task spawned later is started and then signalled
    // straight away.
    if (cancelled) emit(entry);
  }

  void cancel_all() {
    std::map<std::uint64_t, std::shared_ptr<Entry>> tasks;
    {
      std::lock_guard lock(state_->m);
      state_->cancelled = true;
      // Copied so the signals go out without the lock: dispatch may run inline, and a task
      // finishing there would lock the same mutex again in its handler.
      tasks = state_->tasks;
    }
    for (auto& [id, entry] : tasks) emit(entry);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->m);
    return state_->tasks.size();
  }

  // Completes when no task is running.
  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 2 ms. A task of this group must not await it, since its own entry would keep the
    // size above zero.
    while (size() != 0) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  struct Entry {
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
  };
  struct State {
    mutable std::mutex m;
    std::map<std::uint64_t, std::shared_ptr<Entry>> tasks;
    std::uint64_t next = 0;
    bool cancelled = false;
  };
  // A cancellation signal is not thread-safe: it is raised on the task's own
  // executor.
  static void emit(const std::shared_ptr<Entry>& entry) {
    // The lambda holds the entry, so the signal outlives its removal from the map.
    asio::dispatch(entry->ex, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

// Owns one slot of the shared count and gives it back on destruction; a default-built or
// moved-from permit owns none.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  Permit(Permit&& o) noexcept : free_(std::move(o.free_)) {}
  Permit& operator=(Permit&& o) noexcept {
    release();
    free_ = std::move(o.free_);
    return *this;
  }
  ~Permit() { release(); }

 private:
  void release() {
    if (free_) free_->fetch_add(1);
    // Clearing the pointer makes a second release do nothing, so a slot is returned once.
    free_.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// Permits share ownership of the counter, so they may outlive this object.
class Permits {
 public:
  explicit Permits(std::size_t count) : free_(std::make_shared<std::atomic<std::size_t>>(count)) {}
  std::optional<Permit> try_acquire() {
    std::size_t n = free_->load();
    while (n > 0) {
      // A failed exchange reloads n. With one slot free and two callers, both may read 1; one
      // stores 0, the other then sees 0 and gets nullopt, so the count never wraps below zero.
      if (free_->compare_exchange_weak(n, n - 1)) return Permit(free_);
    }
    return std::nullopt;
  }
  std::size_t available() const { return free_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

}  // namespace vesk_ipc::detail
