// The fork+exec spawner, checked through /proc of the real child.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "proc_view.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace command_test {

using brelk::process::Command;

using test_support::proc_fds;
using test_support::proc_status;

std::string link_of(int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

bool no_unreaped_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Spawner, RunsTheProgramAndReportsHowItEnded) {
  auto ok = Command("/bin/true").spawn();
  ASSERT_TRUE(ok);
  auto status = ok->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // A bare name is searched on the child's PATH.
  auto searched = Command("false").env("PATH", "/nonexistent:/bin:/usr/bin").spawn();
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->wait()->code(), 1);
  auto code = Command("/bin/sh").arg("-c").arg("exit 7").spawn();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->wait()->code(), 7);
  EXPECT_FALSE(code->kill(0));  // reaped: gone
}

TEST(Spawner, AFailedStepOrExecReturnsItsErrnoAndReapsTheChild) {
  test_support::TempDir dir("spawn-fail");
  const auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "data";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    Command command;
    int err;
  };
  Case cases[] = {
      {Command((dir.path() / "missing").string()), ENOENT},
      {Command("no-such-program-anywhere").env("PATH", "/bin:/usr/bin"), ENOENT},
      {Command(plain.string()), EACCES},
      {Command("/bin/true").hand_over(9999), EBADF},
  };
  for (auto& c : cases) {
    auto r = c.command.spawn();
    ASSERT_FALSE(r) << c.command.program();
    EXPECT_EQ(r.error(), c.err) << c.command.program();
    EXPECT_TRUE(no_unreaped_children()) << c.command.program();
  }
}

TEST(Spawner, TheChildHoldsExactlyTheStandardStreamsAndWhatItIsHanded) {
  test_support::TempDir dir("spawn-fds");
  // Descriptors a careless library left without close-on-exec.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  int listener[2], pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto log = dir.path() / "out.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  // This process ignores and blocks signals the child must not inherit.
  ::signal(SIGUSR1, SIG_IGN);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);

  // Standard error is this process's standard output, which the child's own
  // standard output replaces first.
  Command cmd("/bin/sleep");
  cmd.arg("30").env_clear().env("ONLY", "1").stdin_fd(null_fd).stdout_fd(log_fd).stderr_fd(STDOUT_FILENO);
  cmd.new_session().hand_over(listener[0]).move_to(pair[1], 3);
  auto child = cmd.spawn();
  ::signal(SIGUSR1, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  ASSERT_TRUE(child);

  const auto fds = proc_fds(child->pid());
  std::set<int> numbers;
  for (const auto& [n, target] : fds) numbers.insert(n);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3, listener[0]}));
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_EQ(fds.at(1), log.string());
  EXPECT_EQ(fds.at(2), link_of(STDOUT_FILENO));
  EXPECT_EQ(fds.at(3), link_of(pair[1]));
  // A session of its own, without a controlling terminal: after the
  // command name, state, parent, group, session and terminal.
  std::ifstream stat_file("/proc/" + std::to_string(child->pid()) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  std::istringstream after_name(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  int tty = -1;
  after_name >> state >> parent >> group >> session >> tty;
  EXPECT_EQ(session, child->pid());
  EXPECT_EQ(group, child->pid());
  EXPECT_EQ(tty, 0);
  EXPECT_EQ(fds.at(listener[0]), link_of(listener[0]));
  EXPECT_EQ(proc_status(child->pid(), "SigIgn"), "\t0000000000000000");
  EXPECT_EQ(proc_status(child->pid(), "SigBlk"), "\t0000000000000000");
  EXPECT_EQ(test_support::proc_environ(child->pid()), std::string("ONLY=1\0", 7));

  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  for (int fd : {leaked[0], leaked[1], listener[0], listener[1], pair[0], pair[1], log_fd, null_fd}) ::close(fd);
}

TEST(Spawner, AChildEndAlreadyAtThreeStaysThere) {
  // Free 3 so the socket pair's child end lands on it.
  const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 100);
  ::close(3);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int child_end = pair[0] == 3 ? pair[0] : pair[1];
  ASSERT_EQ(child_end, 3);
  auto child = Command("/bin/sleep").arg("30").move_to(child_end, 3).spawn();
  ASSERT_TRUE(child);
  const auto fds = proc_fds(child->pid());
  EXPECT_EQ(fds.size(), 4u);
  EXPECT_EQ(fds.at(3), link_of(child_end));
  child->kill(SIGKILL);
  child->wait();
  ::close(pair[0]);
  ::close(pair[1]);
  if (saved >= 0) {
    ::dup3(saved, 3, O_CLOEXEC);
    ::close(saved);
  }
}

TEST(Spawner, EnvironmentIsInheritedWithChangesOnTop) {
  ::setenv("CMD_TEST_KEEP", "k", 1);
  ::setenv("CMD_TEST_DROP", "d", 1);
  ::setenv("CMD_TEST_SET", "old", 1);
  Command cmd("/bin/true");
  cmd.env("CMD_TEST_SET", "new").env_remove("CMD_TEST_DROP").env("CMD_TEST_ADDED", "a");
  EXPECT_EQ(cmd.env_value("CMD_TEST_KEEP"), "k");
  EXPECT_EQ(cmd.env_value("CMD_TEST_DROP"), std::nullopt);
  EXPECT_EQ(cmd.env_value("CMD_TEST_SET"), "new");
  const auto env = cmd.environment();
  auto count = [&](const std::string& entry) { return std::ranges::count(env, entry); };
  EXPECT_EQ(count("CMD_TEST_KEEP=k"), 1);
  EXPECT_EQ(count("CMD_TEST_DROP=d"), 0);
  EXPECT_EQ(count("CMD_TEST_SET=old"), 0);
  EXPECT_EQ(count("CMD_TEST_SET=new"), 1);
  EXPECT_EQ(env.back(), "CMD_TEST_ADDED=a");
  // A name that only starts like another is not taken for it.
  cmd.env_remove("CMD_TEST");
  EXPECT_EQ(cmd.env_value("CMD_TEST_KEEP"), "k");
}

TEST(Spawner, ChildrenDoNotOutliveAKilledParent) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    auto child = Command("/bin/sleep").arg("60").spawn();
    const pid_t pid = child ? child->pid() : -1;
    [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && text.substr(close_paren + 2, 1) == "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone());
  if (!gone()) ::kill(grandchild, SIGKILL);
}

// A handle whose child was reaped never signals that pid again: by then the
// system may have handed it to another process. The test reuses the pid on
// purpose, in a pid namespace of its own.
TEST(Spawner, AReapedChildsPidIsNeverSignalledAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a pid namespace of its own, to hand a reaped pid out again";
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(10);
        const pid_t init = ::fork();  // pid 1 of the new namespace
        if (init < 0) ::_exit(11);
        if (init > 0) {
          int st = 0;
          ::waitpid(init, &st, 0);
          ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 12);
        }
        auto reaped = Command("/bin/true").spawn();
        if (!reaped || !reaped->wait()) ::_exit(13);
        // The next process of this namespace gets the reaped child's pid.
        const std::string last = std::to_string(reaped->pid() - 1);
        const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size())) ::_exit(14);
        ::close(fd);
        auto stranger = Command("/bin/sleep").arg("60").spawn();
        if (!stranger || stranger->pid() != reaped->pid()) ::_exit(15);
        const auto sent = reaped->kill(SIGKILL);
        const bool refused = !sent && sent.error() == ESRCH;
        ::usleep(100 * 1000);
        const auto alive = stranger->try_wait();
        const bool untouched = alive && !alive->has_value();
        (void)stranger->kill(SIGKILL);
        (void)stranger->wait();
        ::_exit(refused && untouched ? 0 : 16);
      },
      ::testing::ExitedWithCode(0), "");
}

// A program under an init of its own PID namespace: it is that namespace's
// second process and can name no process outside it (with a procfs of its
// namespace on /proc); a signal sent to the handle (the init's) reaches it;
// its end, by exit or by signal, is the init's exit code; orphans of the
// namespace are reaped; what it leaves running ends with it; the init holds
// no descriptor and keeps this process's uid; an exec failure is reported.
TEST(Spawner, UnderAnInitOfItsOwnPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace of its own";
  test_support::TempDir dir("spawn-pidns");
  const auto out_path = dir.path() / "out";
  auto output = [&] {
    std::ifstream in(out_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto under_init = [&](const std::string& script) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Command c("/bin/sh");
    c.arg("-c").arg(script).stdout_fd(out).new_session().own_pid_namespace().unshare(CLONE_NEWNS).mount_proc();
    auto child = c.spawn();
    ::close(out);
    return child;
  };
  auto eventually = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // How the child ended, once it has (killed when it has not, within the
  // liveness bound).
  auto end_of = [&](brelk::process::Child& child) -> std::optional<brelk::process::ExitStatus> {
    std::optional<brelk::process::ExitStatus> status;
    eventually([&] {
      auto st = child.try_wait();
      if (st && st->has_value()) status = **st;
      return status.has_value();
    });
    if (!status) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
    }
    return status;
  };

  // Who it is, and what it can name: this test's own process is out of its
  // reach, by pid and through /proc.
  const std::string me = std::to_string(::getpid());
  auto seen = under_init("echo \"$$ $PPID $(cat /proc/self/stat | cut -d' ' -f6)\"; kill -0 " + me +
                         " 2>/dev/null; echo \"signal $?\"; test -e /proc/" + me + "; echo \"proc $?\"");
  ASSERT_TRUE(seen);
  auto seen_end = end_of(*seen);
  ASSERT_TRUE(seen_end);
  EXPECT_EQ(seen_end->code(), 0) << seen_end->text();
  EXPECT_EQ(output(), "2 1 2\nsignal 1\nproc 1\n") << "pid, parent and session; a process outside";

  // The init: this process's uid, no descriptor, this process's child; a
  // signal to it reaches the program, which ends as it says.
  auto trapped = under_init("trap 'echo got TERM; exit 7' TERM; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(trapped);
  ASSERT_TRUE(eventually([&] { return output() == "ready\n"; })) << output();
  EXPECT_EQ(proc_status(trapped->pid(), "Uid"), "\t0\t0\t0\t0");
  EXPECT_TRUE(proc_fds(trapped->pid()).empty());
  EXPECT_EQ(proc_status(trapped->pid(), "PPid"), "\t" + me);
  ASSERT_TRUE(trapped->kill(SIGTERM));
  auto trapped_end = end_of(*trapped);
  ASSERT_TRUE(trapped_end);
  EXPECT_EQ(trapped_end->code(), 7) << trapped_end->text();
  EXPECT_EQ(output(), "ready\ngot TERM\n");

  // A death by signal N is the init's exit code 128 + N.
  auto killed = under_init("kill -KILL $$");
  ASSERT_TRUE(killed);
  auto killed_end = end_of(*killed);
  ASSERT_TRUE(killed_end);
  EXPECT_EQ(killed_end->code(), 128 + SIGKILL) << killed_end->text();

  // An orphan of the namespace is reaped by the init, and what the program
  // leaves running ends with it.
  auto orphaning = under_init("(sh -c 'exit 0' &); sleep 100 & echo started; exec sleep 100");
  ASSERT_TRUE(orphaning);
  ASSERT_TRUE(eventually([&] { return output() == "started\n"; })) << output();
  const std::string init = std::to_string(orphaning->pid());
  const std::string ns = std::filesystem::read_symlink("/proc/" + init + "/ns/pid").string();
  // The members of that namespace: the init, the program and the sleep once
  // the orphan is gone (a zombie would still be listed).
  auto members = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::error_code gone;
      const auto link = std::filesystem::read_symlink(e.path() / "ns" / "pid", gone);
      if (!gone && link.string() == ns) out.insert(e.path().filename().string());
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return members().size() == 3; })) << members().size() << " processes in the namespace";
  ASSERT_TRUE(orphaning->kill(SIGTERM));
  auto orphaning_end = end_of(*orphaning);
  ASSERT_TRUE(orphaning_end);
  EXPECT_EQ(orphaning_end->code(), 128 + SIGTERM) << orphaning_end->text();
  EXPECT_TRUE(eventually([&] { return members().empty(); })) << members().size() << " processes outlived the init";

  // A program that cannot be started: its errno, through the init, which is
  // reaped.
  auto missing = Command((dir.path() / "missing").string()).own_pid_namespace().spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_TRUE(no_unreaped_children());
}

// A program whose writes must not outlive it, in a mount namespace of its
// own: every file system it was given is read-only and nosuid (a
// world-writable directory of the host included), and each place made
// private shows a part of its own of one fresh tmpfs, nosuid and nodev,
// that nobody outside sees and that goes with the program. The places share
// the file system's bound: what one holds leaves no room in the others,
// for bytes and for files alike. A place that is not there is passed over;
// a bound that is no bound is refused.
TEST(Spawner, ASealedProgramWritesOnlyIntoPrivatePlacesThatShareOneBoundAndGoWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of its own";
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string open = root.mkdir("open", 01777);
  const std::string given = root.mkdir("given", 01777);
  const std::string also = root.mkdir("also", 01777);
  test_support::TempDir dir("spawn-sealed");
  const auto out_path = dir.path() / "out";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // Each place's top mount: its device, its part of the file system, and
  // whether it is nosuid and nodev.
  const auto mount_of = [](const std::string& place) {
    return "echo \"mount " + place + " $(awk '$5 == \"" + place +
           "\" { m = $3 \" \" $4 \" \" ($6 ~ /nosuid/) ($6 ~ /nodev/) } END { print m }' /proc/self/mountinfo)\"\n";
  };
  const std::string script =
      "t() { if \"$@\" 2>/dev/null; then echo ok; else echo refused; fi; }\n"
      "echo \"open $(t touch " + open + "/x)\"\n"
      "echo \"given $(t sh -c 'cp /bin/true " + given + "/suid && chmod 4755 " + given + "/suid')\"\n"
      "echo \"tmp $(t touch /tmp/brelk-sealed-test)\"\n"
      "echo \"own parts $(ls /tmp) $(ls " + also + " | wc -l)\"\n" +
      mount_of(given) + mount_of("/tmp") + mount_of(also) +
      // 700 KB fit in the 1 MiB bound once, not twice.
      "echo \"bytes $(t sh -c 'head -c 700000 /dev/zero > " + given + "/a') "
      "$(head -c 700000 /dev/zero 2>&1 > " + also + "/b | grep -c 'No space left on device')\"\n"
      "rm -f " + given + "/a " + also + "/b\n"
      // As many files as the bound leaves, then none.
      "i=0; while true > /tmp/f$i 2>/dev/null; do i=$((i+1)); done\n"
      "echo \"files $i $(sh -c ': > " + also + "/one-more' 2>&1 | grep -c 'No space left on device')\"\n";
  Command c("/bin/sh");
  c.arg("-c").arg(script).stdout_fd(out).unshare(CLONE_NEWNS).seal_mounts();
  c.private_places({"/no/such/place", given, "/tmp", also}, {"1m", 64});
  c.no_new_privs().drop_groups().set_gid(65534).set_uid(65534);
  auto child = c.spawn();
  ::close(out);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  std::ifstream in(out_path);
  std::map<std::string, std::string> said;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ', line.starts_with("mount ") ? 6 : 0);
    said[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  EXPECT_EQ(said["open"], "refused");
  EXPECT_EQ(said["given"], "ok");
  EXPECT_EQ(said["tmp"], "ok");
  EXPECT_EQ(said["own"], "parts brelk-sealed-test 0") << "each place shows its own part only";
  // One device for the three, each its own part (named by its place's
  // index), nosuid and nodev.
  const std::string device = said["mount " + given].substr(0, said["mount " + given].find(' '));
  EXPECT_FALSE(device.empty());
  EXPECT_EQ(said["mount " + given], device + " /1 11");
  EXPECT_EQ(said["mount /tmp"], device + " /2 11");
  EXPECT_EQ(said["mount " + also], device + " /3 11");
  EXPECT_EQ(said["bytes"], "ok 1") << "the second write found no room";
  const std::string files = said["files"];
  ASSERT_FALSE(files.empty());
  EXPECT_LT(std::stoi(files), 64);
  EXPECT_GT(std::stoi(files), 48);
  EXPECT_TRUE(files.ends_with(" 1")) << files << ": the other place had no room for one more file";
  EXPECT_TRUE(std::filesystem::is_empty(open));
  EXPECT_TRUE(std::filesystem::is_empty(given)) << "the set-uid copy outlived the program";
  EXPECT_TRUE(std::filesystem::is_empty(also));
  EXPECT_FALSE(std::filesystem::exists("/tmp/brelk-sealed-test"));

  // A size that would carry other options, or no inodes: refused.
  for (const brelk::process::TmpfsBound& bad :
       {brelk::process::TmpfsBound{"1m,mode=4777", 64}, brelk::process::TmpfsBound{"", 64},
        brelk::process::TmpfsBound{"1m", 0}}) {
    SCOPED_TRACE(bad.size + " " + std::to_string(bad.inodes));
    Command refused("/bin/true");
    refused.unshare(CLONE_NEWNS).seal_mounts().private_places({"/tmp"}, bad);
    auto spawned = refused.spawn();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), EINVAL);
  }
}

}  // namespace command_test
