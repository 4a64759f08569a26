// A file system that accepts no bytes, played through the seam of the one
// write loop for the life of a guard.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "common/file_write.hpp"

namespace test_support {

class WritesAcceptNothing {
 public:
  WritesAcceptNothing() {
    calls_ = 0;
    brelk::detail::write_call.store(&accept_nothing);
  }
  ~WritesAcceptNothing() { brelk::detail::write_call.store(nullptr); }
  WritesAcceptNothing(const WritesAcceptNothing&) = delete;
  WritesAcceptNothing& operator=(const WritesAcceptNothing&) = delete;

  // How many writes were tried.
  static int calls() { return calls_.load(); }

 private:
  static ssize_t accept_nothing(int, const void*, std::size_t) {
    // A loop that counts a write of nothing as progress ends after a while
    // with another error, rather than hang the test.
    if (++calls_ > 1000) {
      errno = ENOSPC;
      return -1;
    }
    return 0;
  }
  static inline std::atomic<int> calls_{0};
};

}  // namespace test_support
