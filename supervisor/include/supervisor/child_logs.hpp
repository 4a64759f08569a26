// The standard streams of the children that get streams of their own (the
// agent, the attach proxy): standard input from /dev/null, output and error
// to private log files in the agent's directory, never a file the
// supervisor or its daemons hold (through a shared open file a child could
// clear O_APPEND and rewrite their logs, or read the operator's terminal).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "supervisor/error.hpp"
#include "supervisor/owned_fd.hpp"

namespace vesk_supervisor::graph {

// Opens the log `name` in `dir` for the child spawned as `label` ("agent",
// "attach-proxy"): a regular file only (a FIFO planted there would hold the
// open, a device would take the output), never through a link, created
// 0600 and narrowed to 0600 when wider (the supervisor's user alone reads
// what the child wrote). Emptied at each open, or with `append` kept and
// written at its end. The error is the spawn error of `label`; a path that
// is no regular file is named, with what to do, as `whose` log ("the
// agent's log").
std::expected<OwnedFd, error::SupervisorError> open_child_log(const std::filesystem::path& dir, std::string_view name,
                                                              std::string_view label, std::string_view whose,
                                                              bool append = false);

// /dev/null for reading, close-on-exec; the error is the spawn error of
// `label`.
std::expected<OwnedFd, error::SupervisorError> open_null_input(std::string_view label);

}  // namespace vesk_supervisor::graph
