// Async locks for coroutines on a multi-threaded io_context. A coroutine that
// waits is suspended, never blocks a pool thread, and no std::mutex is held
// across a suspension. Both locks serve waiters strictly in arrival order.
//
// Cancelling a waiting coroutine (for example the losing branch of a select
// or with_timeout) removes it from the queue; its lock() then throws
// boost::system::system_error with operation_aborted, like every Asio
// operation awaited with use_awaitable. A waiter is either granted the lock or
// cancelled, never both, so a cancellation never loses or doubles the lock.
// Like an Asio I/O object, a lock with waiting coroutines must be destroyed
// before the io_context those coroutines run on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {
class LockCore;
}

// Holds a Mutex, or a RwLock for reading or writing; releases it when
// destroyed or on unlock(). Movable; a default-made or moved-from guard holds
// nothing. The guard keeps the lock's state alive, so releasing after the lock
// object is gone is harmless.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

  // Releases early; does nothing when nothing is held.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class detail::LockCore;
  LockGuard(std::shared_ptr<detail::LockCore> core, bool exclusive) noexcept;

  std::shared_ptr<detail::LockCore> core_;
  bool exclusive_ = false;
};

// A FIFO async mutex.
class Mutex {
 public:
  Mutex();
  // Waiters still queued are completed with operation_aborted.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock (immediately when it is free and nobody waits).
  asio::awaitable<LockGuard> lock();
  // The lock when it is free and nobody waits, otherwise nothing.
  std::optional<LockGuard> try_lock();
  // Coroutines waiting now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::LockCore> core_;
};

// A FIFO async reader-writer lock: many readers or one writer. A reader that
// arrives while a writer waits queues behind that writer, so a stream of
// readers never starves writers; consecutive readers at the head of the queue
// are admitted together.
class RwLock {
 public:
  RwLock();
  // Waiters still queued are completed with operation_aborted.
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<LockGuard> read();
  asio::awaitable<LockGuard> write();
  std::optional<LockGuard> try_read();
  std::optional<LockGuard> try_write();
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::LockCore> core_;
};

}  // namespace brelk::async
