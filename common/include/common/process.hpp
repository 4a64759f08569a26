// Outside programs started by argv, never through a shell: the child gets
// only its standard streams (every other descriptor is closed in it), and an
// exec failure (ENOENT, EACCES) reaches the caller as that OS error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelk::process {

// How a child ended, as waitpid reported it.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  bool success() const;
  std::optional<int> code() const;    // normal exit
  std::optional<int> signal() const;  // ended by a signal
  // "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core
  // was dumped ("signal: N" for a signal without a name).
  std::string text() const;

 private:
  int raw_;
};

struct Options {
  // Variables added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts `program` with `args` after argument 0 (which is `program`), with
// the standard streams of this process, and waits for it. A program name
// without '/' is searched on PATH as execvp does. The error is the errno of
// the failed start.
std::expected<ExitStatus, int> run(const std::string& program, const std::vector<std::string>& args,
                                   const Options& options = {});

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// As run(), but standard input is /dev/null and standard output and error
// are captured (both drained together, so neither pipe can fill and stall the
// child).
std::expected<Captured, int> run_captured(const std::string& program, const std::vector<std::string>& args);

}  // namespace brelk::process
