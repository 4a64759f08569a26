// Waits for a condition the code under test brings about on its own threads
// or in another process: polled, with a bound that only a hang reaches (a
// loaded machine can deschedule a test for hundreds of milliseconds, so a
// fixed sleep is no proof that something happened).
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
