// `brelk-manager policy-bundle`: settles the signing key (read from a key
// file or generated into a new one), reads and validates the export, builds
// and writes the bundle, and prints the two authenticator settings. Runs
// before, and without, any manager configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "manager/dispatch.hpp"

namespace brelk_manager::subcommands::manager::commands::policy_bundle {

struct PolicyBundleArgs {
  std::string input;
  std::string out;
  std::optional<std::string> signing_key_file;
  bool generate_signing_key = false;
  bool unsigned_bundle = false;  // --unsigned
  std::optional<std::uint64_t> created_at;
};

// The one-line description in the command list.
extern const std::string_view kAbout;
// The input-schema text that ends the long help (no final line feed).
extern const std::string_view kSchemaText;
// The short (-h) and long (--help) help texts, each ending in a line feed.
std::string short_help();
std::string long_help();

// What parsing the subcommand's arguments gave.
struct Parsed {
  std::optional<PolicyBundleArgs> args;  // set when the command should run
  std::string text;                      // help or usage error text otherwise
  bool to_stdout = false;                // help: standard output, status 0
  unsigned verbose = 0;                  // -v occurrences among the arguments
};

// Parses the arguments after the "policy-bundle" word.
Parsed parse_args(std::span<const std::string> args);

// The command. Exit status 0, or the error the entry prints (status 1).
Outcome run(const PolicyBundleArgs& args);

}  // namespace brelk_manager::subcommands::manager::commands::policy_bundle
