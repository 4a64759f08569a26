#include "process.hpp"

#include <chrono>

#include "daemon.hpp"

namespace e2e {

Result run(const std::string& path, const std::vector<std::string>& args, const Options& opts) {
  test_support::ProcessOptions po;
  po.argv0 = opts.argv0;
  po.env = opts.env;
  po.unset = opts.unset;
  po.stdin_text = opts.stdin_text;
  test_support::Daemon process(path, args, po);
  Result r;
  // A command that has not ended by its limit is a hang: it is killed (and
  // reported as such) rather than stalling the whole test run.
  r.status = process.wait_exit(opts.limit).value_or(-1);
  r.out = process.out();
  r.err = process.err();
  return r;
}

}  // namespace e2e
