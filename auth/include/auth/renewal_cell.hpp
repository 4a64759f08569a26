// The renewal cell: the key-store id of the registered identity key that the
// renewal loop renews. Registration and the start-up paths fill it; revoking
// the agent empties it, and the loop then idles.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/async_lock.hpp"

namespace vesk_auth::renewal_loop {

class RenewalCell {
 public:
  // A copy of the key id under the read lock (never held during a renewal).
  boost::asio::awaitable<std::optional<std::string>> get() {
    auto guard = co_await lock_.read();
    co_return value_;
  }
  // Replaces the value under the write lock.
  boost::asio::awaitable<void> set(std::optional<std::string> key_id) {
    auto guard = co_await lock_.write();
    value_ = std::move(key_id);
  }

 private:
  brelk::async::RwLock lock_;
  std::optional<std::string> value_;
};

}  // namespace vesk_auth::renewal_loop
