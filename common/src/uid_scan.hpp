// The reader of a /proc/<pid>/status text behind the uid scan
// (common/uid_processes.hpp), apart from the scan so that the fuzz target
// can hold it to its promise: the text's Name: line is the process's own
// to choose, so nothing a process names itself may change the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelk::process::uid_scan {

// Whether a /proc/<pid>/status text is of a process under `uid` (one of the
// four of its "Uid:" line) that still runs. A zombie leader whose other
// threads live still runs: a process cannot hide behind a main thread that
// exited. Nothing when the text has no "Uid:" line, or when something
// other than a number stands in that line before the uid is found.
std::optional<bool> status_names_uid(std::string_view status, std::uint32_t uid);

// The flags of a /proc/<pid>/stat text (its ninth field): counted from the
// last ')', as the name before it is the process's own to choose. Nothing
// when the text has no ')' or no number stands there.
std::optional<std::uint64_t> stat_flags(std::string_view stat);

// The kernel's mark of its own threads in those flags (PF_KTHREAD).
inline constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

}  // namespace brelk::process::uid_scan
