#include "common/async_task_group.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "async_wait_queue.hpp"
#include "common/async_contain.hpp"
#include "common/async_select.hpp"
#include "common/async_strand.hpp"
#include "common/log.hpp"

namespace brelk::async {
namespace detail {

namespace {

// A task's cancellation signal and the strand it must be emitted on: Asio's
// cancellation slots are not thread-safe, so the signal is raised only where
// the task itself runs.
// `done` is set by the task's completion, which runs on the same strand, so a
// cancellation arriving after the end never reaches the finished task.
struct TaskCancel {
  asio::cancellation_signal signal;
  bool done = false;
};

struct TaskEntry {
  asio::any_io_executor strand;
  std::shared_ptr<TaskCancel> cancel;
};

}  // namespace

class GroupState : public std::enable_shared_from_this<GroupState> {
 public:
  // The ticket of a new task, or nothing once the group is cancelled.
  std::optional<std::uint64_t> add(const asio::any_io_executor& strand,
                                   std::shared_ptr<TaskCancel> cancel) {
    std::lock_guard lock(mu_);
    if (cancelled_) return std::nullopt;
    const std::uint64_t ticket = next_++;
    tasks_.emplace(ticket, TaskEntry{strand, std::move(cancel)});
    return ticket;
  }

  void remove(std::uint64_t ticket) {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mu_);
      tasks_.erase(ticket);
      if (tasks_.empty()) woken = waiters_.take_all();
    }
    complete_all(woken, {});
  }

  void cancel_all() {
    std::vector<TaskEntry> running;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      for (auto& [ticket, entry] : tasks_) running.push_back(entry);
    }
    for (auto& entry : running)
      asio::post(entry.strand, [cancel = entry.cancel] {
        if (!cancel->done) cancel->signal.emit(asio::cancellation_type::terminal);
      });
  }

  void wait(Waiter waiter) {
    {
      std::lock_guard lock(mu_);
      if (!tasks_.empty()) {
        waiters_.push(std::move(waiter), [weak = weak_from_this()](std::uint64_t ticket) {
          if (auto self = weak.lock()) self->cancel_wait(ticket);
        });
        return;
      }
    }
    complete(std::move(waiter), {});
  }

  bool idle() const {
    std::lock_guard lock(mu_);
    return tasks_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  void cancel_wait(std::uint64_t ticket) {
    std::optional<Waiter> cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = waiters_.take(ticket);
    }
    if (cancelled) complete(std::move(*cancelled), asio::error::operation_aborted);
  }

  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, TaskEntry> tasks_;
  WaitQueue waiters_;
};

}  // namespace detail

namespace {

constexpr std::string_view kTaskGroupTarget = "brelk::async";

// ERROR "task failed": the task's name, when it has one, and its failure.
void log_failure(const std::string& name, std::exception_ptr e) {
  std::vector<log::Field> fields;
  if (!name.empty()) fields.push_back(log::field("task", name));
  fields.push_back(log::field("error", describe_failure(e)));
  log::error(kTaskGroupTarget, "task failed", std::move(fields));
}

asio::awaitable<void> wait_on(std::shared_ptr<detail::GroupState> state) {
  if (state->idle()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, detail::GroupState* s) { s->wait(detail::make_waiter(std::move(handler), false)); },
      asio::use_awaitable, state.get());
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex)
    : ex_(std::move(ex)), state_(std::make_shared<detail::GroupState>()) {}

TaskGroup::~TaskGroup() { cancel_all(); }

void TaskGroup::spawn(asio::awaitable<void> task, OnFailure on_failure) {
  spawn_on(strand_for(ex_), std::move(task), std::move(on_failure));
}

void TaskGroup::spawn_named(std::string name, asio::awaitable<void> task) {
  spawn_on(strand_for(ex_), std::move(task), [name = std::move(name)](std::exception_ptr e) { log_failure(name, e); });
}

void TaskGroup::spawn_on(const asio::any_io_executor& strand, asio::awaitable<void> task, OnFailure on_failure) {
  auto cancel = std::make_shared<detail::TaskCancel>();
  auto ticket = state_->add(strand, cancel);
  if (!ticket) return;  // the group is shutting down; the task never starts
  auto finished = [state = state_, cancel, ticket = *ticket, on_failure = std::move(on_failure)](std::exception_ptr e) {
    cancel->done = true;
    if (e && !is_cancellation(e)) {
      try {
        if (on_failure) on_failure(e);
        else log_failure({}, e);
      } catch (...) {
        // Out of memory for the report: the task's end still counts.
      }
    }
    state->remove(ticket);
  };
  try {
    // A task dropped by a failure outside it still ends here, as TaskDropped.
    co_spawn_contained(strand, std::move(task), asio::bind_cancellation_slot(cancel->signal.slot(), std::move(finished)));
  } catch (...) {
    // Spawned from its own strand, the task starts at once, inside this
    // call; a failure escaping its first operation arrives here instead of
    // in the runtime's loop. The task itself ends as TaskDropped; the caller
    // (an accept loop, say) must go on.
    report_escaped(std::current_exception());
  }
}

void TaskGroup::cancel_all() { state_->cancel_all(); }

asio::awaitable<void> TaskGroup::wait() { return wait_on(state_); }

asio::awaitable<bool> TaskGroup::finish_within(std::chrono::steady_clock::duration grace) {
  auto waited = co_await with_timeout(wait(), grace);
  if (waited) co_return true;
  cancel_all();
  co_await wait();
  co_return false;
}

std::size_t TaskGroup::size() const { return state_->size(); }

}  // namespace brelk::async
