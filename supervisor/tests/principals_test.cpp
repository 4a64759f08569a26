/*
 * Runs resolve_sandbox against a uid band kept in a temporary directory and checks the uids,
 * confinement flags and owned uids it gives an agent's cred, llm and assembler roles. The fixture
 * supplies the band, directory and context; a test changes the agent config, the context or the
 * environment, resolves, and then reads both the result and the band's state file. A successful
 * result keeps its uids held in that file, so overwriting it with an error is how a test gives
 * them back. Two tests need root and skip otherwise.
 */
#include "supervisor/principals.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/log.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace principals_test {

namespace ub = vesk_supervisor::uid_band;

using namespace vesk_supervisor::graph;
using vesk_supervisor::config::AgentConfig;
using vesk_supervisor::uid_band::UidBand;

class Principals : public ::testing::Test {
 protected:
  // Clears the variables that switch resolution between modes, so a value inherited from the shell
  // cannot change what a test expects. DevelopmentOptOuts sets them again one by one.
  void SetUp() override {
    for (const char* v : {"VESK_PRODUCTION_MODE", "VESK_DEV_ALLOW_SHARED_UID", "VESK_DEV_ALLOW_NO_SANDBOX",
                          "VESK_REQUIRED_ISOLATION_POSTURE"})
      env_.unset(v);
    agent_.agent_id = "a1";
  }
  // A band file that does not exist reads as an empty string, so a search for absent text passes
  // then as well.
  std::string band_text() const {
    std::ifstream in(band_.path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Built afresh on each call, so a uid stored in orchestrator_uid_ earlier in a test reaches the
  // next resolve_sandbox.
  ResolveContext ctx() const { return ResolveContext{band_, dir_.path(), orchestrator_uid_, std::nullopt, groups_}; }

  test_support::EnvGuard env_;
  test_support::TempDir dir_{"principals"};
  // Must stay declared after dir_: members are initialised in declaration order, and the band
  // needs the directory's path.
  UidBand band_ = UidBand::in_ipc_dir(dir_.path());
  AgentConfig agent_;
  std::vector<GroupPrincipals> groups_;
  std::optional<std::uint32_t> orchestrator_uid_;
};

// The band's uids: which ones depends on what else runs on this machine
// (the band passes over uids other hosts' principals hold), so the test
// takes them as given and checks they are four distinct band uids.
TEST_F(Principals, BandUidsConfinedUnderTheSandbox) {
  // The orchestrator takes its uid from the same band first, so the three role uids must come out
  // different from it.
  orchestrator_uid_ = band_.allocate().value_or(0);
  auto set = resolve_sandbox(ctx(), agent_);
  ASSERT_TRUE(set) << set.error().text();
  // The order matters below: given[0] is the orchestrator, and given[1] to given[3] are the uids
  // owned by the group, in the order cred, llm, assembler.
  const std::uint32_t given[] = {*orchestrator_uid_, set->cred->uid, set->llm->uid, set->assembler->uid};
  ub::State table;
  for (const auto uid : given) {
    EXPECT_TRUE(ub::in_band(uid)) << uid;
    // A repeated uid would land on the same key and leave fewer than four slots. The finished
    // table is also the exact content expected in the band file, so a fifth slot there would fail
    // the comparison too.
    table[uid] = ub::Slot{ub::Slot::Kind::InUse, 0};
  }
  EXPECT_EQ(table.size(), 4u) << "four distinct uids";
  for (const auto* s : {&*set->cred, &*set->llm, &*set->assembler}) {
    EXPECT_TRUE(s->confine);
    EXPECT_TRUE(s->sandbox_enforced);
    EXPECT_FALSE(s->microvm);
    EXPECT_EQ(s->egress_broker_socket, dir_.path() / "a1" / "egress-broker.sock");
    // The supervisor's own uid comes first and the orchestrator's second.
    EXPECT_EQ(s->shared_infra_uids, (std::vector<std::uint32_t>{::geteuid(), given[0]}));
  }
  // A root supervisor ends whatever runs under the three at the stop: the
  // band gave them to this group alone.
  EXPECT_EQ(set->owned_uids, ::geteuid() == 0 ? std::vector<std::uint32_t>(given + 1, given + 4)
                                              : std::vector<std::uint32_t>{});
  EXPECT_EQ(band_text(), ub::write_state(table));
  set = std::unexpected(SupervisorError::io(0));  // drops the leases
  // Only the InUse state must be gone. The uid may still be listed in another state, so the test
  // does not ask for an empty file.
  EXPECT_EQ(band_text().find(fmt::format(R"("{}":"InUse")", given[1])), std::string::npos);
}

TEST_F(Principals, ConfiguredUidsAreReservedAndKeyHoldersStillConfined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a supervisor uid other than the nobody account";
  agent_.cred_uid = 65534;  // nobody: an account that exists
  auto set = resolve_sandbox(ctx(), agent_);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->cred->uid, 65534u);
  EXPECT_TRUE(set->cred->confine);
  // A configured uid is recorded in the same band file as the allocated ones, but as Reserved
  // instead of InUse.
  EXPECT_NE(band_text().find(R"("65534":"Reserved")"), std::string::npos);
  // A configured uid is an account the deployment keeps: its processes are
  // not the group's alone, and the stop leaves them.
  EXPECT_EQ(set->owned_uids, (std::vector<std::uint32_t>{set->llm->uid, set->assembler->uid}));
  // A configured llm_uid keeps the agent outside the confinement.
  AgentConfig light = agent_;
  light.agent_id = "a2";
  // The copy still carries a1's cred_uid of 65534. Clearing it leaves llm_uid as the only
  // configured uid, the one the refusal names.
  light.cred_uid.reset();
  light.llm_uid = 65534;
  // The first result is still alive and holds 65534, so a second agent asking for it is refused
  // although its role differs.
  auto held = resolve_sandbox(ctx(), light);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().text().starts_with("Configuration validation failed: agent a2: llm_uid 65534: uid 65534 is "
                                              "already held"))
      << held.error().text();
  // Dropping the first result ends its reservation, and the same config then resolves.
  set = std::unexpected(SupervisorError::io(0));
  auto light_set = resolve_sandbox(ctx(), light);
  ASSERT_TRUE(light_set) << light_set.error().text();
  // The two flags are independent: the configured llm loses confine but keeps sandbox_enforced,
  // and the cred role, whose uid comes from the band, stays confined.
  EXPECT_FALSE(light_set->llm->confine);
  EXPECT_TRUE(light_set->llm->sandbox_enforced);
  EXPECT_TRUE(light_set->cred->confine);
  EXPECT_EQ(light_set->owned_uids, (std::vector<std::uint32_t>{light_set->cred->uid, light_set->assembler->uid}));
}

TEST_F(Principals, RefusalsReleaseWhatWasTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a supervisor uid other than the nobody account";
  struct Case {
    const char* name;
    // A case may change the agent, the list of other groups, or the context; the loop hands it
    // fresh copies so nothing carries over to the next case.
    std::function<void(AgentConfig&, std::vector<GroupPrincipals>&, ResolveContext&)> setup;
    std::string text_start;
  };
  const Case cases[] = {
      {"root", [](AgentConfig& a, auto&, auto&) { a.cred_uid = 0; },
       "Configuration validation failed: agent a1: cred_uid 0: uid 0 names root."},
      {"no passwd entry", [](AgentConfig& a, auto&, auto&) { a.llm_uid = 4123456789u; },
       "Configuration validation failed: agent a1: llm_uid 4123456789: uid 4123456789 has no passwd entry"},
      {"another agent's principal",
       [](AgentConfig& a, std::vector<GroupPrincipals>& g, auto&) {
         // The same uid is a1's cred and b's llm, which shows that the clash is looked for across
         // roles and not only between equal ones.
         a.cred_uid = 65534;
         g.push_back({"b", std::nullopt, 65534, std::nullopt});
       },
       "Configuration validation failed: agent a1: cred_uid = 65534 is already the llm principal of agent b."},
      {"shared infra", [](AgentConfig& a, auto&, ResolveContext& c) {
         a.llm_uid = 65534;
         c.control_plane_uid = 65534;
       },
       "Configuration validation failed: agent a1: llm_uid = 65534 collides with a shared-infra principal"},
      {"sandbox root", [](AgentConfig& a, auto&, auto&) { a.agent_id = ".."; },
       "Configuration validation failed: sandbox_root \""},
  };
  for (const auto& c : cases) {
    AgentConfig a = agent_;
    std::vector<GroupPrincipals> groups;
    ResolveContext context = ctx();
    c.setup(a, groups, context);
    // Assigned after setup, because setup adds to the local vector while ctx() filled the context
    // from the fixture's empty list.
    context.groups = groups;
    brelk::log::Capture log;
    auto set = resolve_sandbox(context, a);
    ASSERT_FALSE(set) << c.name;
    EXPECT_TRUE(set.error().text().starts_with(c.text_start)) << c.name << ": " << set.error().text();
    // Nothing stays held: band uids cool down, reservations are gone.
    const auto text = band_text();
    // Uids that cool down may keep an entry, so the test looks for the two held states by name
    // instead of comparing the whole file.
    EXPECT_EQ(text.find("InUse"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("Reserved"), std::string::npos) << c.name << ": " << text;
    if (std::string(c.name) == "shared infra") {
      EXPECT_EQ(log.find("refusing to launch: a per-agent principal collides with shared infra").size(), 1u);
    }
  }
  // The sandbox-root text in full.
  AgentConfig dots = agent_;
  dots.agent_id = "..";
  // The path in the message keeps its ".." as joined, not normalised, so the expected text is
  // built the same way.
  EXPECT_EQ(resolve_sandbox(ctx(), dots).error().text(),
            "Configuration validation failed: sandbox_root \"" + (dir_.path() / "..").string() + "\" escapes ipc_dir \"" +
                dir_.path().string() + "\" (agent_id=\"..\")");
}

TEST_F(Principals, DevelopmentOptOuts) {
  // With shared uids allowed, no role gets a principal and the band is not touched: its file is
  // never created.
  env_.set("VESK_DEV_ALLOW_SHARED_UID", "1");
  auto shared = resolve_sandbox(ctx(), agent_);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->cred || shared->llm || shared->assembler || shared->cred_lease);
  EXPECT_FALSE(std::filesystem::exists(band_.path()));
  // The opt-out is still set here, so the refusal shows that production mode overrules it.
  env_.set("VESK_PRODUCTION_MODE", "1");
  EXPECT_FALSE(resolve_sandbox(ctx(), agent_));
  env_.unset("VESK_PRODUCTION_MODE");
  env_.unset("VESK_DEV_ALLOW_SHARED_UID");

  // This opt-out drops confinement but not separate uids: the roles still get theirs from the
  // band, yet none counts as owned.
  env_.set("VESK_DEV_ALLOW_NO_SANDBOX", "1");
  auto open = resolve_sandbox(ctx(), agent_);
  ASSERT_TRUE(open);
  for (const auto* s : {&*open->cred, &*open->llm, &*open->assembler}) {
    EXPECT_FALSE(s->confine);
    EXPECT_FALSE(s->sandbox_enforced);
    EXPECT_EQ(s->egress_broker_socket, std::nullopt);
  }
  EXPECT_TRUE(ub::in_band(open->cred->uid));
  EXPECT_TRUE(open->owned_uids.empty()) << "unconfined children may run anywhere";
  env_.unset("VESK_DEV_ALLOW_NO_SANDBOX");

  // The mixed-case value appears in lower case in the message, so it is lowered before it is
  // matched.
  env_.set("VESK_REQUIRED_ISOLATION_POSTURE", "Windows-Hardened");
  auto posture = resolve_sandbox(ctx(), agent_);
  ASSERT_FALSE(posture);
  EXPECT_EQ(posture.error().text(),
            "Configuration validation failed: VESK_REQUIRED_ISOLATION_POSTURE=\"windows-hardened\" is not recognized "
            "(ADR-0049 D49-7: `windows-hardened` is a Windows-only value and is deliberately unrecognized on other "
            "platforms)");
  env_.set("VESK_REQUIRED_ISOLATION_POSTURE", "microvm");
  auto vm = resolve_sandbox(ctx(), agent_);
  ASSERT_TRUE(vm);
  EXPECT_TRUE(vm->llm->microvm);
}

}  // namespace principals_test
