/*
 * Finds the programs that a configuration names and reports those that are missing before anything
 * is spawned. The orchestrator is resolved through a fixed order of places, and
 * existing_orchestrator_exec adds the $PATH search that resolve_orchestrator_program leaves to its
 * caller. check_exec_targets combines this with a file test for each agent's daemons and a test
 * that the agent's own program is not a plain interpreter. The checks look only at file type and
 * name, not at permission to execute.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "supervisor/config.hpp"

namespace vesk_supervisor::config {
namespace {

constexpr std::string_view kGraphTarget = "vesk_supervisor::graph";

// A program exists when its path names a regular file, links followed; any
// failure to look counts as missing.
bool is_program(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string display(const std::filesystem::path& p) { return brelk::utf8_lossy(p.native()); }
std::string quoted_path(std::string_view p) { return brelk::quoted(p); }

// The directory of the running executable, taken from the kernel's link and not from argv[0],
// which the parent process chooses.
std::optional<std::filesystem::path> own_directory() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating NUL, so the length it returned sets the end of the string.
  std::filesystem::path exe(std::string(buf.data(), static_cast<std::size_t>(n)));
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// One component: a bare name. A trailing slash is no component of its own;
// a leading "./" or "/" is.
bool single_component(const std::filesystem::path& p) {
  std::string_view s = p.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return !s.empty() && s.find('/') == std::string_view::npos;
}

}  // namespace

// A configured orch_bin is returned without checking that it exists, so a wrong setting surfaces
// as an error instead of being replaced by another program. Only the sibling is tested; the last
// resort is a bare name still to be looked up.
std::filesystem::path resolve_orchestrator_program(const std::optional<std::filesystem::path>& orch_bin) {
  const auto dir = own_directory();
  if (orch_bin) {
    brelk::log::debug(kGraphTarget, "orchestrator: using configured orch_bin", {brelk::log::field("path", display(*orch_bin))});
    return *orch_bin;
  }
  if (dir) {
    auto beside = *dir / kOrchestratorProgram;
    if (is_program(beside)) {
      brelk::log::debug(kGraphTarget, "orchestrator: resolved beside the supervisor binary",
                        {brelk::log::field("path", display(beside))});
      return beside;
    }
  }
  brelk::log::debug(kGraphTarget, "orchestrator: falling back to $PATH lookup of vesk-unseal-orch");
  return std::filesystem::path(kOrchestratorProgram);
}

std::optional<std::filesystem::path> existing_orchestrator_exec(
    const std::optional<std::filesystem::path>& multicall_bin, const std::optional<std::filesystem::path>& orch_bin,
    const std::optional<std::string>& path) {
  // When multicall_bin is set it is the only candidate: if it is missing, the result is empty and
  // no other place is tried.
  if (multicall_bin) return is_program(*multicall_bin) ? multicall_bin : std::nullopt;
  auto candidate = resolve_orchestrator_program(orch_bin);
  if (is_program(candidate)) return candidate;
  // Only a bare name is searched along $PATH. A candidate with a directory part, such as a
  // configured /opt/x/orch, has already failed at the one place it names.
  if (!single_component(candidate)) return std::nullopt;
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  // "/usr/bin::/bin" is tried as /usr/bin, the current directory, then /bin. The last entry has no
  // colon after it; substr then takes the whole rest, and the loop ends once that entry has been
  // tested. An empty $PATH thus still yields one entry, while an unset one was turned away above.
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry stands for the current directory.
    std::filesystem::path found = dir.empty() ? std::filesystem::path(kOrchestratorProgram)
                                              : std::filesystem::path(std::string(dir)) / kOrchestratorProgram;
    if (is_program(found)) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Returns the interpreter's name if the path's last component is one, otherwise nothing. Only the
// name is examined: the file is not opened and links are not followed, so a renamed interpreter is
// not recognized.
std::optional<std::string> bare_interpreter_stem(const std::filesystem::path& path) {
  // The last component as written: a trailing slash or a "." adds none
  // ("/usr/bin/node/" names node); "/" and ".." name no file.
  std::filesystem::path name;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") name = part;
  }
  if (name.empty() || name == ".." || name == path.root_directory()) return std::nullopt;
  // path::stem keeps a leading-dot name whole (.bashrc) and drops only the
  // final extension (python3.11 -> python3).
  const std::string stem = brelk::utf8_lossy(name.stem().native());
  constexpr std::string_view kStems[] = {"sh", "bash", "node", "deno", "ruby", "perl", "python", "nodejs", "python3"};
  for (auto s : kStems) {
    if (stem == s) return stem;
  }
  // Catches names with a further version part: python3.11.2 loses only ".2" and leaves python3.11,
  // which the list does not hold. python3.11 itself becomes python3 and was matched above.
  if (stem.size() >= 8 && stem.starts_with("python3.")) return stem;
  return std::nullopt;
}

// Gathers every problem before failing, so that one start shows all that has to be corrected. The
// paths are checked as they stand at this moment; a file removed later still fails at spawn.
std::expected<void, brelk::Error> SupervisorConfig::check_exec_targets() const {
  std::vector<std::string> problems;
  if (!existing_orchestrator_exec(orchestrator.multicall_bin, orchestrator.orch_bin, settings->raw("PATH"))) {
    problems.push_back(fmt::format(
        "[orchestrator]: no unseal-orchestrator executable found. Tried, in order: multicall_bin ({}), orch_bin ({}), "
        "a sibling of this binary, then $PATH. On a single-image install set `multicall_bin` under [orchestrator] to "
        "THIS executable's own path -- the `unseal-orch` role is compiled into it.",
        opt_path(orchestrator.multicall_bin), opt_path(orchestrator.orch_bin)));
  }
  for (const AgentConfig& a : agents) {
    // With multicall_bin set, the individual daemon paths and eib_bin are not looked at, so stale
    // values there cause no error.
    if (a.multicall_bin) {
      if (!is_program(*a.multicall_bin)) {
        problems.push_back(fmt::format(
            "agent {}: multicall_bin {} does not exist, and with it set every VESK daemon for this agent is spawned "
            "from it",
            a.agent_id, display(*a.multicall_bin)));
      }
    } else {
      const std::pair<std::string_view, const std::string*> daemons[] = {
          {"auth_bin", &a.auth_bin},
          {"tqs_precompute_bin", &a.tqs_precompute_bin},
          {"tqs_jit_bin", &a.tqs_jit_bin},
          {"assembler_bin", &a.assembler_bin},
      };
      // The key is carried along with each path so that the message can name the exact setting to
      // change.
      for (const auto& [key, path] : daemons) {
        if (is_program(*path)) continue;
        problems.push_back(fmt::format(
            "agent {}: {} = {} does not exist. If this host installed the single multi-call executable, set "
            "`multicall_bin` on this agent to that executable's path -- these four are then not used at all.",
            a.agent_id, key, quoted_path(*path)));
      }
      if (a.eib && !is_program(a.eib->eib_bin)) {
        problems.push_back(fmt::format("agent {}: eib_bin = {} does not exist (same remedy: set `multicall_bin`)",
                                       a.agent_id, quoted_path(a.eib->eib_bin)));
      }
    }
    // Checked whether or not multicall_bin is set, because that executable does not stand in for
    // the agent's own program. The file must exist first; only then is its name compared with the
    // interpreters, so an agent gets one of the two messages, never both.
    if (is_program(a.agent_bin)) {
      if (auto stem = bare_interpreter_stem(a.agent_bin)) {
        problems.push_back(fmt::format(
            "agent {}: agent_bin = {} is a bare interpreter ({}). Measuring it is not code identity -- the gate would "
            "hash the interpreter and pass while the script it runs went unchecked. Point agent_bin at a "
            "directly-executable bundle (ADR-0063 D-63-2).",
            a.agent_id, quoted_path(a.agent_bin), brelk::quoted(*stem)));
      }
    } else {
      problems.push_back(fmt::format(
          "agent {}: agent_bin = {} does not exist. This one is YOUR runtime -- VESK does not ship it and "
          "`multicall_bin` does not cover it. It must be a directly-executable bundle (ADR-0063 D-63-2), not a "
          "script handed to an interpreter.",
          a.agent_id, quoted_path(a.agent_bin)));
    }
  }
  if (problems.empty()) return {};
  std::string out = fmt::format("{} exec target(s) named by this config do not exist:", problems.size());
  for (const auto& p : problems) out += "\n  - " + p;
  return std::unexpected(brelk::Error(std::move(out)));
}

}  // namespace vesk_supervisor::config
