// A case that changes its process for good (a mount namespace or resolver
// of its own, limits on memory or descriptors) runs in a child of its own:
// a fork through EXPECT_EXIT. The case returns what failed, or nothing; the
// child ends with that text on standard error, which the parent shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

// Ends the child: status 0 when `failure` is empty, else 1 with `failure`
// on standard error.
[[noreturn]] inline void exit_with(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  std::_Exit(failure.empty() ? 0 : 1);
}

// Runs `run` in a child, which SIGALRM ends after `liveness_seconds` should
// it hang, and fails the test unless it returned nothing.
template <typename Run>
void expect_case_in_child(unsigned liveness_seconds, Run run) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(liveness_seconds);
        exit_with(run());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace test_support
