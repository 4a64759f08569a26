// What an operating-system refusal to start a program leaves out: which
// directory on the program's path, or which file, the principal that was to
// run it may not pass. Used only to explain a start that already failed; it
// never decides anything, since it reads permission bits alone (an access
// list or a mount option may refuse where the bits allow).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/process.hpp"

namespace vesk_supervisor::graph {

// The uid and gid a child takes after its identity drop, with no other
// group. Absent: this process's own identity.
struct ExecPrincipal {
  std::uint32_t uid;
  std::uint32_t gid;
};

// The identity `command`'s child takes by its steps (set_uid, set_gid);
// absent when it keeps this process's own.
std::optional<ExecPrincipal> principal_of(const brelk::process::Command& command);

// The first directory on `program`'s path (made absolute against the
// working directory) that the principal may not search, else the program
// itself when the principal may not execute it (or, with `needs_read`, read
// it), as a sentence naming the path, its mode and owner and the principal's
// uid; nothing when the bits show no obstacle or a path cannot be looked at.
std::optional<std::string> exec_obstacle(const std::filesystem::path& program, const std::optional<ExecPrincipal>& who,
                                         bool needs_read = false);

// The same for an open file only (no directories are passed to reach it).
std::optional<std::string> open_file_obstacle(int fd, const std::filesystem::path& shown_as,
                                              const std::optional<ExecPrincipal>& who, bool needs_read);

}  // namespace vesk_supervisor::graph
