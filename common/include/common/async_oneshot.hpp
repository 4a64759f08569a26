// A one-shot reply: one value from one task to another. A sender dropped
// without sending reads as closed, so a request whose handler ended early is
// answered "no reply" instead of waiting for ever.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "common/async_channel.hpp"

namespace brelk::async {

namespace detail {
template <class T>
struct OneshotState {
  OneshotState(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel<T> channel;
  std::atomic<bool> receiver_alive{true};
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const asio::any_io_executor& ex);

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // False once the receiver is gone (or a value was sent): nobody would
  // read a value sent now.
  bool receiver_alive() const noexcept { return state_ && state_->receiver_alive.load(); }

  // Hands the value over and closes the sender. False (the value dropped)
  // when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    const bool sent = state->receiver_alive.load() && state->channel.try_send(value);
    state->channel.close();
    return sent;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>(const asio::any_io_executor& ex);
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  // Waking a waiting receive allocates (Asio queues its completion): without
  // the memory, that receive's task is dropped (it ends with TaskDropped
  // where contained), and nothing leaves this noexcept function.
  void close() noexcept {
    if (state_) {
      try {
        state_->channel.close();
      } catch (...) {
      }
      state_.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nothing when the sender was dropped without one. Throws
  // system_error when the waiting coroutine is cancelled.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;  // the frame keeps the state alive
    co_return co_await state->channel.receive();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>(const asio::any_io_executor& ex);
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void release() noexcept {
    if (state_) {
      state_->receiver_alive.store(false);
      state_.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A connected sender and receiver. T must be default constructible.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const asio::any_io_executor& ex) {
  auto state = std::make_shared<detail::OneshotState<T>>(ex);
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace brelk::async
