// The one write loop, with write(2) played through its seam.
#include "common/file_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/os_error.hpp"

namespace {

// What each write(2) returns, in turn: n > 0 takes up to n bytes, 0 takes
// none, -e fails with errno e; past the end every write takes all it is
// given (so a loop that repeats a write of nothing ends, and fails the case).
struct Script {
  std::vector<ssize_t> results;
  std::size_t next = 0;
  int calls = 0;
  std::string taken;
};
Script* script = nullptr;

ssize_t scripted_write(int, const void* data, std::size_t n) {
  ++script->calls;
  ssize_t r = script->next < script->results.size() ? script->results[script->next++] : static_cast<ssize_t>(n);
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  r = std::min<ssize_t>(r, static_cast<ssize_t>(n));
  script->taken.append(static_cast<const char*>(data), static_cast<std::size_t>(r));
  return r;
}

TEST(WriteAll, ShortAndInterruptedWritesGoOnAndAWriteOfNothingEndsIt) {
  struct Case {
    const char* name;
    std::vector<ssize_t> results;
    std::error_code error;  // none: every byte written
    std::string taken;
    int calls;
  } cases[] = {
      {"short and interrupted", {1, -EINTR, 2}, {}, "abcdef", 4},
      {"nothing accepted after a part", {2, 0}, brelk::write_zero_error(), "ab", 2},
      {"nothing accepted at once", {0}, brelk::write_zero_error(), "", 1},
      {"a failed write", {3, -ENOSPC}, std::make_error_code(std::errc::no_space_on_device), "abc", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.results, 0, 0, {}};
    script = &s;
    brelk::detail::write_call.store(&scripted_write);
    const auto written = brelk::write_all(-1, std::string_view("abcdef"));
    brelk::detail::write_call.store(nullptr);
    script = nullptr;
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
    } else {
      EXPECT_TRUE(written);
    }
    EXPECT_EQ(s.taken, c.taken);
    EXPECT_EQ(s.calls, c.calls);
  }
  // Its own text, wherever an OS error's text is shown.
  EXPECT_EQ(brelk::write_zero_error().message(), "write zero");
  EXPECT_EQ(brelk::os_error_text(brelk::write_zero_error()), "write zero");
  EXPECT_EQ(brelk::os_error_text(std::make_error_code(std::errc::no_space_on_device)),
            "No space left on device (os error 28)");
}

}  // namespace
