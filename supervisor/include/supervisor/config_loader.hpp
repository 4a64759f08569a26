// Finding, reading and checking the supervisor's configuration file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/env_snapshot.hpp"
#include "supervisor/config.hpp"

namespace vesk_supervisor::bin_runtime::config_loader {

// The log target of the loader's deprecation warning.
inline constexpr std::string_view kLogTarget = "vesk_supervisor::bin_runtime::config_loader";

struct ConfigLoadError {
  // The whole operator-facing description.
  std::string message;
  // True only when reading the file failed for a reason other than not
  // found, permission denied or text that is not UTF-8: a fault of the host,
  // not a refusal of the configuration.
  bool io_fault = false;
};

// BRELK_AGENT_CONFIG, else the deprecated BRELK_CONFIG (with a warning),
// else the default path, as `settings` hold them. A value that is not UTF-8
// counts as unset.
std::filesystem::path resolve_config_path(const brelk::env::Snapshot& settings);

// Reads, parses, completes from `settings` (the environment the entry
// captured, kept in the result) and validates the file.
std::expected<config::SupervisorConfig, brelk::Error> load_config_from_path(
    const std::filesystem::path& path, std::shared_ptr<const brelk::env::Snapshot> settings);

// The whole load: locate, read, parse, complete, validate, check programs.
std::expected<config::SupervisorConfig, ConfigLoadError> load_config_classified(
    std::shared_ptr<const brelk::env::Snapshot> settings);

}  // namespace vesk_supervisor::bin_runtime::config_loader
