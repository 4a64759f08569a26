// The enroll, status and logout command lines.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manager/dispatch.hpp"
#include "manager/mgr/commands.hpp"

namespace brelk_manager::subcommands::manager::cli {

struct Parsed {
  std::optional<commands::enroll::EnrollArgs> enroll;  // enroll parsed
  bool plain = false;                                  // status or logout parsed
  std::string text;                                    // help or usage error otherwise
  bool to_stdout = false;                              // help: standard output, status 0
  unsigned verbose = 0;
};

// "--verbose" counts one, "-v", "-vv", ... one per "v".
bool count_verbose(std::string_view arg, unsigned& count);

Parsed parse_enroll(std::span<const std::string> args);
Parsed parse_plain(std::string_view word, std::span<const std::string> args);
// The long help of "help <word>".
std::string help_of(std::string_view word);

// The host name as the operating system gives it (invalid UTF-8 replaced).
std::expected<std::string, brelk::Error> os_hostname();

// Reads the configuration, runs the parsed command and prints its result.
Outcome run_parsed(std::string_view word, Parsed parsed);

}  // namespace brelk_manager::subcommands::manager::cli
