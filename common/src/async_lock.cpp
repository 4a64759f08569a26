#include "common/async_lock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "async_wait_queue.hpp"

namespace brelk::async {
namespace detail {

// Shared state of Mutex (exclusive acquisitions only) and RwLock.
class LockCore : public std::enable_shared_from_this<LockCore> {
 public:
  static LockGuard guard(std::shared_ptr<LockCore> core, bool exclusive) {
    return LockGuard(std::move(core), exclusive);
  }

  bool try_acquire(bool exclusive) {
    std::lock_guard lock(mu_);
    // Waiters come first: taking a free lock past them would break FIFO order.
    if (!queue_.empty() || !can_grant(exclusive)) return false;
    grant(exclusive);
    return true;
  }

  void acquire(Waiter waiter) {
    bool exclusive = waiter.exclusive;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() && can_grant(exclusive)) {
        grant(exclusive);
      } else {
        queue_.push(std::move(waiter), [weak = weak_from_this()](std::uint64_t ticket) {
          if (auto self = weak.lock()) self->cancel(ticket);
        });
        return;
      }
    }
    complete(std::move(waiter), {});
  }

  void release(bool exclusive) noexcept {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu_);
      if (exclusive) writer_ = false;
      else --readers_;
      grant_queued(ready);
    }
    complete_all(ready, {});
  }

  void abort_all() {
    std::vector<Waiter> aborted;
    {
      std::lock_guard lock(mu_);
      aborted = queue_.take_all();
    }
    complete_all(aborted, asio::error::operation_aborted);
  }

  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  bool can_grant(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }

  void grant(bool exclusive) {
    if (exclusive) writer_ = true;
    else ++readers_;
  }

  // Admits waiters from the head of the queue while the lock allows it: one
  // writer, or every reader up to the next writer.
  void grant_queued(std::vector<Waiter>& ready) {
    while (!queue_.empty() && can_grant(queue_.front().exclusive)) {
      grant(queue_.front().exclusive);
      ready.push_back(queue_.pop_front());
      if (ready.back().exclusive) break;
    }
  }

  void cancel(std::uint64_t ticket) {
    std::optional<Waiter> cancelled;
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mu_);
      cancelled = queue_.take(ticket);
      if (!cancelled) return;  // already granted: the grant stands
      // A writer leaving the head of the queue may let the readers behind it in.
      grant_queued(ready);
    }
    complete(std::move(*cancelled), asio::error::operation_aborted);
    complete_all(ready, {});
  }

  mutable std::mutex mu_;
  WaitQueue queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace detail

LockGuard::LockGuard(std::shared_ptr<detail::LockCore> core, bool exclusive) noexcept
    : core_(std::move(core)), exclusive_(exclusive) {}

LockGuard::LockGuard(LockGuard&& other) noexcept
    : core_(std::move(other.core_)), exclusive_(other.exclusive_) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

LockGuard::~LockGuard() { unlock(); }

void LockGuard::unlock() noexcept {
  if (core_) {
    auto core = std::move(core_);
    core->release(exclusive_);
  }
}

namespace {

asio::awaitable<LockGuard> acquire(std::shared_ptr<detail::LockCore> core, bool exclusive) {
  if (core->try_acquire(exclusive)) co_return detail::LockCore::guard(std::move(core), exclusive);
  // The initiation gets a plain pointer (the frame's `core` keeps the state
  // alive): g++ 12 mishandles closures with non-trivial captures passed
  // through use_awaitable's initiation and releases them twice.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, detail::LockCore* c, bool excl) { c->acquire(detail::make_waiter(std::move(handler), excl)); },
      asio::use_awaitable, core.get(), exclusive);
  // Nothing between the grant and the guard can throw, so a granted lock
  // always has an owner that releases it.
  co_return detail::LockCore::guard(std::move(core), exclusive);
}

std::optional<LockGuard> try_acquire(const std::shared_ptr<detail::LockCore>& core, bool exclusive) {
  if (!core->try_acquire(exclusive)) return std::nullopt;
  return detail::LockCore::guard(core, exclusive);
}

}  // namespace

Mutex::Mutex() : core_(std::make_shared<detail::LockCore>()) {}
Mutex::~Mutex() { core_->abort_all(); }
asio::awaitable<LockGuard> Mutex::lock() { return acquire(core_, true); }
std::optional<LockGuard> Mutex::try_lock() { return try_acquire(core_, true); }
std::size_t Mutex::waiting() const { return core_->waiting(); }

RwLock::RwLock() : core_(std::make_shared<detail::LockCore>()) {}
RwLock::~RwLock() { core_->abort_all(); }
asio::awaitable<LockGuard> RwLock::read() { return acquire(core_, false); }
asio::awaitable<LockGuard> RwLock::write() { return acquire(core_, true); }
std::optional<LockGuard> RwLock::try_read() { return try_acquire(core_, false); }
std::optional<LockGuard> RwLock::try_write() { return try_acquire(core_, true); }
std::size_t RwLock::waiting() const { return core_->waiting(); }

}  // namespace brelk::async
