#include <csignal>

#include "manager/dispatch.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe end the process quietly, as command-line tools do.
  std::signal(SIGPIPE, SIG_DFL);
  brelk_manager::Args args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return brelk_manager::finish(brelk_manager::run(std::move(args)));
}
