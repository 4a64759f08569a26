// Runs a test body on a thread with a 1 MiB stack, the stack the
// authenticator's worker threads have, so that a walk recursing once per
// level of some input shows as a crash here rather than passing on the main
// thread's larger stack.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

namespace test_support {

inline constexpr std::size_t kSmallStack = std::size_t{1} << 20;

template <class F>
void on_small_stack(F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace test_support
