#include "common/async_blocking.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace brelk::async::detail {

std::atomic<void (*)()> blocking_job_handed_over{nullptr};

namespace {

// Drops a list of jobs taken out under the lock, after it was released:
// each may hold its caller's frame.
void drop_list(BlockingJob* head) noexcept {
  while (head != nullptr) {
    std::unique_ptr<BlockingJob> job(head);
    head = std::exchange(job->next, nullptr);
  }
}

}  // namespace

// The pool, as a service of its loop. Asio shuts a loop's services down
// newest first, so this one's shutdown comes before its scheduler's, which
// the loop makes first of all: until it has run, a pool thread may queue
// the bell on the scheduler from its own thread; once it has run, every
// pool thread has ended and nothing touches the loop again.
//
// A job is owned by the pool from its submission until the bell takes it
// back on the loop (and delivers it) or the shutdown takes it (and drops
// it); a pool thread only moves it from the queue to the finished list.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::io_context& io) : asio::execution_context::service(io), scheduler_(io.get_executor()) {}

  ~BlockingPool() override {
    // Shut down before: the lists are empty and the threads joined.
    drop_list(queue_);
    drop_list(finished_);
  }

  std::expected<void, Error> admit() {
    std::lock_guard lock(mu_);
    if (down_) return std::unexpected(Error("blocking work refused: its event loop is shutting down"));
    if (!threads_.empty()) return {};
    if (auto started = start_thread(); !started) return std::unexpected(std::move(started.error()));
    return {};
  }

  void submit(std::unique_ptr<BlockingJob> job) noexcept {
    std::lock_guard lock(mu_);
    BlockingJob* raw = job.release();
    *queue_tail_ = raw;
    queue_tail_ = &raw->next;
    ++queued_;
    // Another thread when every one is busy; one that cannot be started
    // leaves the job to the threads there are (admit saw to one at least).
    // None once the loop is shutting down: the shutdown has taken the
    // threads it joins, and the job waits for the pool's destruction.
    if (!down_ && queued_ > idle_ && threads_.size() < kBlockingThreads) (void)start_thread();
    cv_.notify_one();
  }

 private:
  // Under mu_.
  std::expected<void, Error> start_thread() {
    try {
      if (threads_.size() == threads_.capacity()) threads_.reserve(kBlockingThreads);
      threads_.emplace_back([this] { work(); });
      return {};
    } catch (...) {
      return std::unexpected(
          Error("could not start a thread for blocking work: " + describe_failure(std::current_exception())));
    }
  }

  // A pool thread: takes the oldest job, runs it with the lock released,
  // puts it on the finished list and rings the loop's bell. Nothing thrown
  // leaves it; it ends when the loop shuts down.
  void work() noexcept {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      while (!down_ && queue_ == nullptr) {
        if (unrung_) {
          // The last bell could not be queued (no memory): try again a
          // little later.
          cv_.wait_for(lock, std::chrono::milliseconds(20));
          if (unrung_ && !down_) queue_bell();
        } else {
          cv_.wait(lock);
        }
      }
      --idle_;
      if (down_) return;
      BlockingJob* job = queue_;
      queue_ = std::exchange(job->next, nullptr);
      if (queue_ == nullptr) queue_tail_ = &queue_;
      --queued_;
      lock.unlock();
      job->run();
      lock.lock();
      job->next = finished_;
      finished_ = job;
      // Once the loop is shutting down, its shutdown takes the job.
      if (!down_) queue_bell();
      if (const auto hook = blocking_job_handed_over.load()) {
        lock.unlock();
        hook();
        lock.lock();
      }
    }
  }

  // Under mu_: queues the bell on the scheduler unless one is queued. A
  // post that fails threw away nothing of the loop.
  void queue_bell() noexcept {
    if (bell_queued_) return;
    try {
      asio::post(scheduler_, Bell{this});
      bell_queued_ = true;
      unrung_ = false;
    } catch (...) {
      unrung_ = true;
    }
  }

  // On the loop: takes the finished jobs back and delivers each, oldest
  // first, with the lock released.
  void ring() noexcept {
    BlockingJob* done = nullptr;
    {
      std::lock_guard lock(mu_);
      bell_queued_ = false;
      done = std::exchange(finished_, nullptr);
    }
    BlockingJob* ordered = nullptr;
    while (done != nullptr) ordered = std::exchange(done, std::exchange(done->next, ordered));
    while (ordered != nullptr) {
      std::unique_ptr<BlockingJob> job(ordered);
      ordered = std::exchange(job->next, nullptr);
      job->deliver();
    }
  }

  // The loop is being destroyed: no job starts from now on, the threads end
  // once their current job has, and every job left (not started, or
  // finished but not delivered) goes here, on the thread destroying the
  // loop, with the lock released.
  void shutdown() override {
    std::vector<std::thread> threads;
    BlockingJob* queued = nullptr;
    {
      std::lock_guard lock(mu_);
      down_ = true;
      queued = std::exchange(queue_, nullptr);
      queue_tail_ = &queue_;
      queued_ = 0;
      threads.swap(threads_);
      cv_.notify_all();
    }
    for (auto& t : threads) {
      // A job that destroys its own loop (which it must not) would wait for
      // itself here.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    BlockingJob* finished = nullptr;
    {
      std::lock_guard lock(mu_);
      finished = std::exchange(finished_, nullptr);
    }
    drop_list(queued);
    drop_list(finished);
  }

  // Queued on the loop's scheduler; holds nothing but the pool's address,
  // so dropping it unrun (the scheduler shutting down) lets nothing go.
  struct Bell {
    BlockingPool* pool;
    void operator()() const noexcept { pool->ring(); }
  };

  const asio::io_context::executor_type scheduler_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_ from here on.
  bool down_ = false;
  BlockingJob* queue_ = nullptr;
  BlockingJob** queue_tail_ = &queue_;
  std::size_t queued_ = 0;
  std::size_t idle_ = 0;
  // Finished jobs, newest first, for the bell to deliver.
  BlockingJob* finished_ = nullptr;
  bool bell_queued_ = false;
  bool unrung_ = false;
  std::vector<std::thread> threads_;
};

asio::execution_context::id BlockingPool::id;

BlockingPool& blocking_pool(asio::io_context& io) { return asio::use_service<BlockingPool>(io); }

std::expected<void, Error> admit(BlockingPool& pool) { return pool.admit(); }

void submit(BlockingPool& pool, std::unique_ptr<BlockingJob> job) noexcept { pool.submit(std::move(job)); }

}  // namespace brelk::async::detail
