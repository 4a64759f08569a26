/*
 * Covers the isolation posture checks a daemon runs at startup: its uid, the declared
 * shared-infrastructure uids, the namespaces asserted as isolated and their inodes. Tests describe
 * a process through environment variables and mostly pass the uid as an argument, so one test
 * process can play any role. With enforcement on, the first failed check comes back as an error
 * whose text is compared in full; without it, failures become warnings that a log capture collects
 * in order. The last tests run the whole startup sequence, in which the process becomes
 * non-dumpable before its posture is checked.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "common/log.hpp"
#include "fixtures.hpp"
#include "posture_internal.hpp"
#include "proc_hardening/harden.hpp"

namespace vph = vesk_proc_hardening;
using vph::HardenError;
using Kind = HardenError::Kind;
namespace lg = brelk::log;

namespace {

// Cleared before each Posture test, so that a value inherited from the calling shell cannot decide
// a check. A further posture variable used by these tests belongs in this list too.
const char* const kPostureVars[] = {
    "VESK_REQUIRED_ISOLATION_POSTURE", "VESK_AGENT_EXPECTED_UID", "VESK_SHARED_INFRA_UIDS",
    "VESK_AGENT_NS_ISOLATION",         "VESK_SHARED_INFRA_NS_PID", "VESK_SHARED_INFRA_NS_MNT",
    "VESK_SHARED_INFRA_NS_IPC",
};

// Starts from an environment in which no posture variable is set.
class Posture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kPostureVars) env.unset(v);
  }
  // A per-agent daemon set up as the supervisor would: every check passes.
  void well_placed_agent(std::uint32_t uid) {
    env.set("VESK_AGENT_EXPECTED_UID", std::to_string(uid));
    env.set("VESK_SHARED_INFRA_UIDS", "2000,2001");
    // A per-agent role passes with mnt and ipc alone; SharedInfraRole below shows that a
    // shared-infrastructure role must list pid as well.
    env.set("VESK_AGENT_NS_ISOLATION", "mnt,ipc");
    // Well-formed inode numbers that are not expected to be those of this process. The comparison
    // with the real namespaces therefore takes place and finds a difference.
    env.set("VESK_SHARED_INFRA_NS_PID", "1");
    env.set("VESK_SHARED_INFRA_NS_MNT", "2");
    env.set("VESK_SHARED_INFRA_NS_IPC", "3");
  }
  // GoogleTest builds a new fixture object for each test, so the changes made through this guard
  // are scoped to one test.
  test::EnvGuard env;
};

// The refusal of a VESK_SHARED_INFRA_NS_* value that is no inode;
// `shown` is the value quoted and escaped.
std::string ns_malformed(const std::string& var, const std::string& ns, const std::string& shown) {
  // The variable appears three times and the namespace four times, because the text also shows
  // both accepted spellings. For mnt these are VESK_SHARED_INFRA_NS_MNT=4026531840 and
  // VESK_SHARED_INFRA_NS_MNT=mnt:[4026531840].
  return "authenticator: " + var + "=" + shown +
         " is not a namespace inode — refusing to start (a value that cannot be read would silently "
         "skip the check that this daemon's " + ns +
         " namespace is not the shared infrastructure's; give the inode as a decimal number, e.g. " +
         var + "=4026531840, or as `readlink /proc/<pid>/ns/" + ns + "` prints it, e.g. " + var + "=" +
         ns + ":[4026531840], or unset it)";
}

// stat() follows the link, so this is the inode of the namespace itself, the number readlink
// prints between the brackets. If stat() fails, the expectation is recorded and 0 is returned,
// which is no valid namespace inode.
std::uint64_t own_mnt_inode() {
  struct stat st {};
  EXPECT_EQ(::stat("/proc/self/ns/mnt", &st), 0);
  return st.st_ino;
}

TEST(RequiredPosture, Values) {
  using P = vph::Posture;
  // Unset and blank values mean the standard posture, while an unknown word is an error. The error
  // text is the value after trimming and lowercasing: " Micro VM" becomes "micro vm", whose inner
  // blank keeps it from matching "micro-vm".
  const std::pair<std::optional<std::string>, std::expected<P, std::string>> cases[] = {
      {std::nullopt, P::Standard},
      {"", P::Standard},
      {"  ", P::Standard},
      {"Standard", P::Standard},
      {"distinct-uid-namespace", P::Standard},
      {" MicroVM ", P::Microvm},
      {"micro-vm", P::Microvm},
      {"vm", std::unexpected("vm")},
      {" Micro VM", std::unexpected("micro vm")},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    // The view points into the string held by `cases`, which outlives the call.
    auto got = vph::parse_required_posture(value ? std::optional<std::string_view>(*value)
                                                 : std::nullopt);
    // Reduces the library's error to its message, so that results and errors can be compared with
    // the table in one step.
    const std::expected<P, std::string> seen =
        got ? std::expected<P, std::string>(*got) : std::expected<P, std::string>(std::unexpect, got.error().message());
    EXPECT_EQ(seen, want);
  }
}

TEST_F(Posture, WellPlacedAgentPassesEnforcedWithOnlyTheInfoEvent) {
  well_placed_agent(1000);
  lg::Capture cap;
  // The uid is passed in, so the outcome does not depend on which user runs the tests.
  auto r = vph::detail::enforce_isolation_posture_as("authenticator", true, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto events = cap.events();
  // A single event means that no check fell back to a warning; the one left is the announcement
  // made before the checks.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, lg::Level::Info);
  EXPECT_EQ(events[0].message, "enforcing required isolation posture");
  EXPECT_EQ(events[0].get("role"), "authenticator");
  EXPECT_EQ(events[0].get("posture"), "standard");
  EXPECT_EQ(events[0].get("enforce"), "true");
}

TEST_F(Posture, PerAgentRefusalsWhenEnforced) {
  struct Case {
    const char* name;
    // Each case departs from a passing setup in one respect, so the message identifies the check
    // that refused.
    std::vector<std::pair<const char*, std::string>> set;  // applied over a well-placed agent
    std::vector<const char*> unset;
    std::uint32_t uid;
    std::string message;
  };
  // Values are trimmed and may carry a plus sign, so " +1001 " is read as 1001 and printed that
  // way. The root case keeps the expected uid equal to the actual one, 0, because a mismatch would
  // refuse first. "1000 1001" is a single piece, as only commas separate uids, and it is refused
  // whole instead of being read as 1000. The leak cases use this process's real mnt inode, once as
  // a plain number and once as a link.
  const Case cases[] = {
      {"mismatch", {{"VESK_AGENT_EXPECTED_UID", " +1001 "}}, {}, 1000,
       "authenticator: running as UID 1000 but VESK_AGENT_EXPECTED_UID=1001 — refusing to start "
       "(process is not its assigned per-agent principal)"},
      {"expected uid unparsable", {{"VESK_AGENT_EXPECTED_UID", "12x"}}, {}, 1000,
       "authenticator: VESK_AGENT_EXPECTED_UID is unset/invalid and VESK_PRODUCTION_MODE is set — "
       "refusing to start (the per-agent principal UID is unverifiable)"},
      {"root", {{"VESK_AGENT_EXPECTED_UID", "0"}}, {}, 0,
       "authenticator: running as root (UID 0) — refusing to start (root is not a per-agent "
       "principal)"},
      {"infra unset", {}, {"VESK_SHARED_INFRA_UIDS"}, 1000,
       "authenticator: VESK_SHARED_INFRA_UIDS is unset while hardening is enforced — refusing to "
       "start (infra-distinctness of the per-agent principal cannot be verified; set it to the "
       "supervisor/orchestrator/infra UIDs, or set VESK_ALLOW_UNHARDENED_DEV=1 for dev)"},
      {"collides", {{"VESK_SHARED_INFRA_UIDS", "999,1000"}}, {}, 1000,
       "authenticator: per-agent principal UID 1000 is a shared-infra UID — refusing to start (the "
       "agent principal must be distinct from supervisor/orchestrator/infra)"},
      {"blank-separated infra list", {{"VESK_SHARED_INFRA_UIDS", "1000 1001"}}, {}, 1000,
       "authenticator: VESK_SHARED_INFRA_UIDS holds \"1000 1001\", which is not a decimal UID — "
       "refusing to start (an unreadable piece would silently drop out of the infra-distinctness "
       "check; list the UIDs as decimal numbers separated by commas, e.g. "
       "VESK_SHARED_INFRA_UIDS=1000,1001)"},
      {"mnt not isolated", {{"VESK_AGENT_NS_ISOLATION", "ipc"}}, {}, 1000,
       "authenticator: VESK_AGENT_NS_ISOLATION is missing required namespace(s) [mnt] while "
       "hardening is enforced — refusing to start (PID/mount/IPC must be isolated)"},
      {"nothing isolated", {}, {"VESK_AGENT_NS_ISOLATION"}, 1000,
       "authenticator: VESK_AGENT_NS_ISOLATION is missing required namespace(s) [mnt,ipc] while "
       "hardening is enforced — refusing to start (PID/mount/IPC must be isolated)"},
      {"mnt leak", {{"VESK_SHARED_INFRA_NS_MNT", " +" + std::to_string(own_mnt_inode()) + " "}}, {},
       1000,
       "authenticator: mnt namespace inode " + std::to_string(own_mnt_inode()) +
           " equals the shared-infra namespace — refusing to start (namespace is not actually "
           "isolated)"},
      {"mnt leak as readlink prints it",
       {{"VESK_SHARED_INFRA_NS_MNT", "mnt:[" + std::to_string(own_mnt_inode()) + "]"}}, {}, 1000,
       "authenticator: mnt namespace inode " + std::to_string(own_mnt_inode()) +
           " equals the shared-infra namespace — refusing to start (namespace is not actually "
           "isolated)"},
      {"mnt value unreadable", {{"VESK_SHARED_INFRA_NS_MNT", "mnt:[4026531840"}}, {}, 1000,
       ns_malformed("VESK_SHARED_INFRA_NS_MNT", "mnt", "\"mnt:[4026531840\"")},
      {"mnt value names the ipc namespace",
       {{"VESK_SHARED_INFRA_NS_MNT", "ipc:[" + std::to_string(own_mnt_inode()) + "]"}}, {}, 1000,
       ns_malformed("VESK_SHARED_INFRA_NS_MNT", "mnt",
                    "\"ipc:[" + std::to_string(own_mnt_inode()) + "]\"")},
      {"pid value blank", {{"VESK_SHARED_INFRA_NS_PID", " "}}, {}, 1000,
       ns_malformed("VESK_SHARED_INFRA_NS_PID", "pid", "\" \"")},
      {"ipc value not UTF-8", {{"VESK_SHARED_INFRA_NS_IPC", "4026531839\xff"}}, {}, 1000,
       ns_malformed("VESK_SHARED_INFRA_NS_IPC", "ipc", "\"4026531839\\xff\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard local;
    // Restores the passing setup for each case before its own changes go on top. The order
    // matters, as the later write wins.
    well_placed_agent(c.uid);
    for (const auto& [k, v] : c.set) local.set(k, v);
    for (const char* k : c.unset) local.unset(k);
    // Goes straight to the standard checks, without the posture variable and the info event of
    // enforce_isolation_posture_as().
    auto r = vph::detail::verify_standard_posture_as("authenticator", true, c.uid);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(Posture, DevModeWarnsForEveryFailedCheckAndGoesOn) {
  // Fails two checks with one list. The piece "x" is unreadable, yet "0" is still taken from it
  // and collides with uid 0, so an unreadable piece does not end the collision check in dev mode.
  env.set("VESK_SHARED_INFRA_UIDS", "0, x");
  // Leaves out mnt and ipc, the two that a per-agent role needs. The inode variables stay unset
  // and add no warning of their own.
  env.set("VESK_AGENT_NS_ISOLATION", "pid");
  lg::Capture cap;
  auto r = vph::detail::verify_standard_posture_as("tqs-jit", false, 0);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> messages;
  for (const auto& e : cap.events()) {
    EXPECT_EQ(e.level, lg::Level::Warn);
    EXPECT_EQ(e.get("role"), "tqs-jit");
    messages.push_back(e.message);
  }
  const std::string tail = " (dev mode; would REFUSE with hardening enforced)";
  // Comparing the whole list fixes the order of the checks as well as their number: expected uid,
  // root, unreadable list piece, collision, namespaces.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "VESK_AGENT_EXPECTED_UID unset — per-agent principal binding NOT verified" + tail,
                "running as root (UID 0) — not a valid per-agent principal" + tail,
                "VESK_SHARED_INFRA_UIDS holds \"x\", which is not a decimal UID — "
                "infra-distinctness NOT fully verified" + tail,
                "per-agent principal UID collides with a shared-infra UID" + tail,
                "required namespaces not asserted isolated" + tail,
            }));
}

TEST(SharedInfraNsValue, TheNumberOrTheLinkOfItsOwnNamespace) {
  // A bare number may have blanks around it and a plus sign; in the link form blanks are accepted
  // only outside, and the digits must stand alone between the brackets. 18446744073709551615 fits
  // 64 bits but is over the 32-bit limit, and 18446744073709551616 is one more than 64 bits can
  // hold, so it must be refused and not wrap round to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"4026531840", 4026531840u},
      {" +4026531840\n", 4026531840u},
      {"mnt:[4026531840]", 4026531840u},
      {"\tmnt:[4026531840] ", 4026531840u},
      // Namespaces are numbered in 32 bits, from 1: no other number is one.
      {"1", 1u},
      {"mnt:[4294967295]", 4294967295u},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"mnt:[0]", std::nullopt},
      {"4294967296", std::nullopt},
      {"mnt:[18446744073709551615]", std::nullopt},
      {"ipc:[4026531840]", std::nullopt},
      {"MNT:[4026531840]", std::nullopt},
      {"mnt:[+4026531840]", std::nullopt},
      {"mnt:[ 4026531840]", std::nullopt},
      {"mnt:[]", std::nullopt},
      {"mnt:4026531840", std::nullopt},
      {"[4026531840]", std::nullopt},
      {"mnt:[4026531840]]", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x4026531840", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The first argument names the one prefix that is accepted, in lower case: under "mnt" both
    // "ipc:[4026531840]" and "MNT:[4026531840]" are refused.
    EXPECT_EQ(vph::detail::parse_ns_inode("mnt", text), want);
  }
}

// Without enforcement an unreadable value is warned of, naming the
// variable, and the next namespace is still compared.
TEST_F(Posture, DevModeWarnsOfAnUnreadableNamespaceValueAndGoesOn) {
  well_placed_agent(1000);
  // The blank after the colon makes this neither a number nor a link.
  env.set("VESK_SHARED_INFRA_NS_MNT", "mnt: 4026531840");
  struct stat ipc {};
  ASSERT_EQ(::stat("/proc/self/ns/ipc", &ipc), 0);
  // Uses this process's own ipc inode, so the check after the unreadable mnt value has a real
  // match to report. Had the loop stopped at mnt, the second warning would be absent.
  env.set("VESK_SHARED_INFRA_NS_IPC", std::to_string(ipc.st_ino));
  lg::Capture cap;
  ASSERT_TRUE(vph::detail::verify_standard_posture_as("tqs-jit", false, 1000).has_value());
  std::vector<std::string> warnings;
  for (const auto& e : cap.events())
    if (e.level == lg::Level::Warn) warnings.push_back(e.message);
  const std::string tail = " (dev mode; would REFUSE with hardening enforced)";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "VESK_SHARED_INFRA_NS_MNT holds \"mnt: 4026531840\", which is not a namespace "
                          "inode — namespace distinctness NOT verified" + tail,
                          "namespace shares the shared-infra inode" + tail,
                      }));
}

TEST_F(Posture, UnknownPostureRefusesInBothModes) {
  // A value that is not UTF-8 is unknown too, never the unset default (which
  // would relax a "microvm" to the standard posture).
  for (auto [value, shown] : {std::pair{"vm", "\"vm\""}, std::pair{"MicroVM\xff", "\"microvm\\xff\""}}) {
    env.set("VESK_REQUIRED_ISOLATION_POSTURE", value);
    // Dev mode does not soften this refusal: with an unknown posture there is no telling which
    // checks should have been relaxed.
    for (bool enforced : {true, false}) {
      // The posture value is settled before the uid checks, so the real uid behind this public
      // entry point makes no difference here.
      auto r = vph::enforce_isolation_posture("eib", enforced);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::UnknownPosture);
      // The message shows the lowercased value with the invalid byte escaped, so the input
      // "MicroVM" plus byte 0xff appears as "microvm\xff".
      EXPECT_EQ(r.error().message(), std::string("eib: VESK_REQUIRED_ISOLATION_POSTURE=") + shown +
                                         " is not recognized (accepted: standard | microvm) — refusing to guess");
    }
  }
}

TEST_F(Posture, MicrovmRefusesEnforcedAndOnlyWarnsOtherwise) {
  env.set("VESK_REQUIRED_ISOLATION_POSTURE", " MicroVM ");
  // The blanks and capitals in the variable are gone from the message, which prints the canonical
  // name of the posture.
  auto r = vph::enforce_isolation_posture("assembler", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "assembler: required isolation posture \"microvm\" verification is not implemented "
            "(microVM attestation is a deferred tier) — refusing to start");

  // Dev mode: even root and an unset everything only warn, for the shared
  // infrastructure role too.
  for (const char* role : {"assembler", "unseal-orch"}) {
    lg::Capture cap;
    ASSERT_TRUE(vph::detail::enforce_isolation_posture_as(role, false, 0).has_value());
    auto events = cap.events();
    // Only the first three events are examined, and further warnings of the standard checks may
    // follow. ASSERT stops the test before the indexing below could run past the end.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].get("posture"), "microvm");
    EXPECT_EQ(events[1].message,
              "required posture 'microvm' has no verifier yet — dev mode falls back to checking "
              "the standard baseline (would REFUSE with hardening enforced)");
    // The fallback runs the per-agent checks for both roles: even unseal-orch is warned about
    // VESK_AGENT_EXPECTED_UID, which its own checks under the standard posture do not ask for.
    EXPECT_EQ(events[2].message,
              "VESK_AGENT_EXPECTED_UID unset — per-agent principal binding NOT verified (dev mode; "
              "would REFUSE with hardening enforced)");
  }
}

TEST_F(Posture, SharedInfraRole) {
  // Lists all three namespaces, because this role needs pid too: the case with "mnt,ipc" below is
  // refused for the missing [pid].
  env.set("VESK_AGENT_NS_ISOLATION", "pid,mnt,ipc");
  struct Case {
    std::optional<std::string> infra_uids;
    std::optional<std::string> ns;
    std::uint32_t uid;
    std::optional<std::string> message;  // nullopt: passes
  };
  // The uid list works the other way round for this role: uid 2001 passes because it is in
  // "2000,2001", whereas a per-agent uid in the list is refused. Declaring uid 0 does not help,
  // since root is refused in any case. An unset list and a set one without any uid get different
  // messages, and "2001;2000" is unreadable because only commas separate uids. The runs of blanks
  // inside the messages are part of the compared text.
  const Case cases[] = {
      {"2000,2001", std::nullopt, 2001, std::nullopt},
      {"2000", std::nullopt, 2001,
       "unseal-orch: this is a shared-infra role running as UID 2001, which is NOT in          "
       "VESK_SHARED_INFRA_UIDS (2000) — refusing to start (a shared-infra process must          "
       "run as a DECLARED infra UID, so that every per-agent principal's infra-distinctness     "
       "     check is checking against something real)"},
      {"", std::nullopt, 2001,
       "unseal-orch: this is a shared-infra role running as UID 2001, which is NOT in          "
       "VESK_SHARED_INFRA_UIDS (none parseable) — refusing to start (a shared-infra process must "
       "         run as a DECLARED infra UID, so that every per-agent principal's "
       "infra-distinctness          check is checking against something real)"},
      {std::nullopt, std::nullopt, 2001,
       "unseal-orch: VESK_SHARED_INFRA_UIDS is unset while hardening is enforced — refusing to "
       "start (infra-distinctness of the per-agent principal cannot be verified; set it to the "
       "supervisor/orchestrator/infra UIDs, or set VESK_ALLOW_UNHARDENED_DEV=1 for dev)"},
      {"2001;2000", std::nullopt, 2001,
       "unseal-orch: VESK_SHARED_INFRA_UIDS holds \"2001;2000\", which is not a decimal UID — "
       "refusing to start (an unreadable piece would silently drop out of the infra-distinctness "
       "check; list the UIDs as decimal numbers separated by commas, e.g. "
       "VESK_SHARED_INFRA_UIDS=1000,1001)"},
      {"2001", "mnt,ipc", 2001,
       "unseal-orch: VESK_AGENT_NS_ISOLATION is missing required namespace(s) [pid] while "
       "hardening is enforced — refusing to start (PID/mount/IPC must be isolated)"},
      {"0", std::nullopt, 0,
       "unseal-orch: running as root (UID 0) — refusing to start (root is not a per-agent "
       "principal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.infra_uids.value_or("<unset>"));
    test::EnvGuard local;
    c.infra_uids ? local.set("VESK_SHARED_INFRA_UIDS", *c.infra_uids)
                 : local.unset("VESK_SHARED_INFRA_UIDS");
    // Without a value of its own, a case keeps the full namespace list set at the top of the test.
    if (c.ns) local.set("VESK_AGENT_NS_ISOLATION", *c.ns);
    auto r = vph::detail::enforce_isolation_posture_as("unseal-orch", true, c.uid);
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.message);
    }
  }
}

TEST_F(Posture, SharedInfraDevModeWarnsForUnsetAndMembership) {
  lg::Capture cap;
  // No posture variable is set here. The unset uid list gives two warnings, one for being unset
  // and one because uid 2001 is then not a declared member. Being no root, uid 2001 adds no root
  // warning.
  ASSERT_TRUE(vph::detail::enforce_isolation_posture_as("unseal-orch", false, 2001).has_value());
  std::vector<std::string> warnings;
  for (const auto& e : cap.events())
    if (e.level == lg::Level::Warn) warnings.push_back(e.message);
  const std::string tail = " (dev mode; would REFUSE with hardening enforced)";
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "VESK_SHARED_INFRA_UIDS unset — shared-infra membership NOT verified" + tail,
                "shared-infra UID is not in the declared shared-infra set" + tail,
                "required namespaces not asserted isolated" + tail,
            }));
}

TEST_F(Posture, RealUidPathRefusesRootWhenEnforced) {
  // The test runs as root in CI; as another uid the expected uid differs.
  well_placed_agent(::geteuid());
  auto r = vph::verify_standard_posture("tqs-precompute", true);
  if (::geteuid() == 0) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::RunningAsRoot);
  } else {
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

TEST(NamespaceInode, IsTheTargetNotTheLink) {
  struct stat target {};
  struct stat link {};
  ASSERT_EQ(::stat("/proc/self/ns/ipc", &target), 0);
  ASSERT_EQ(::lstat("/proc/self/ns/ipc", &link), 0);
  // Inodes are compared with the number of the shared infrastructure's namespace, so ns_inode()
  // has to follow the link as stat() does. The inode of the link itself, which lstat() returns,
  // would never match, and a shared namespace would go unnoticed.
  EXPECT_EQ(vph::linux::ns_inode("ipc"), target.st_ino);
  EXPECT_NE(vph::linux::ns_inode("ipc"), link.st_ino);
  // An unknown namespace yields no value instead of 0, so the caller can tell a failed lookup from
  // an inode.
  EXPECT_EQ(vph::linux::ns_inode("nonexistent"), std::nullopt);
}

TEST(HardenStartup, MakesTheProcessNonDumpableThenChecksPosture) {
  test::EnvGuard env;
  // An unknown posture is refused even without enforcement, so the error at the end proves that
  // the second startup step was reached.
  env.set("VESK_REQUIRED_ISOLATION_POSTURE", "bogus");
  lg::Capture cap;
  auto r = vph::harden_startup("tqs-jit", false);
  // The flag is read and then set back before the first assertion, because a failing ASSERT leaves
  // the test at once and would keep the whole test process non-dumpable.
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // later tests in this process may fork
  EXPECT_EQ(dumpable, 0);
  auto applied = cap.find("PR_SET_DUMPABLE=0 applied (anti-ptrace)");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].level, lg::Level::Info);
  EXPECT_EQ(applied[0].get("role"), "tqs-jit");
  // The posture step ran after it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::UnknownPosture);
}

TEST_F(Posture, WellPlacedAgentProcessHardensWithTwoInfoEventsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "switches uids and owners: needs root";
  // A real process of the agent's uid: non-dumpable first, and still able to
  // read its own namespace inodes afterwards.
  well_placed_agent(1000);
  // The work runs as uid 1000 and its result comes back as a number: 0 for success, 1 to 7 for the
  // step that failed.
  const int status = test::as_uid(1000, [] {
    lg::Capture cap;
    if (!vph::harden_startup("authenticator", true)) return 1;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    auto events = cap.events();
    // One event reports the dumpable flag and one announces the posture; a third would mean that
    // some check had warned.
    if (events.size() != 2) return 3;
    if (events[0].message != "PR_SET_DUMPABLE=0 applied (anti-ptrace)") return 4;
    if (events[1].message != "enforcing required isolation posture") return 5;
    for (const auto& e : events)
      if (e.level != lg::Level::Info) return 6;
    // A non-dumpable process can lose access to its own /proc entries, so the inode is read again
    // after hardening to show that the namespace checks can still work.
    return vph::linux::ns_inode("mnt") ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

TEST(HardenError, DebugRenderingNamesTheFields) {
  EXPECT_EQ(HardenError::uid_mismatch("eib", 1000, 1001).debug(),
            "UidMismatch { role: \"eib\", actual: 1000, expected: 1001 }");
  // The value is shown as it was given, with its leading blank kept and the newline escaped, so
  // the message stays on one line.
  EXPECT_EQ(HardenError::peer_uid_malformed("VESK_X", " 1\n").message(),
            "VESK_X=\" 1\\n\" is not a valid UID — refusing to guess the SO_PEERCRED peer");
  EXPECT_EQ(HardenError::shared_infra_ns_malformed("eib", "VESK_SHARED_INFRA_NS_MNT", "mnt", "x").debug(),
            "SharedInfraNsMalformed { role: \"eib\", env_var: \"VESK_SHARED_INFRA_NS_MNT\", ns: \"mnt\", "
            "value: \"x\" }");
  // The detail text is appended unchanged after the role, so a caller can say which step failed
  // and what was read back.
  EXPECT_EQ(HardenError::dumpable_failed("eib", "PR_GET_DUMPABLE read back 1 after set (expected 0)")
                .message(),
            "anti-dump hardening failed for eib: PR_GET_DUMPABLE read back 1 after set (expected 0)");
}

}  // namespace
