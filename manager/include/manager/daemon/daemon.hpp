// `brelk-manager daemon <verb>`: installs and controls the agent host as a
// systemd user service (`brelk-agent.service`), driving `systemctl --user`
// and `journalctl --user`. Every --system form is refused on this platform.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manager/dispatch.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {

struct DaemonCommand {
  enum class Verb { Install, Uninstall, Start, Stop, Status, IpcCheck, Logs };
  Verb verb = Verb::Status;
  bool system = false;
  std::optional<std::string> agent{};     // ipc-check
  std::optional<std::uint32_t> as_uid{};  // ipc-check
  bool follow = false;                  // logs
  std::uint64_t lines = 200;            // logs
};

inline constexpr std::string_view kUnitName = "brelk-agent.service";

// What parsing the words after "daemon" gave.
struct Parsed {
  std::optional<DaemonCommand> command{};  // set when a verb should run
  std::string text{};                     // help or usage error otherwise
  bool to_stdout = false;                // help: standard output, status 0
  unsigned verbose = 0;                  // -v occurrences among the arguments
};
Parsed parse_args(std::span<const std::string> args);

// The `daemon` command's help (-h and --help give the same text).
std::string help();

// Runs the verb; 0, or 1 from `status` and `logs`, or an error.
Outcome run(const DaemonCommand& command);

// Runs `systemctl` with `args` (standard streams inherited) and waits; an
// error when it cannot start or does not exit 0.
std::expected<void, brelk::Error> run_cmd(const std::vector<std::string>& args);

// $HOME/.config/systemd/user/brelk-agent.service, or "HOME is not set".
std::expected<std::filesystem::path, brelk::Error> unit_path();

// The unit text for the env file and the program's canonical path; refused
// when either path holds a character a unit file cannot carry.
std::expected<std::string, brelk::Error> unit_text(std::string_view env_file, std::string_view exe);

// The commented starter operator environment file.
extern const std::string_view kStarterEnvFile;

}  // namespace brelk_manager::subcommands::manager::commands::daemon
