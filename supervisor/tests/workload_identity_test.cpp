/*
 * Checks the step that ties an agent's program to its signed class manifest before it is spawned.
 * A program is opened and hashed through one descriptor, and the digest must then be among the
 * selectors the manifest allows. The fixture prepares a passing case in a fixed order: copy a
 * program, measure it, put its digest in a manifest, sign that and write it out. Tests then change
 * the agent, the key, the environment or a file and call verify() again, which reads the members
 * as they stand. A test with several steps has to undo each change before the next, or the earlier
 * fault would answer for the later one.
 */
#include "supervisor/workload_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../tests/peers/manifest_signer.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace workload_identity_test {

using namespace vesk_supervisor::graph;
using vesk_supervisor::config::AgentConfig;
namespace fs = std::filesystem;

TEST(OpenAndMeasure, DigestsTheWholeFileThroughADescriptorAboveThree) {
  test_support::TempDir dir("measure");
  const auto abc = dir.path() / "abc";
  std::ofstream(abc) << "abc";
  auto m = open_and_measure(abc);
  ASSERT_TRUE(m) << m.error().message();
  // The published SHA-256 of the three bytes abc, so the expected value does not come from the
  // code under test.
  EXPECT_EQ(m->digest, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_GT(m->exec.fd(), 3);
  // The descriptor closes on exec, yet its /proc path can still be used to start a binary: Linux
  // opens the program before it closes such descriptors. The path leads to the open file, not to
  // whatever now has its old name.
  EXPECT_EQ(::fcntl(m->exec.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(m->exec.exec_path(), "/proc/self/fd/" + std::to_string(m->exec.fd()));

  const auto empty = dir.path() / "empty";
  std::ofstream(empty).close();
  const auto big = dir.path() / "big";
  std::ofstream(big).close();
  // One byte over the cap: 536870912 + 1 gives the 536870913 in the message.
  fs::resize_file(big, kMaxWorkloadBytes + 1);  // sparse: refused before a byte is read
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {empty, "workload artifact \"" + empty.string() + "\" is zero-length"},
      {big, "workload artifact \"" + big.string() + "\" is 536870913 bytes, exceeds the 536870912-byte cap"},
      {dir.path() / "gone",
       "open \"" + (dir.path() / "gone").string() + "\": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_and_measure(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

class Workload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both switches are cleared so that the tests start in hardened mode, whatever environment
    // they are run from.
    env_.unset("VESK_PRODUCTION_MODE");
    env_.unset("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST");
    // A private copy of a real program, so the test can replace it.
    fs::copy_file("/bin/true", bin_);
    ::chmod(bin_.c_str(), 0755);
    // Measuring comes before the manifest is built, since the digest goes into it. If the ASSERT
    // below fails, the test body is not run.
    auto m = open_and_measure(bin_);
    ASSERT_TRUE(m);
    digest_ = m->digest;
    auto doc = manifest_signer::base_manifest("org-1", "analyst", 7);
    // The second selector matches no file here. It gives the tests a digest that is allowed but
    // was not measured.
    doc["runtime"]["allowed_workload_selectors"] = {digest_, "sha256:" + std::string(64, 'b')};
    // The explicit json::array keeps the endpoints a list; nested braces alone can be read by the
    // library as an object.
    doc["runtime"]["egress"] = {
        {"lanes", {{"web", {{"endpoints", nlohmann::json::array({{{"host", "api.example.com"}, {"port", 443}}})}}}}}};
    // Signed only after both edits to doc, because the signature has to cover them.
    auto batch = manifest_signer::sign({doc});
    // Kept apart from key_hex_, which tests overwrite or clear, so that the right key can be put
    // back.
    signer_key_ = batch.pub_hex;
    key_hex_ = signer_key_;
    std::ofstream(manifest_) << batch.manifests.at(0).text;
    agent_.agent_id = "a1";
    agent_.agent_class = "analyst";
    agent_.agent_bin = bin_.string();
    agent_.class_manifest_path = manifest_.string();
  }
  auto verify() { return verify_workload_code_identity(agent_, "org-1", key_hex_, std::nullopt); }
  // Gives the full text of a refusal, or "passed". Each call runs the whole check again, log
  // events included.
  std::string refusal() {
    auto r = verify();
    return r ? "passed" : r.error().text();
  }

  test_support::EnvGuard env_;
  // Must stay above bin_ and manifest_: members are initialised in the order of declaration, and
  // both paths are built from this directory.
  test_support::TempDir dir_{"workload"};
  fs::path bin_ = dir_.path() / "agent";
  fs::path manifest_ = dir_.path() / "analyst.json";
  std::string digest_;
  std::string signer_key_;
  // Empty means that no verify key is configured, which is a different case from a key that cannot
  // be read.
  std::optional<std::string> key_hex_;
  AgentConfig agent_;
};

TEST_F(Workload, HeavyModeRunsTheBytesThatWereMeasured) {
  auto id = verify();
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(id->measured);
  EXPECT_EQ(id->measured->path(), bin_);
  ASSERT_EQ(id->egress_lanes.size(), 1u);
  EXPECT_EQ(id->egress_lanes.at("web").endpoints.at(0).host, "api.example.com");
  // Swap another program in at the path: the measured one still runs.
  const auto other = dir_.path() / "other";
  // Copy and rename put a new file at the path and leave the old one alive behind the open
  // descriptor. Writing into bin_ directly would change the measured file itself.
  fs::copy_file("/bin/false", other);
  fs::rename(other, bin_);
  // The exit status tells the two programs apart: true succeeds and false does not, so success
  // proves that the replacement was not run.
  auto child = brelk::process::Command(id->measured->exec_path()).spawn();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait()->success());
}

TEST_F(Workload, Refusals) {
  const std::string prefix = "agent a1: workload config-consistency check refused to spawn: ";
  // This digest is in the manifest's list, so the refusal can only come from comparing it with the
  // measured one.
  agent_.workload_image_digest = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(refusal(), prefix + "declared workload_image_digest \"sha256:" + std::string(64, 'b') +
                           "\" != measured \"" + digest_ +
                           "\" (exec target does not match the pipeline-declared digest)");
  // Upper-case hex of the right digest is still a mismatch.
  std::string upper = digest_;
  // Starts at 7 to pass over "sha256:", so only the hex digits change case.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  agent_.workload_image_digest = upper;
  EXPECT_TRUE(refusal().starts_with(prefix + "declared workload_image_digest")) << refusal();
  agent_.workload_image_digest.reset();

  // Refused while hardened mode is on. The last test runs a relative path with the opt-out set,
  // and there it is accepted.
  agent_.agent_bin = "agent";
  EXPECT_TRUE(refusal().starts_with(prefix + "heavy-mode agent_bin \"agent\" must be an absolute path")) << refusal();
  agent_.agent_bin = "/bin/sh";
  EXPECT_TRUE(refusal().starts_with(prefix + "agent_bin \"/bin/sh\" is a bare interpreter (\"sh\")")) << refusal();
  agent_.agent_bin = "/bin/false";  // a real program the manifest does not list
  auto other = open_and_measure("/bin/false");
  ASSERT_TRUE(other);
  EXPECT_EQ(refusal(), prefix + "workload digest \"" + other->digest + "\" is not in runtime.allowed_workload_selectors");
  agent_.agent_bin = bin_.string();

  // Setting llm_uid selects light mode. The declared digest was cleared above, so nothing is left
  // to check against the list.
  agent_.llm_uid = 60002;  // light mode: the declared digest is needed
  EXPECT_TRUE(refusal().starts_with(prefix + "light/pod mode: workload_image_digest is required")) << refusal();
  agent_.llm_uid.reset();

  // The signed file with a final line feed: the loader's text, nothing
  // after the error's own.
  std::string signed_text;
  // Reading up to a NUL byte takes in the whole file, since JSON text holds none.
  std::getline(std::ifstream(manifest_), signed_text, '\0');
  std::ofstream(manifest_) << signed_text << '\n';
  EXPECT_EQ(refusal(), prefix + "class manifest at " + manifest_.string() +
                           ": brelk/class-manifest/v1: malformed or closed-schema violation");
  // Writes the signed bytes back, so the key checks that follow are not masked by the malformed
  // manifest.
  std::ofstream(manifest_) << signed_text;

  key_hex_ = "zz";
  EXPECT_TRUE(refusal().starts_with(prefix + "class_manifest_admin_verify_key_hex: ")) << refusal();
  key_hex_.reset();
  EXPECT_EQ(refusal(), prefix + "no class-manifest configured (class_manifest_admin_verify_key_hex and "
                                "agent.class_manifest_path are required in hardened mode)");
}

// The refusal's "hardened mode" is the class-manifest switch alone: with the
// other development switches on, a warning names the one that decides;
// with none on, the refusal stands alone.
TEST_F(Workload, AHardenedRefusalUnderOtherDevelopmentSwitchesNamesTheSwitchThatDecides) {
  key_hex_.reset();
  const std::string text = "no class-manifest configured (class_manifest_admin_verify_key_hex and "
                           "agent.class_manifest_path are required in hardened mode)";
  // Cleared first, so that a switch set outside the test cannot cause a warning in the half that
  // expects none.
  for (const char* name : {"VESK_ALLOW_UNHARDENED_DEV", "VESK_DEV_ALLOW_SHARED_UID", "VESK_DEV_ALLOW_NO_SANDBOX",
                           "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS"})
    env_.unset(name);
  auto hints = [](const brelk::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events())
      if (e.message.find("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST is not set") != std::string::npos) out.push_back(e.message);
    return out;
  };
  {
    brelk::log::Capture cap;
    EXPECT_TRUE(refusal().ends_with(text)) << refusal();
    EXPECT_TRUE(hints(cap).empty());
  }
  env_.set("VESK_ALLOW_UNHARDENED_DEV", "1");
  env_.set("VESK_DEV_ALLOW_SHARED_UID", "true");
  env_.set("VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS", "1");
  brelk::log::Capture cap;
  // The streamed refusal() runs only when the expectation fails. On a pass the check therefore
  // runs once, and the single warning expected below is that of one call.
  EXPECT_TRUE(refusal().ends_with(text)) << refusal();
  const auto found = hints(cap);
  ASSERT_EQ(found.size(), 1u);
  // Both 1 and true count as set. VESK_DEV_ALLOW_NO_SANDBOX stays unset and is left out of the
  // list.
  EXPECT_NE(found[0].find("the development switches that are set (VESK_ALLOW_UNHARDENED_DEV, VESK_DEV_ALLOW_SHARED_UID, "
                          "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS) do not relax it"),
            std::string::npos)
      << found[0];
}

// Light mode takes the declared digest for the measurement: a digest the
// manifest's selectors list passes without the program being opened, one
// they do not list is refused like a measured one.
TEST_F(Workload, LightModeChecksTheDeclaredDigestAndOpensNothing) {
  agent_.llm_uid = 60002;
  // Heavy mode would have to open this path and fail, so a pass shows that the file was not
  // needed.
  agent_.agent_bin = (dir_.path() / "not-here").string();
  agent_.workload_image_digest = "sha256:" + std::string(64, 'b');
  auto id = verify();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_FALSE(id->measured);
  EXPECT_EQ(id->egress_lanes.size(), 1u);

  const std::string unlisted = "sha256:" + std::string(64, 'c');
  agent_.workload_image_digest = unlisted;
  EXPECT_EQ(refusal(), "agent a1: workload config-consistency check refused to spawn: workload digest \"" + unlisted +
                           "\" is not in runtime.allowed_workload_selectors");
}

TEST_F(Workload, TheUnsignedOptOutSkipsWithAWarning) {
  // With the opt-out and no key the whole check is skipped: there is no measurement, and the lanes
  // stay empty although the manifest on disk names one.
  env_.set("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1");
  key_hex_.reset();
  auto id = verify();
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->measured);
  EXPECT_TRUE(id->egress_lanes.empty());
  // A relative agent_bin is measured from the working directory.
  agent_.agent_bin = fs::relative(bin_, fs::current_path()).string();
  env_.set("VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST", "1");
  // With the key back the check runs even though the opt-out is still set, so the switch covers a
  // missing manifest setup and does not turn off a configured one.
  key_hex_ = signer_key_;
  auto relative = verify();
  ASSERT_TRUE(relative) << relative.error().text();
  ASSERT_TRUE(relative->measured);
}

}  // namespace workload_identity_test
