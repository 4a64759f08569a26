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
      // No namespace has inode 0, nor one past 32 bits.
      {"zero", "0", refused + "VESK_SHARED_INFRA_NS_MNT=\"0\" is not a namespace inode — refusing to start"},
      {"zero as a link", "mnt:[0]",
       refused + "VESK_SHARED_INFRA_NS_MNT=\"mnt:[0]\" is not a namespace inode — refusing to start"},
      {"past 32 bits", "4294967296",
       refused + "VESK_SHARED_INFRA_NS_MNT=\"4294967296\" is not a namespace inode — refusing to start"},
      {"the largest inode", "4294967295", passed},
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

// With /proc hidden from the daemon (an empty file system mounted over it
// in a mount namespace of its own), a namespace setting it is given cannot
// be compared with its own namespace: the start is refused, naming the
// setting. Unset, the check is skipped as before.
TEST(HardenedStart, ASetNamespaceSettingWhoseOwnNamespaceCannotBeReadRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts over /proc in a mount namespace of its own and runs as another uid: needs root";
  const std::string own_ipc = test_support::proc_ns("self", "ipc");
  const std::string refused =
      "startup hardening failed: tqs-precompute: VESK_SHARED_INFRA_NS_IPC is set, but this daemon's own ipc "
      "namespace (/proc/self/ns/ipc) cannot be read: No such file or directory (os error 2) — refusing to start";
  const std::string passed =
      "peer-UID resolve failed: VESK_TQS_PEER_AUTHENTICATOR_UID is unset while hardening is enforced";
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "set" : "unset");
    test_support::ProcessOptions o;
    o.env = {{"VESK_AGENT_EXPECTED_UID", std::to_string(kNobody)},
             {"VESK_SHARED_INFRA_UIDS", "0"},
             {"VESK_AGENT_NS_ISOLATION", "mnt,ipc"}};
    o.unset = {"VESK_ALLOW_UNHARDENED_DEV", "VESK_PRODUCTION_MODE", "VESK_REQUIRED_ISOLATION_POSTURE",
               "VESK_SHARED_INFRA_NS_PID", "VESK_SHARED_INFRA_NS_MNT", "VESK_SHARED_INFRA_NS_IPC",
               "VESK_TQS_PEER_AUTHENTICATOR_UID", "VESK_LOG"};
    if (set) o.set("VESK_SHARED_INFRA_NS_IPC", own_ipc);
    // The daemon's IPC namespace stays this test's: only /proc is hidden.
    test_support::Daemon d("/usr/bin/unshare",
                           {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            "mount -t tmpfs none /proc && exec /usr/bin/setpriv --reuid=" + std::to_string(kNobody) +
                                " --regid=" + std::to_string(kNobody) + " --clear-groups \"$0\" tqs-precompute",
                            e2e::manager_bin()},
                           o);
    ASSERT_EQ(d.wait_exit(30s), 1) << d.err();
    EXPECT_TRUE(d.wait_for_line(set ? refused : passed, 1s)) << d.err();
  }
}

}  // namespace hardened_start_test
