// Runs the real brelk-manager (or any program) to its end and collects its
// output; tests/support/daemon.hpp runs one in the background.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "reachable_program.hpp"

namespace e2e {

struct Result {
  int status = -1;  // exit status, or 128 + signal; -1 when killed at its limit
  std::string out;
  std::string err;
};

struct Options {
  std::string argv0;                                    // empty: the path itself
  std::vector<std::pair<std::string, std::string>> env;  // added/overridden
  std::vector<std::string> unset;                        // removed from the environment
  std::string stdin_text;
  // How long it may run: one still running then is a hang, killed (with
  // its process group) and reported as status -1.
  std::chrono::seconds limit{60};
};

// Runs `path` with the arguments after argument 0 and waits for it, for
// at most its limit.
Result run(const std::string& path, const std::vector<std::string>& args, const Options& opts = {});

// The program under test, where any uid the tests switch to can run it.
inline const char* manager_bin() {
  static const std::string bin = test_support::program_for_any_uid(BRELK_MANAGER_BIN);
  return bin.c_str();
}

}  // namespace e2e
