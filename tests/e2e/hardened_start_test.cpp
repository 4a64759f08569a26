// A per-agent daemon started as its own principal with hardening enforced,
// as the supervisor starts it: the shared infrastructure's namespace
// settings it is given decide whether it starts.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon.hpp"
#include "process.hpp"
#include "proc_view.hpp"

namespace hardened_start_test {

using namespace std::chrono_literals;

constexpr std::uint32_t kNobody = 65534;

TEST(HardenedStart, SharedInfraNamespaceSettingThatCannotBeReadRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the daemon as another uid: needs root";
  // What `readlink /proc/<pid>/ns/mnt` prints for the namespace the daemon
  // shares with this test: "mnt:[N]".
  const std::string own_mnt = test_support::proc_ns("self", "mnt");
  const std::string inode = own_mnt.substr(5, own_mnt.size() - 6);
  const std::string refused = "startup hardening failed: tqs-precompute: ";
  // Past the posture checks, the daemon stops at the next setting it lacks.
  const std::string passed =
      "peer-UID resolve failed: VESK_TQS_PEER_AUTHENTICATOR_UID is unset while hardening is enforced";
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::string line;
  } cases[] = {
      {"the link of its own namespace", own_mnt,
       refused + "mnt namespace inode " + inode +
           " equals the shared-infra namespace — refusing to start (namespace is not actually isolated)"},
      {"a cut link", "mnt:[" + inode,
       refused + "VESK_SHARED_INFRA_NS_MNT=\"mnt:[" + inode + "\" is not a namespace inode — refusing to start"},
      {"another namespace's link", "ipc:[" + inode + "]",
       refused + "VESK_SHARED_INFRA_NS_MNT=\"ipc:[" + inode + "]\" is not a namespace inode — refusing to start"},
      {"another namespace's number", " +1 ", passed},
      {"unset", std::nullopt, passed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ProcessOptions o;
    o.uid = kNobody;
    o.env = {{"VESK_AGENT_EXPECTED_UID", std::to_string(kNobody)},
             {"VESK_SHARED_INFRA_UIDS", "0"},
             {"VESK_AGENT_NS_ISOLATION", "mnt,ipc"}};
    o.unset = {"VESK_ALLOW_UNHARDENED_DEV", "VESK_PRODUCTION_MODE", "VESK_REQUIRED_ISOLATION_POSTURE",
               "VESK_SHARED_INFRA_NS_PID", "VESK_SHARED_INFRA_NS_MNT", "VESK_SHARED_INFRA_NS_IPC",
               "VESK_TQS_PEER_AUTHENTICATOR_UID", "VESK_LOG"};
    if (c.value) o.set("VESK_SHARED_INFRA_NS_MNT", *c.value);
    test_support::Daemon d(e2e::manager_bin(), {"tqs-precompute"}, o);
    ASSERT_EQ(d.wait_exit(30s), 1) << d.err();
    EXPECT_TRUE(d.wait_for_line(c.line, 1s)) << d.err();
    if (c.line == passed) {
      EXPECT_FALSE(d.wait_for_line("startup hardening failed", 0s)) << d.err();
    }
  }
}

}  // namespace hardened_start_test
