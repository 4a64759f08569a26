// The daemon's shutdown flag: set once, never cleared, watched by every task
// that must stop at shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>

#include "common/async_cancelled.hpp"

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {
class FlagState;
}

// Copies share one flag. Besides set(), the flag counts its writers (see
// writer()): when the last writer handle is released the flag is "closed",
// which wakes waiters just like set() does (a task that was meant to raise the
// flag and ended without doing so must still stop the daemon), while
// is_set() stays false.
class ShutdownFlag {
 public:
  // A handle of a task that may raise the flag. Movable.
  class Writer {
   public:
    Writer(Writer&& other) noexcept = default;
    Writer& operator=(Writer&& other) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    void set() const;

   private:
    friend class ShutdownFlag;
    explicit Writer(std::shared_ptr<detail::FlagState> state);
    void release() noexcept;
    std::shared_ptr<detail::FlagState> state_;
  };

  ShutdownFlag();

  // Raises the flag and wakes every waiter; later calls change nothing.
  void set() const;
  // Cheap: one atomic load.
  bool is_set() const noexcept;
  // True once writers were made and all of them have been released.
  bool closed() const noexcept;

  // Completes once the flag is set or closed; at once when that already
  // happened, whenever the waiter started. Throws system_error with
  // operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() const;
  // wait() as a branch of a select: a cancellation is reported, not thrown.
  asio::awaitable<std::expected<void, Cancelled>> wait_or_cancelled() const;

  // How long a task whose peer hung up waits for its own daemon's stop
  // before it reports the loss: a host's stop signals all its daemons at
  // once, and a peer that stops a moment sooner is part of the same stop,
  // no fault. Only the report waits, never what the loss must do at once.
  static constexpr std::chrono::milliseconds kPeerStopGrace{2000};
  // How long a stopping daemon lets work it began with an outside party
  // run on (an answer the party may already have acted on, to be stored
  // before the end) before cutting it off: well inside the 5 s the
  // supervisor gives a stopping child before SIGKILL, so the daemon's own
  // end (its last save, its socket files removed) still comes after it.
  static constexpr std::chrono::milliseconds kStopFinishGrace{3000};
  // True when the flag is set or closed now or becomes so within `grace`.
  asio::awaitable<bool> set_within(std::chrono::steady_clock::duration grace) const;

  Writer writer() const;

 private:
  std::shared_ptr<detail::FlagState> state_;
};

}  // namespace brelk::async
