/*
 * Runs submitted jobs on threads started on demand, up to a limit. submit queues a job and adds a
 * thread when too few are idle; work takes jobs in order and runs them outside the lock. Both
 * sides share the queue and the idle and busy counts under mu_.
 */
#include "common/blocking_pool.hpp"

#include <string>
#include <system_error>

namespace brelk::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Jobs not yet started are dropped; the joins below wait only for those already running.
    queue_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

BlockingPool& BlockingPool::process_wide() {
  // Never destroyed: joining at exit could wait on a hung resolver call.
  static BlockingPool* pool = new BlockingPool(8, 1024);
  return *pool;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::expected<void, Error> BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return std::unexpected(Error("blocking pool is shutting down"));
  // Threads not busy add room: with 8 threads, 3 busy and max_queued_ 1024, up to 1029 jobs may be
  // queued.
  if (queue_.size() >= max_queued_ + (max_threads_ - busy_))
    return std::unexpected(Error("blocking pool queue is full (" + std::to_string(max_queued_) + " calls waiting)"));
  queue_.push_back(std::move(job));
  // Compared with the queue length, not zero: a notified thread still counts as idle until it
  // wakes, so one idle thread and two queued jobs call for another.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) {
        // The lock has been held since the push, so the last entry is still this job.
        queue_.pop_back();
        return std::unexpected(Error(std::string("blocking pool: could not start a thread: ") + e.what()));
      }
      // The threads already running will get to it.
    }
  }
  lock.unlock();
  ready_.notify_one();
  return {};
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // the caller's state goes before the lock is taken again
    lock.lock();
    --busy_;
  }
}

}  // namespace brelk::async
