/*
 * Runs the status and logout commands against a state directory in a temporary folder and compares
 * what they return with exact text. The tests seed that directory through the state and
 * token-store classes, then call the command, so the session, enrollment records and tokens on
 * disk are the state that both sides share. Status takes the current time as an argument, which
 * lets expiry be tested to the millisecond without waiting. Logout finds its token store through
 * an environment variable, so that variable has to be set before the command runs.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/file_read.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "manager/mgr/commands.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"
#include "temp_dir.hpp"

namespace brelk_manager::subcommands::manager::commands {
namespace {

using namespace std::chrono;
using state::Time;

// The URLs and client id reappear literally in the expected status report, so a change here must
// be made there too. The directory is only named, not created.
config::ManagerConfig config_at(const std::filesystem::path& dir) {
  config::ManagerConfig c;
  c.caa_enrollment_url = "https://caa.example/v1/enroll";
  c.credential_mode = {"https://idp.example/.well-known/openid-configuration", "cli-1", "openid"};
  c.state_dir = dir;
  c.ipc_socket_path = dir / "provision.sock";
  return c;
}

TEST(StatusCommand, ReportByteForByte) {
  test_support::TempDir tmp("mgr-status");
  const auto cfg = config_at(tmp.path() / "st");
  const Time now(seconds(1893456000));
  auto empty = status::run_at(cfg, now);
  ASSERT_TRUE(empty.has_value());
  // Starts with a newline to leave a blank line after the enrollment list, whether that list holds
  // "(none)" or records.
  const std::string tail = "\nState dir: " + cfg.state_dir.string() +
                           "\nCAA endpoint: https://caa.example/v1/enroll\nIPC socket: " +
                           cfg.ipc_socket_path.string() + "\n";
  const std::string head =
      "vesk-manager status\n===================\n\nCredential mode: device-flow (OIDC)\n"
      "  discovery: https://idp.example/.well-known/openid-configuration\n  client_id: cli-1\n\n";
  EXPECT_EQ(*empty, head + "Session: none (next enroll will run the device flow)\n\nEnrolled agent classes:\n  (none)\n" + tail);

  auto dir = state::StateDir::open(cfg.state_dir);
  // Expiry is 90.4 seconds after now: the report keeps the fraction in the timestamp
  // (00:01:30.400) but drops it from the countdown, giving "in 90s".
  ASSERT_TRUE(dir->write_session({"https://idp.example", "alice", now + milliseconds(90400), now - hours(1), false}));
  // Written before crewai-worker yet expected after it, so the report cannot be following write
  // order. The negative audit id must be printed with its sign.
  ASSERT_TRUE(dir->write_enrollment({"zeta", "h2", "n", 1, -5, Time(seconds(1765650000)), "bob"}));
  ASSERT_TRUE(dir->write_enrollment({"crewai-worker", "h1", "n", 1, 17, Time(seconds(1765650000)) + milliseconds(250), "alice"}));
  auto live = status::run_at(cfg, now);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, head +
                       "Session: live\n  sub: alice\n  issuer: https://idp.example\n"
                       "  id_token expires: 2030-01-01T00:01:30.400+00:00 (in 90s)\n  refresh_token cached: false\n"
                       "\nEnrolled agent classes:\n"
                       "  - crewai-worker @ h1  audit_id=17 subject=alice enrolled_at=2025-12-13T18:20:00.250+00:00\n"
                       "  - zeta @ h2  audit_id=-5 subject=bob enrolled_at=2025-12-13T18:20:00+00:00\n" +
                       tail);
  auto expired = status::run_at(cfg, now + seconds(91));
  EXPECT_NE(expired->find("Session: expired\n"), std::string::npos);
  EXPECT_NE(expired->find("(expired)\n"), std::string::npos);
  // The exact instant of expiry already counts as expired; a session is live only while its expiry
  // is later than now.
  auto at_expiry = status::run_at(cfg, now + milliseconds(90400));
  EXPECT_NE(at_expiry->find("Session: expired\n"), std::string::npos);

  // An empty array is valid JSON but carries none of the record's fields. One such file fails the
  // whole report instead of being skipped.
  std::ofstream(cfg.state_dir / "enrollments" / "bad.json") << "[]";
  auto failed = status::run_at(cfg, now);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("serialization error: ")) << failed.error().message();
}

// Selects the encrypted file store for each test. tmp_ must stay declared above cfg_, because
// members are initialized in declaration order and cfg_ is built from its path.
class LogoutCommand : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VESK_MANAGER_TOKEN_STORE", "file"); }
  test_support::EnvGuard env_;
  test_support::TempDir tmp_{"mgr-logout"};
  config::ManagerConfig cfg_ = config_at(tmp_.path() / "st");
};

TEST_F(LogoutCommand, DeletesTheSessionTokensAndRemovesTheDirectory) {
  auto dir = state::StateDir::open(cfg_.state_dir);
  ASSERT_TRUE(dir->write_session({"iss", "alice", Time(seconds(2000000000)), Time(seconds(0)), true}));
  keystore::EncryptedFileStore store(dir->root() / ".keystore");
  // Stored under the same issuer and subject as the session record above, the pair that ties the
  // tokens to that session.
  ASSERT_TRUE(store.store("iss", "alice", keystore::Tokens("tok", "rt")));
  const std::string line = "Local state cleared. State dir " + cfg_.state_dir.string() +
                           " removed; cached tokens deleted from encrypted-file-fallback.";
  auto out = logout::run(cfg_);
  ASSERT_TRUE(out.has_value()) << out.error().chain();
  EXPECT_EQ(*out, line);
  EXPECT_FALSE(std::filesystem::exists(cfg_.state_dir));
  // A second logout finds no directory, yet must succeed with the same line and leave none behind.
  auto again = logout::run(cfg_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, line);
  EXPECT_FALSE(std::filesystem::exists(cfg_.state_dir));
}

// A store file torn by a crash, or a damaged session record, must not trap
// the user: the wipe removes the file store's tokens anyway.
TEST_F(LogoutCommand, DamagedFileStoreOrSessionStillLogsOut) {
  for (const char* damage : {"keystore", "session"}) {
    // Reopened on each pass, since the previous pass's logout removed the directory.
    auto dir = state::StateDir::open(cfg_.state_dir);
    ASSERT_TRUE(dir->write_session({"iss", "alice", Time(seconds(2000000000)), Time(seconds(0)), false}));
    keystore::EncryptedFileStore store(dir->root() / ".keystore");
    ASSERT_TRUE(store.store("iss", "alice", keystore::Tokens("tok", std::nullopt)));
    const auto victim = std::string(damage) == "keystore" ? store.store_path() : dir->root() / "session.json";
    const std::string text = *brelk::read_whole_file(victim, UINT64_MAX);
    // Half the bytes leaves a file that exists and is not empty but cannot be read as a whole
    // record, unlike a missing file, which is an ordinary case.
    std::filesystem::resize_file(victim, text.size() / 2);
    brelk::log::Capture logs;
    auto out = logout::run(cfg_);
    ASSERT_TRUE(out.has_value()) << damage << ": " << out.error().chain();
    EXPECT_FALSE(std::filesystem::exists(cfg_.state_dir)) << damage;
    auto warned = logs.find("token store not cleared; its files go with the state directory");
    ASSERT_EQ(warned.size(), 1u) << damage;
    EXPECT_TRUE(warned[0].get("error").has_value());
  }
}

// A keyring holds its tokens outside the state directory, so wiping the directory would not delete
// them. An unreadable session therefore has to stop logout with an error, and session.json must
// still be there afterwards.
TEST_F(LogoutCommand, KeyringStoreFailuresStillStopIt) {
  env_.set("VESK_MANAGER_TOKEN_STORE", "keyring");
  auto dir = state::StateDir::open(cfg_.state_dir);
  std::ofstream(dir->root() / "session.json") << "{";
  auto out = logout::run(cfg_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message().starts_with("serialization error: ")) << out.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir->root() / "session.json"));
}

}  // namespace
}  // namespace brelk_manager::subcommands::manager::commands
