// `vesk-sdk` (also `brelk-manager run-pipeline | run-rsv | substrate-fetch`):
// the SDK demonstration commands. run-pipeline and run-rsv start an outside
// program with one listen variable and wait for it; substrate-fetch prints
// one session record of the customer's Redis store with its secrets
// redacted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "manager/dispatch.hpp"

namespace brelk_manager::subcommands::sdk {

struct RunPipeline {
  std::optional<std::string> supervisor_bin;
  std::string listen = "127.0.0.1:7443";
};
struct RunRsv {
  std::optional<std::string> rsv_bin;
  std::string listen = "127.0.0.1:8443";
};
struct SubstrateFetch {
  std::uint64_t session_id = 0;
};
using Command = std::variant<RunPipeline, RunRsv, SubstrateFetch>;

// What parsing gave: a command to run, or a text to print (help and version
// on standard output with status 0, errors on standard error with status 1).
struct Parsed {
  std::optional<Command> command{};
  std::string text{};
  bool to_stdout = false;
};
// `args` are the words after the program name, the subcommand first.
Parsed parse(const Args& args);

// Builds the runtime and runs the command on it.
Outcome dispatch(Args args);

namespace commands {
// The first regular file (links followed) named `name` in the directories of
// PATH; an empty entry is the current directory. Execute permission is not
// checked.
std::optional<std::string> which(std::string_view name);

// Reads VESK_CUSTOMER_REDIS_URL, connects and prints the session's report.
Outcome substrate_fetch(std::uint64_t session_id);
}  // namespace commands

}  // namespace brelk_manager::subcommands::sdk
