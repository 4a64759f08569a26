// The processes that run under one uid, and their end.
//
// A uid is "in use" while any process of this machine's process table (as
// this process's /proc lists it) has it as its real, effective, saved or
// file-system uid; a zombie, which can do nothing any more, does not count.
// Whoever hands a uid to a principal asks first, because a process left
// under it would pass every peer-credential check of the next owner. The
// answer fails closed: a process whose status cannot be read counts as one
// under the uid, and a /proc that cannot be listed answers "in use".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <vector>

#include "common/error.hpp"

namespace brelk::process {

// The live processes under `uid`, in /proc's order. The error is the errno
// that kept the scan from telling: /proc could not be listed, or a
// process's status could not be opened or read for another reason than the
// process having ended meanwhile (ENOENT, ESRCH): no descriptor left
// (EMFILE), a denial, a failed read.
std::expected<std::vector<pid_t>, int> processes_under_uid(std::uint32_t uid);

// Whether any process runs under `uid`; true also when the scan cannot
// tell (see processes_under_uid).
bool uid_has_processes(std::uint32_t uid);

// Whether this process's /proc shows the host's processes, which every
// answer above takes it to: the kernel's process file system, of the host's
// own (first) PID namespace. One mounted for a PID namespace of its own
// lists only that namespace, and a uid a process of the host runs under
// would read as free. Told by the kernel threads only the host's PID
// namespace lists (kthreadd is its pid 2). The error says what /proc is
// instead: missing, another file system over it, or a namespace's own.
std::expected<void, brelk::Error> proc_shows_host();

// The most rounds end_uid_processes takes before it reports what is left.
inline constexpr int kEndUidRounds = 40;

// Ends every process under `uid`, whatever session, process group or
// environment it took: a short-lived child of this process takes the uid
// (real, effective and saved) and sends SIGKILL to every process it may
// signal (kill(-1)), which is every process of that uid in this process's
// pid namespace and those below it. Rounds repeat until a scan finds no
// process under the uid, so a process that was still on its way out, or one
// a fork raced in, is caught by the next; at most kEndUidRounds. Needs the
// privilege to change uids (root); refuses uid 0 and this process's own
// uids (EINVAL), which the kill would reach itself. The child holds no
// descriptor and cannot be traced once it has the uid; one that a process
// of the uid stops or ends before its kill is ended and the round made
// again. The error names the uid and what is left: the pids still running
// under it, or why that cannot be told or done.
std::expected<void, brelk::Error> end_uid_processes(std::uint32_t uid);

}  // namespace brelk::process
