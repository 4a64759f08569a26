// One asynchronous runtime for a whole test program: started on first use
// and joined when the program ends, before the leak check runs (pool threads
// hold per-thread OpenSSL state until joined).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "common/async_runtime.hpp"

namespace test_support {

namespace detail {

inline std::unique_ptr<brelk::async::Runtime>& runtime_slot() {
  static std::unique_ptr<brelk::async::Runtime> rt;
  return rt;
}

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { runtime_slot().reset(); }
};

}  // namespace detail

inline brelk::async::Runtime& shared_runtime() {
  auto& rt = detail::runtime_slot();
  if (!rt) {
    static const bool registered = (::testing::AddGlobalTestEnvironment(new detail::RuntimeEnvironment), true);
    (void)registered;
    rt = std::make_unique<brelk::async::Runtime>(std::move(*brelk::async::Runtime::start(2)));
  }
  return *rt;
}

// Runs `task` on the shared runtime and waits for its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return shared_runtime().block_on(std::move(task));
}

}  // namespace test_support
