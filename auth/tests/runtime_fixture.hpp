// A small multi-threaded runtime for the tests: tasks are started on it and
// their results awaited from the test thread with a bound, so a hang fails
// the test instead of stalling it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

#include "common/async_runtime.hpp"

namespace auth_test {

class Rt {
 public:
  Rt() : rt_(std::move(*brelk::async::Runtime::start(2))) {}

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
  }
  template <class T>
  static T get(std::future<T> f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return get(spawn(std::move(task)));
  }
  brelk::async::Runtime& runtime() { return rt_; }

 private:
  brelk::async::Runtime rt_;
};

}  // namespace auth_test
