// Runs the real brelk-manager (or any program) to its end and collects its
// output; tests/support/daemon.hpp runs one in the background.
#pragma once

#include <string>
#include <vector>
#include <utility>

namespace e2e {

struct Result {
  int status = -1;  // exit status, or 128 + signal; -1 when killed after a minute
  std::string out;
  std::string err;
};

struct Options {
  std::string argv0;                                    // empty: the path itself
  std::vector<std::pair<std::string, std::string>> env;  // added/overridden
  std::vector<std::string> unset;                        // removed from the environment
  std::string stdin_text;
};

// Runs `path` with the arguments after argument 0 and waits for it.
Result run(const std::string& path, const std::vector<std::string>& args, const Options& opts = {});

inline const char* manager_bin() { return BRELK_MANAGER_BIN; }

}  // namespace e2e
