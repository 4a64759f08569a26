#include <csignal>
#include <cstdio>
#include <exception>

#include "manager/dispatch.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe end the process quietly, as command-line tools do.
  std::signal(SIGPIPE, SIG_DFL);
  brelk_manager::Args args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // Roles return their errors; this catch only keeps a stray exception from
  // aborting the process without a word.
  try {
    return brelk_manager::finish(brelk_manager::run(std::move(args)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: unexpected failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected failure\n");
  }
  return 1;
}
