// `brelk-manager daemon <verb>` as a real process against a recording
// stand-in for systemctl and journalctl placed first on PATH. Install runs as
// an unprivileged uid (setpriv), since it refuses root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "manager/daemon/daemon.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace daemon_verbs_test {

namespace fs = std::filesystem;

constexpr std::uint32_t kNobody = 65534;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the test's home to nobody";
    bin_ = dir_ / "bin";
    home_ = dir_ / "home";
    fs::create_directories(bin_);
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
    // Records its name and argv, then ends as the test asks.
    std::ofstream(bin_ / "standin")
        << "#!/bin/sh\n"
           "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> \"$STANDIN_RECORD\"\n"
           "if [ -n \"$STANDIN_STDERR\" ]; then printf '%b' \"$STANDIN_STDERR\" >&2; fi\n"
           "if [ -n \"$STANDIN_SIGNAL\" ]; then kill -\"$STANDIN_SIGNAL\" $$; fi\n"
           "exit \"${STANDIN_EXIT:-0}\"\n";
    fs::permissions(bin_ / "standin", fs::perms(0755));
    fs::create_symlink("standin", bin_ / "systemctl");
    fs::create_symlink("standin", bin_ / "journalctl");
    std::ofstream(dir_ / "record").flush();
    fs::permissions(dir_ / "record", fs::perms(0666));
  }

  // Runs `daemon args...`; as nobody when asked. One still running after
  // `limit` is killed, its status -1.
  e2e::Result daemon(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                     bool as_nobody = false, const std::string& program = e2e::manager_bin(),
                     std::chrono::seconds limit = std::chrono::minutes(1)) {
    e2e::Options o;
    o.limit = limit;
    o.env = {{"HOME", home_.string()},
             {"PATH", bin_.string() + ":/usr/bin:/bin"},
             {"STANDIN_RECORD", (dir_ / "record").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
    for (auto& e : env) {
      std::erase_if(o.env, [&](const auto& kv) { return kv.first == e.first; });
      o.env.push_back(std::move(e));
    }
    o.unset = {"VESK_LOG", "STANDIN_EXIT", "STANDIN_SIGNAL", "STANDIN_STDERR"};
    args.insert(args.begin(), "daemon");
    if (!as_nobody) return e2e::run(program, args, o);
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return e2e::run("/usr/bin/setpriv", wrapped, o);
  }
  std::string record() { return slurp(dir_ / "record"); }
  // `install` as nobody, after the shell has run `setup` (a resource limit,
  // a signal disposition) that the program inherits.
  e2e::Result install_after(const std::string& setup) {
    e2e::Options o;
    o.env = {{"HOME", home_.string()},
             {"PATH", bin_.string() + ":/usr/bin:/bin"},
             {"STANDIN_RECORD", (dir_ / "record").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
    o.unset = {"VESK_LOG", "STANDIN_EXIT", "STANDIN_SIGNAL", "STANDIN_STDERR"};
    return e2e::run("/bin/sh", {"-c", setup + "; exec \"$@\"", "sh", "/usr/bin/setpriv", "--reuid=65534",
                                "--regid=65534", "--clear-groups", e2e::manager_bin(), "daemon", "install"},
                    o);
  }

  test_support::TempDir tmp_{"brelk-daemon"};
  fs::path dir_ = tmp_.path(), bin_, home_;
};

TEST_F(DaemonVerbs, InstallWritesTheUnitAndAPrivateStarterThenEnablesIt) {
  // Started through a link: the unit names the link's canonical target.
  const fs::path link = dir_ / "via-link";
  fs::create_symlink(e2e::manager_bin(), link);
  auto r = daemon({"install"}, {}, true, link.string());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path env = home_ / ".brelk/agent.env";
  const fs::path unit = home_ / ".config/systemd/user/brelk-agent.service";
  EXPECT_EQ(r.out, "Wrote a starter env file at " + env.string() +
                       " — fill it in. It names every key it accepts and says which are required; nothing else has "
                       "to be consulted.\n"
                       "Installed + started systemd --user unit brelk-agent.service (" + unit.string() + ").\n"
                       "It starts on login and restarts on failure. `brelk-manager daemon status` to check.\n");
  EXPECT_EQ(record(), "systemctl --user daemon-reload\nsystemctl --user enable --now brelk-agent.service\n");
  EXPECT_EQ(slurp(unit), "[Unit]\n"
                         "Description=Brelk agent-host daemon (supervisor + Authenticator/Assembler/TQS/EIB)\n"
                         "After=network-online.target\n"
                         "\n"
                         "[Service]\n"
                         "Type=simple\n"
                         "EnvironmentFile=-" + env.string() + "\n"
                         "ExecStart=\"" + fs::canonical(e2e::manager_bin()).string() + "\" supervisor run\n"
                         "Restart=on-failure\n"
                         "RestartSec=2\n"
                         "\n"
                         "[Install]\n"
                         "WantedBy=default.target\n");
  // The starter may come to hold a bearer token: private from the start.
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string starter = slurp(env);
  EXPECT_EQ(std::count(starter.begin(), starter.end(), '\n'), 163);
  EXPECT_TRUE(fs::is_directory(home_ / ".brelk/logs"));

  // A rerun leaves the operator's file, bytes and mode, alone.
  std::ofstream(env, std::ios::trunc) << "VESK_AS_URL=https://as.example\n";
  fs::permissions(env, fs::perms(0640));
  auto again = daemon({"install"}, {}, true, link.string());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("Wrote a starter"), std::string::npos);
  EXPECT_EQ(slurp(env), "VESK_AS_URL=https://as.example\n");
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DaemonVerbs, InstallLeavesWhateverIsAtTheEnvPathAlone) {
  // A dangling link is not followed: nothing is created where it points.
  fs::create_directories(home_ / ".brelk");
  ASSERT_EQ(::chown((home_ / ".brelk").c_str(), kNobody, kNobody), 0);
  fs::create_symlink(dir_ / "elsewhere", home_ / ".brelk/agent.env");
  auto r = daemon({"install"}, {}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Wrote a starter"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(home_ / ".brelk/agent.env"));
}

// The starter is written whole beside its path and only then put in place:
// an install killed while writing it (past the file-size limit, SIGXFSZ) or
// failing for a full disk (the limit with the signal ignored) leaves no
// file at the path, and the next install writes the whole starter.
TEST_F(DaemonVerbs, AnInstallStoppedWhileWritingTheStarterLeavesNoFileAndTheNextWritesItWhole) {
  const fs::path env = home_ / ".brelk/agent.env";
  const fs::path temp = home_ / ".brelk/.agent.env.tmp";
  const std::string wrote = "Wrote a starter env file at " + env.string();
  struct Case {
    std::string name;
    std::string setup;
    int status;
    std::string err;
    bool temp_left;
  } cases[] = {
      {"killed", "ulimit -f 1", 128 + SIGXFSZ, "", true},
      {"disk full", "trap '' XFSZ; ulimit -f 1", 1,
       "Error: write " + env.string() + "\n\nCaused by:\n    File too large (os error 27)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install_after(c.setup);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    struct stat st {};
    EXPECT_NE(::lstat(env.c_str(), &st), 0) << "a cut starter at the path: " << fs::file_size(env) << " bytes";
    // The kill came between the steps: the temporary holds the first block.
    EXPECT_EQ(fs::exists(temp), c.temp_left);
    EXPECT_EQ(record(), "") << "nothing was enabled";

    auto again = daemon({"install"}, {}, true);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with(wrote)) << again.out;
    EXPECT_EQ(slurp(env), std::string(brelk_manager::subcommands::manager::commands::daemon::kStarterEnvFile));
    EXPECT_FALSE(fs::exists(temp));
    fs::remove(env);
    std::ofstream(dir_ / "record", std::ios::trunc).flush();
  }

  // An empty file, as an install killed before this change could leave
  // between creating and writing it, cannot be told from one the operator
  // emptied on purpose: it is left empty, like any file of theirs.
  std::ofstream(env).flush();
  ASSERT_EQ(::chown(env.c_str(), kNobody, kNobody), 0);
  auto r = daemon({"install"}, {}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Wrote a starter"), std::string::npos);
  EXPECT_EQ(slurp(env), "");
}

// What is at the unit file's path is opened by the kit's rule: a FIFO (no
// reader: the open would wait for ever), a directory or a device is refused
// at once, naming the path, and nothing is enabled.
TEST_F(DaemonVerbs, InstallRefusesAnythingButAFileAtTheUnitPath) {
  const fs::path units = home_ / ".config/systemd/user";
  const fs::path unit = units / "brelk-agent.service";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string cause;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(unit.c_str(), 0644), 0); }, "not a regular file"},
      {"directory", [&] { fs::create_directory(unit); }, "Is a directory (os error 21)"},
      {"device", [&] { fs::create_symlink("/dev/null", unit); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(units);
    c.plant();
    for (fs::path p = units; p != home_; p = p.parent_path()) ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::lchown(unit.c_str(), kNobody, kNobody), 0);
    // A liveness bound: an install that waits is killed at it and fails here.
    auto r = daemon({"install"}, {}, true, e2e::manager_bin(), std::chrono::seconds(30));
    ASSERT_NE(r.status, -1) << "the install waited; killed after 30 s: " << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Error: write " + unit.string() + "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(record(), "") << "nothing was enabled";
    fs::remove_all(home_ / ".config");
  }
}

// On a file system whose rename cannot refuse to replace (NFS and 9p answer
// RENAME_NOREPLACE with EINVAL, played here by strace), the starter is still
// put in place whole and private, and never over the operator's file.
TEST_F(DaemonVerbs, TheStarterIsPutInPlaceWhereRenameCannotRefuseToReplace) {
  if (e2e::run("/bin/sh", {"-c", "command -v strace"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path env = home_ / ".brelk/agent.env";
  const fs::path trace = dir_ / "trace";
  auto install = [&] {
    e2e::Options o;
    o.env = {{"HOME", home_.string()},
             {"PATH", bin_.string() + ":/usr/bin:/bin"},
             {"STANDIN_RECORD", (dir_ / "record").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()},
             // LeakSanitizer cannot run under ptrace: its end would fail the run.
             {"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                  ":detect_leaks=0"}};
    o.unset = {"VESK_LOG", "STANDIN_EXIT", "STANDIN_SIGNAL", "STANDIN_STDERR"};
    return e2e::run("/usr/bin/strace",
                    {"-f", "-qq", "-o", trace.string(), "-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL",
                     "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", e2e::manager_bin(), "daemon",
                     "install"},
                    o);
  };
  auto r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(trace).find("= -1 EINVAL (Invalid argument) (INJECTED)"), std::string::npos) << slurp(trace);
  EXPECT_TRUE(r.out.starts_with("Wrote a starter env file at " + env.string())) << r.out;
  EXPECT_EQ(slurp(env), std::string(brelk_manager::subcommands::manager::commands::daemon::kStarterEnvFile));
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(home_ / ".brelk/.agent.env.tmp"));
  EXPECT_EQ(record(), "systemctl --user daemon-reload\nsystemctl --user enable --now brelk-agent.service\n");

  std::ofstream(env, std::ios::trunc) << "VESK_AS_URL=https://as.example\n";
  auto again = install();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("Wrote a starter"), std::string::npos);
  EXPECT_EQ(slurp(env), "VESK_AS_URL=https://as.example\n");
}

TEST_F(DaemonVerbs, InstallAsRootIsRefusedAndWritesNothing) {
  auto r = daemon({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: REFUSED: `daemon install` without --system installs a launchd USER AGENT, "
                                "and this process\nis root.\n\nThere is no arrangement"));
  EXPECT_TRUE(r.err.ends_with("has to be able to remove it.\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 24);
  EXPECT_FALSE(fs::exists(home_ / ".brelk"));
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_EQ(record(), "");
}

TEST_F(DaemonVerbs, InstallRefusesAPathAUnitCannotCarry) {
  // The program itself lives under a directory whose name holds a line
  // break, which would inject a directive into the unit.
  const fs::path odd = dir_ / "a\nExecStartPre=x";
  fs::create_directories(odd);
  fs::copy_file(e2e::manager_bin(), odd / "brelk-manager");
  fs::permissions(odd / "brelk-manager", fs::perms(0755));
  auto r = daemon({"install"}, {}, true, (odd / "brelk-manager").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write a systemd unit for \"" + dir_.string() +
                       "/a\\nExecStartPre=x/brelk-manager\": it holds a character a unit file cannot carry"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(home_ / ".config/systemd/user/brelk-agent.service"));
  EXPECT_EQ(record(), "");
}

TEST_F(DaemonVerbs, EachVerbRunsItsCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string record;
  };
  const Case cases[] = {
      {{"start"}, "Started brelk-agent.service.\n", "systemctl --user start brelk-agent.service\n"},
      {{"stop"}, "Stopped brelk-agent.service (still installed).\n", "systemctl --user stop brelk-agent.service\n"},
      {{"uninstall"}, "Uninstalled systemd --user unit brelk-agent.service.\n",
       "systemctl --user disable --now brelk-agent.service\nsystemctl --user daemon-reload\n"},
      {{"logs"}, "", "journalctl --user -u brelk-agent.service -n 200\n"},
      {{"logs", "-n", "50", "-f"}, "", "journalctl --user -u brelk-agent.service -n 50 -f\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "record", std::ios::trunc).flush();
    auto r = daemon(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(record(), c.record);
  }
  // uninstall removes the unit file it finds.
  fs::create_directories(home_ / ".config/systemd/user");
  std::ofstream(home_ / ".config/systemd/user/brelk-agent.service") << "x";
  EXPECT_EQ(daemon({"uninstall"}).status, 0);
  EXPECT_FALSE(fs::exists(home_ / ".config/systemd/user/brelk-agent.service"));
}

TEST_F(DaemonVerbs, AFailingCommandIsNamedWithItsStatus) {
  auto exit5 = daemon({"start"}, {{"STANDIN_EXIT", "5"}});
  EXPECT_EQ(exit5.status, 1);
  EXPECT_EQ(exit5.out, "");
  EXPECT_EQ(exit5.err, "Error: `systemctl --user start brelk-agent.service` exited with exit status: 5\n");
  auto killed = daemon({"stop"}, {{"STANDIN_SIGNAL", "KILL"}});
  EXPECT_EQ(killed.err, "Error: `systemctl --user stop brelk-agent.service` exited with signal: 9 (SIGKILL)\n");
  // journalctl's own failure is a status, not a message.
  auto logs = daemon({"logs"}, {{"STANDIN_EXIT", "2"}});
  EXPECT_EQ(logs.status, 1);
  EXPECT_EQ(logs.err, "");
  // No programs at all: the OS error is the cause.
  auto none = daemon({"logs"}, {{"PATH", dir_.string() + "/nowhere"}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: spawn journalctl\n\nCaused by:\n    No such file or directory (os error 2)\n");
  auto start = daemon({"start"}, {{"PATH", dir_.string() + "/nowhere"}});
  EXPECT_EQ(start.err,
            "Error: spawn `systemctl --user start brelk-agent.service`\n\nCaused by:\n    No such file or directory "
            "(os error 2)\n");
}

TEST_F(DaemonVerbs, SystemScopeIsRefusedNamingTheVerb) {
  const std::pair<std::string, std::string> cases[] = {
      {"install", "install"}, {"uninstall", "uninstall"}, {"start", "start"}, {"stop", "stop"},
      {"status", "status"},   {"logs", "logs"},           {"ipc-check", "status"},
  };
  for (const auto& [verb, named] : cases) {
    auto r = daemon({verb, "--system"});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_TRUE(r.err.starts_with("Error: `daemon " + named + " --system` is not implemented on linux. ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("Run `daemon " + named + "` without --system for the unprivileged dev path.\n"));
  }
  auto ipc = daemon({"ipc-check", "--as-uid", "7", "--agent", "a"});
  EXPECT_EQ(ipc.status, 1);
  EXPECT_TRUE(ipc.err.starts_with("Error: `daemon ipc-check` is a system-scope check: pass --system."));
  EXPECT_EQ(record(), "");
}

TEST_F(DaemonVerbs, StatusClassifiesTheProbeAndListsAgents) {
  // Agents under XDG_CACHE_HOME: one with both sockets, one with only the
  // supervisor's, and a directory that is no agent.
  const fs::path rt = dir_ / "cache/brelk";
  fs::create_directories(rt / "alpha");
  fs::create_directories(rt / "beta");
  fs::create_directories(rt / "gamma");
  std::ofstream(rt / "alpha/supervisor.sock").flush();
  std::ofstream(rt / "alpha/agent-assembler-0.sock").flush();
  std::ofstream(rt / "beta/supervisor.sock").flush();
  auto ok = daemon({"status"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(record(), "systemctl --user is-active --quiet brelk-agent.service\n");
  EXPECT_TRUE(ok.out.starts_with("agent-host daemon (com.brelk.agent)\n  service:   LOADED\n")) << ok.out;
  const std::string alpha = "  agent:     alpha\n    supervisor: " + (rt / "alpha/supervisor.sock").string() +
                            "\n    assembler:  " + (rt / "alpha/agent-assembler-0.sock").string() +
                            " (SDK connects here)\n";
  const std::string beta = "  agent:     beta\n    supervisor: " + (rt / "beta/supervisor.sock").string() + "\n";
  EXPECT_NE(ok.out.find(alpha), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(beta), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("gamma"), std::string::npos);
  EXPECT_TRUE(ok.out.ends_with("  logs:      " + (home_ / ".brelk/logs/agent.log").string() + "\n"));

  std::string long_err;
  for (int i = 0; i < 250; ++i) long_err += "\xC3\xA9";
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    std::string service;
  };
  const std::string unexpected = "UNDETERMINED — `systemctl is-active` exited 1 (expected 0 for loaded or 3 for "
                                 "not-loaded); stderr: ";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xC3\xA9";
  const Row rows[] = {
      {{{"STANDIN_EXIT", "3"}}, "not running"},
      {{{"STANDIN_EXIT", "4"}, {"STANDIN_STDERR", "Failed: Could Not Find unit\\n"}}, "not running"},
      {{{"STANDIN_EXIT", "1"}, {"STANDIN_STDERR", "Failed to connect to bus:\\n\\tNo medium found\\n"}},
       unexpected + "Failed to connect to bus:  No medium found"},
      {{{"STANDIN_EXIT", "1"}, {"STANDIN_STDERR", long_err}}, unexpected + cut + "…"},
      {{{"STANDIN_SIGNAL", "TERM"}}, "UNDETERMINED — `systemctl is-active` was killed by a signal before it answered"},
      {{{"PATH", dir_.string() + "/nowhere"}},
       "UNDETERMINED — could not run `systemctl is-active` at all (No such file or directory (os error 2)) — treating "
       "the service as POSSIBLY RUNNING, because a probe that did not run is not a probe that said no"},
  };
  for (const auto& row : rows) {
    auto r = daemon({"status"}, row.env);
    EXPECT_EQ(r.status, 1) << row.service;
    EXPECT_NE(r.out.find("\n  service:   " + row.service + "\n"), std::string::npos) << r.out;
  }

  fs::remove_all(rt / "alpha");
  fs::remove_all(rt / "beta");
  EXPECT_NE(daemon({"status"}).out.find("  agents:    none enrolled yet (run `brelk-manager enroll <class>`)\n"),
            std::string::npos);
  fs::remove_all(dir_ / "cache");
  EXPECT_NE(daemon({"status"}).out.find("  agents:    none (cache dir absent)\n"), std::string::npos);
}

TEST_F(DaemonVerbs, SystemdAcceptsUnitsFromAwkwardPaths) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // A space and a `%` in the program's directory: systemd must read back the
  // same path, not a specifier expansion of it.
  const fs::path odd = dir_ / "p%hq dir";
  fs::create_directories(odd);
  fs::copy_file(e2e::manager_bin(), odd / "brelk-manager");
  fs::permissions(odd / "brelk-manager", fs::perms(0755));
  auto r = daemon({"install"}, {}, true, (odd / "brelk-manager").string());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path unit = home_ / ".config/systemd/user/brelk-agent.service";
  EXPECT_NE(slurp(unit).find("ExecStart=\"" + dir_.string() + "/p%%hq dir/brelk-manager\" supervisor run\n"),
            std::string::npos);
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  fs::permissions(runtime, fs::perms(0700));
  e2e::Options o;
  o.env = {{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  auto verify = e2e::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              "/usr/bin/systemd-analyze", "--user", "verify", unit.string()},
                         o);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err.find("p/"), std::string::npos) << verify.err;
}

}  // namespace daemon_verbs_test
