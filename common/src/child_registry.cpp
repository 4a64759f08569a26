// The record of the kit's children, and the reaping of the children it did
// not start.
#include "child_registry.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/file_read.hpp"
#include "common/process.hpp"

namespace brelk::process {
namespace child_registry {
namespace {

struct Registry {
  std::mutex lock;
  std::unordered_set<pid_t> pids;
};

// Never destroyed: a handle may still reap its child while this process
// exits.
Registry& registry() {
  static auto* const r = new Registry;
  return *r;
}

}  // namespace

std::unique_lock<std::mutex> hold() { return std::unique_lock(registry().lock); }

void record(const std::unique_lock<std::mutex>& /*held*/, pid_t pid) { registry().pids.insert(pid); }

bool recorded(const std::unique_lock<std::mutex>& /*held*/, pid_t pid) { return registry().pids.contains(pid); }

void forget(pid_t pid) {
  auto held = hold();
  registry().pids.erase(pid);
}

}  // namespace child_registry

namespace adopted_children {
namespace {

// Rounds of one look: each reaps one child or ends the look.
constexpr int kMaxRounds = 4096;
// /proc/<pid>/stat and /proc/<pid>/status are a few hundred bytes to a
// few kilobytes.
constexpr std::uint64_t kProcFileCap = 16 * 1024;

std::optional<long> number(std::string_view text) {
  long out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// An ended child the kit did not start, reaped; nothing for one of its own
// (whose owner takes its status), one that has not ended or is no child.
std::optional<Reaped> reap_if_adopted(pid_t pid) {
  auto held = child_registry::hold();
  if (child_registry::recorded(held, pid)) return std::nullopt;
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid, &status, WNOHANG | __WALL);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return Reaped{pid, ExitStatus(status)};
}

// The state letter and parent of /proc/<pid>/stat, in the pids of that
// /proc's namespace.
struct ProcStat {
  char state = '?';
  long ppid = 0;
};

std::optional<ProcStat> proc_stat(const std::string& dir) {
  auto text = brelk::read_whole_file(dir + "/stat", kProcFileCap);
  if (!text) return std::nullopt;
  // The command name, in parentheses, may hold anything: read after it.
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 2);
  ProcStat out;
  out.state = rest.front();
  const auto from = rest.find(' ');
  if (from == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(from + 1);
  const auto ppid = number(rest.substr(0, rest.find(' ')));
  if (!ppid) return std::nullopt;
  out.ppid = *ppid;
  return out;
}

// A process's pids from the namespace of this /proc down to its own
// ("NSpid:"); empty when the line is missing.
std::vector<long> ns_pids(const std::string& dir) {
  std::vector<long> out;
  auto text = brelk::read_whole_file(dir + "/status", kProcFileCap);
  if (!text) return out;
  const auto at = text->find("\nNSpid:");
  if (at == std::string::npos) return out;
  std::string_view line = std::string_view(*text).substr(at + 7);
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    auto value = number(line.substr(0, end));
    if (!value) return {};
    out.push_back(*value);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// This process's ended children, as pids of its own namespace, from /proc.
// Its /proc may show another (an ancestor's) PID namespace, as under
// `unshare --pid` without a /proc of its own: parents are matched in that
// /proc's pids, and a child's pid in ours is its NSpid entry at our depth.
std::vector<pid_t> ended_children() {
  std::vector<pid_t> out;
  char self_link[32] = {};
  const ssize_t n = ::readlink("/proc/self", self_link, sizeof self_link - 1);
  if (n <= 0) return out;  // a /proc in which this process has no pid
  const auto self = number(std::string_view(self_link, static_cast<std::size_t>(n)));
  if (!self) return out;
  const auto own = ns_pids("/proc/self");
  const std::size_t depth = own.empty() ? 1 : own.size();

  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const auto pid = number(e->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string path = std::string("/proc/") + e->d_name;
    const auto st = proc_stat(path);
    if (!st || st->state != 'Z' || st->ppid != *self) continue;
    const auto ids = ns_pids(path);
    long ours = *pid;
    if (!ids.empty()) {
      if (ids.size() < depth) continue;
      ours = ids[depth - 1];
    } else if (!own.empty()) {
      continue;
    }
    if (ours > 0 && ours <= INT_MAX) out.push_back(static_cast<pid_t>(ours));
  }
  ::closedir(dir);
  return out;
}

}  // namespace
}  // namespace adopted_children

std::vector<Reaped> reap_adopted() {
  using namespace adopted_children;
  std::vector<Reaped> out;
  for (int round = 0; round < kMaxRounds; ++round) {
    // A look at the first ended child, leaving it waitable.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
      if (errno == EINTR) continue;
      break;  // no child at all
    }
    if (info.si_pid == 0) break;  // none has ended
    if (auto reaped = reap_if_adopted(info.si_pid)) {
      out.push_back(*reaped);
      continue;
    }
    // The first is one of the kit's own, waiting for its owner: it would
    // hide every other behind it, so those are looked for in /proc.
    for (const pid_t pid : ended_children())
      if (auto reaped = reap_if_adopted(pid)) out.push_back(*reaped);
    break;
  }
  return out;
}

}  // namespace brelk::process
