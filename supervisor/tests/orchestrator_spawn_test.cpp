// The orchestrator's command through a real stub program: the pre-bound
// unseal listeners arrive at their own numbers and nothing else does, the
// list variables name them, and the secrets the orchestrator never reads
// stay behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/file_read.hpp"
#include "env_guard.hpp"
#include "eventually.hpp"
#include "proc_view.hpp"
#include "socket_root.hpp"
#include "supervisor/graph.hpp"
#include "unseal_orch/paths.hpp"

namespace orchestrator_spawn_test {

namespace fs = std::filesystem;
namespace g = vesk_supervisor::graph;

// The inode /proc/net/unix lists for a socket bound at `path`.
std::string unix_inode_of(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.ends_with(" " + path)) continue;
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 7; ++i) fields >> f;
    return f;
  }
  return "?";
}

TEST(OrchestratorSpawn, PreBoundListenersAreInheritedAtTheirNumbersAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "unseal listeners are pre-bound only as root";
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  const fs::path dir = root.path();
  const fs::path socket_dir = dir / "orch";
  const fs::path out = dir / "seen";
  fs::create_directories(out);
  std::ofstream(dir / "stub") << "#!/bin/sh\nenv > \"" << (out / "env").string() << "\"\necho $$ > \""
                              << (out / "pid").string() << "\"\nexec sleep 1000\n";
  ::chmod((dir / "stub").c_str(), 0755);

  auto uuid = brelk::Uuid::parse("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(uuid);
  auto listeners = g::bind_unseal_listeners(socket_dir, {{*uuid, 60005}});
  ASSERT_TRUE(listeners) << listeners.error().text();
  ASSERT_EQ(listeners->size(), 1u);
  const int fd = listeners->at(0).listener.fd();
  const std::string sock = vesk_unseal_orch::paths::unseal_socket_path(socket_dir.string(), "00112233445566778899aabbccddeeff");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 60005u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((socket_dir / "unseal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u) << "the orchestrator must reach its sockets";

  test_support::EnvGuard env;
  env.set("VESK_TQS_SECRET", "tqs-secret");
  env.set("VESK_EGRESS_SINK_TOKEN", "sink-token");
  env.unset("VESK_REQUIRED_ISOLATION_POSTURE");
  vesk_supervisor::config::OrchestratorConfig orch;
  orch.socket_dir = socket_dir;
  orch.idp_endpoint = "https://idp.example";
  orch.zeroize_timer_secs = 30;
  orch.orch_bin = dir / "stub";
  auto child = g::spawn_orchestrator(orch, "emp", "org", "00112233445566778899aabbccddeeff",
                                     "00112233445566778899aabbccddeeff:60005", std::nullopt, *listeners);
  ASSERT_TRUE(child) << child.error().text();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(out / "pid") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The stub has written its pid but may not have exec'd sleep yet (the
  // shell's own descriptors are still open): wait until the child holds just
  // what it inherits. A leaked descriptor never goes away, so a leak still
  // ends in the check below failing.
  std::map<int, std::string> fds;
  std::vector<int> numbers;
  const std::vector<int> inherited{0, 1, 2, fd};
  test_support::eventually([&] {
    fds = test_support::proc_fds(child->pid());
    numbers.clear();
    for (const auto& [n, target] : fds) numbers.push_back(n);
    return numbers == inherited;
  }, std::chrono::seconds(10));
  EXPECT_EQ(numbers, inherited);
  EXPECT_EQ(fds[fd], "socket:[" + unix_inode_of(sock) + "]");
  const std::string seen = brelk::read_whole_file(out / "env", UINT64_MAX).value_or("");
  for (const std::string& line :
       {"VESK_ORCH_UNSEAL_LISTENER_FDS=00112233445566778899aabbccddeeff:" + std::to_string(fd),
        std::string("VESK_ORCH_AUTH_UUID_PEER_UIDS=00112233445566778899aabbccddeeff:60005"),
        std::string("VESK_ORCH_SOCKET_DIR=") + socket_dir.string(), std::string("VESK_ORCH_ZEROIZE_TIMER=30"),
        std::string("BRELK_IDP_ENDPOINT=https://idp.example"), std::string("VESK_SHARED_INFRA_UIDS=0"),
        std::string("VESK_REQUIRED_ISOLATION_POSTURE=standard")})
    EXPECT_NE(seen.find(line + "\n"), std::string::npos) << line << "\n" << seen;
  for (const char* secret : {"tqs-secret", "sink-token"}) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  g::kill_and_reap(*child);

  // A program that cannot be started names what was tried and how to pin it.
  orch.orch_bin = dir / "absent";
  auto failed = g::spawn_orchestrator(orch, "emp", "org", "", "", std::nullopt, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Failed to spawn orchestrator: No such file or directory (os error 2) (resolved exec target: " +
                (dir / "absent").string() +
                "). Resolution tried, in order: [orchestrator] orch_bin, then a sibling of the supervisor binary, then "
                "$PATH. Pin it with `orch_bin = \"/abs/path/to/vesk-unseal-orch\"` under [orchestrator].");
  EXPECT_TRUE(failed.error().causes().empty());

  // A posture it does not know is refused as the agents' launch refuses it:
  // the setting named, the value quoted and escaped.
  env.set("VESK_REQUIRED_ISOLATION_POSTURE", "micro\xffvm");
  orch.orch_bin = dir / "stub";
  auto refused = g::spawn_orchestrator(orch, "emp", "org", "", "", std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find("Configuration validation failed: VESK_REQUIRED_ISOLATION_POSTURE=\"micro\\xffvm\" is not recognized"),
            0u)
      << refused.error().text();
}

}  // namespace orchestrator_spawn_test
