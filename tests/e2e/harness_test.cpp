// The daemon test harness itself: the real program in the background, its
// lines and status, a not-built role, signals, teardown and another uid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "daemon.hpp"
#include "process.hpp"
#include "socket_root.hpp"

namespace harness_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::ProcessOptions;
using test_support::SocketRoot;

constexpr std::uint32_t kNobody = 65534;

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  if (!(stat >> pid_text >> comm >> state)) return false;
  return state != "Z";
}

TEST(Harness, RunsAManagerCommandAndReportsItsLinesAndStatus) {
  SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir / "export.json") << R"({"version":1,"agent_classes":[{"class_name":"a","min_grade_level":2}],"users":[{"user_id":"u","grade_level":1}]})";
  Daemon bundle(e2e::manager_bin(),
                {"policy-bundle", "--input", dir / "export.json", "--out", dir / "out", "--unsigned"});
  EXPECT_TRUE(bundle.wait_for_line("*** UNSIGNED BUNDLE ***", 30s));
  EXPECT_EQ(bundle.wait_exit(30s), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "out/manifest.json"));
  EXPECT_FALSE(bundle.wait_for_line("no such line", 10ms));

  // A role picked by the program name that refuses its command line answers
  // with its error and usage lines and status 1.
  ProcessOptions as_role;
  as_role.argv0 = "vesk-eib";
  Daemon role(e2e::manager_bin(), {"run"}, as_role);
  EXPECT_EQ(role.wait_exit(30s), 1);
  EXPECT_TRUE(role.err().starts_with("Error: unexpected argument \"run\" found\n")) << role.err();
  EXPECT_EQ(role.out(), "");
  ASSERT_EQ(role.lines().size(), 3u);
  EXPECT_EQ(role.lines()[1], "");
  EXPECT_TRUE(role.lines()[2].starts_with("Usage: vesk-eib --auth-uuid")) << role.lines()[2];
}

TEST(Harness, PassesTheEnvironmentAndSignalsTheProcess) {
  ProcessOptions opts;
  opts.env = {{"HARNESS_WORD", "hello there"}};
  opts.unset = {"HOME"};
  Daemon shell("/bin/sh",
               {"-c",
                "trap 'echo got TERM; exit 3' TERM; echo \"word=$HARNESS_WORD home=${HOME:-unset}\"; "
                "while :; do sleep 0.02; done"},
               opts);
  ASSERT_TRUE(shell.wait_for_line("word=hello there home=unset", 10s));
  EXPECT_FALSE(shell.wait_exit(50ms).has_value());  // still running
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait_exit(10s), 3);
  EXPECT_TRUE(shell.wait_for_line("got TERM", 1s));

  Daemon killed("/bin/sleep", {"30"});
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait_exit(10s), 128 + SIGKILL);
}

TEST(Harness, TeardownKillsTheProcessAndWhatItStarted) {
  pid_t pid = -1;
  pid_t child = -1;
  {
    Daemon shell("/bin/sh", {"-c", "sleep 30 & echo child=$!; wait"});
    ASSERT_TRUE(shell.wait_for_line("child=", 10s));
    pid = shell.pid();
    child = std::stoi(shell.lines().front().substr(6));
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(alive(child));
  }
  EXPECT_FALSE(alive(pid));
  for (int i = 0; i < 200 && alive(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(child));
}

// A socket file an earlier process left, which nothing listens on, is not
// taken for the new process's own: on a loaded machine the new one may take
// more than a second to replace it.
TEST(Harness, AStaleSocketFileIsNotTakenForTheProcesssOwn) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string sock = root / "left.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays
  }
  Daemon later("/bin/sleep", {"30"});
  EXPECT_FALSE(later.wait_for_socket(sock, 2500ms));
}

TEST(Harness, WaitsForASocketFileOfAProcessOfAnotherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching uid needs root";
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root.mkdir("nobody", 0700);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const std::string sock = dir + "/peer.sock";

  ProcessOptions as_nobody;
  as_nobody.uid = kNobody;
  Daemon id("/usr/bin/id", {"-u"}, as_nobody);
  EXPECT_EQ(id.wait_exit(10s), 0);
  EXPECT_EQ(id.out(), std::to_string(kNobody) + "\n");

  Daemon listener("/usr/bin/socat", {"UNIX-LISTEN:" + sock, "EXEC:/bin/cat"}, as_nobody);
  ASSERT_TRUE(listener.wait_for_socket(sock, 10s));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  // A process that ends without making the socket is not waited for.
  Daemon quitter("/bin/true", {}, as_nobody);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quitter.wait_for_socket(dir + "/never.sock", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace harness_test
