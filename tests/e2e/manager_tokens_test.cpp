// The manager's cached tokens through the real `brelk-manager enroll`,
// `status` and `logout`: an identity provider scripted on 127.0.0.1 over TLS
// answers the device flow at once, and the tokens land in the kernel keyring
// of a uid of the test's own or in the encrypted file of the state directory.
#include <keyutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "daemon.hpp"
#include "http/testing.hpp"
#include "keyring/keyring.hpp"
#include "manager/mgr/keystore.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace manager_tokens_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk_http::testing::Reply;
namespace keystore = brelk_manager::subcommands::manager::keystore;

const vesk_http::testing::TestPki& pki() {
  static auto p = vesk_http::testing::TestPki::make();
  return p;
}

constexpr std::string_view kIssuer = "https://idp.test";

std::string b64url(std::string_view s) {
  return brelk::codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// An identity token for `sub`, expiring `life` from now, with `pad` bytes of
// an extra claim to make it as large as a test needs.
std::string id_token(const std::string& sub, std::chrono::seconds life, std::size_t pad = 0) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() + life).time_since_epoch())
                       .count();
  nlohmann::json claims = {{"iss", kIssuer}, {"sub", sub}, {"exp", exp}};
  if (pad > 0) claims["pad"] = std::string(pad, 'p');
  return b64url(R"({"alg":"RS256"})") + "." + b64url(claims.dump()) + ".c2ln";
}

// The device flow's three endpoints; each approved flow hands out the next
// identity token the test queued, with a refresh token.
class ScriptedIdp {
 public:
  ScriptedIdp() {
    const std::string base = server_.base_url();
    server_.route("GET", "/.well-known/openid-configuration", [base](const auto&) {
      return json_reply(200, {{"issuer", std::string(kIssuer)},
                              {"device_authorization_endpoint", base + "/device"},
                              {"token_endpoint", base + "/token"}});
    });
    server_.route("POST", "/device", [base](const auto&) {
      return json_reply(200, {{"device_code", "dc"},
                              {"user_code", "ABCD-EFGH"},
                              {"verification_uri", base + "/activate"},
                              {"expires_in", 600},
                              {"interval", 0}});
    });
    server_.route("POST", "/token", [this](const auto&) {
      std::lock_guard lock(mu_);
      if (tokens_.empty()) return json_reply(400, {{"error", "access_denied"}});
      nlohmann::json body = {{"id_token", tokens_.front()}, {"refresh_token", refresh_}};
      tokens_.pop_front();
      return json_reply(200, body);
    });
  }
  void queue(std::string token) {
    std::lock_guard lock(mu_);
    tokens_.push_back(std::move(token));
  }
  // The refresh token every approved flow hands out from now on.
  void refresh_token(std::string token) {
    std::lock_guard lock(mu_);
    refresh_ = std::move(token);
  }
  std::string discovery_url() const { return server_.base_url() + "/.well-known/openid-configuration"; }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/token";
    return n;
  }

 private:
  static Reply json_reply(unsigned status, const nlohmann::json& body) {
    return Reply(status, {{"Content-Type", "application/json"}}, body.dump());
  }
  vesk_http::testing::TestServer server_{pki().localhost};
  std::mutex mu_;
  std::deque<std::string> tokens_;
  std::string refresh_ = "rt-secret";
};

std::string bytes_of(const fs::path& p) { return brelk::read_whole_file(p, UINT64_MAX).value_or("<absent>"); }

// The file's bytes, inode and change time: a file written again, even with
// the same bytes, is a new file made later (every write goes through a
// renamed temporary).
std::string identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "<absent>";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + ":" + bytes_of(p);
}

class ManagerTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp_.path() / "ca.pem") << pki().ca.cert_pem;
    fs::create_directory(tmp_.path() / "empty-path");
  }

  // The manager's environment; the control socket is left unset, so an
  // enroll that obtained and cached its tokens stops right after.
  test_support::ProcessOptions options(const std::string& store, std::optional<std::uint32_t> uid = std::nullopt) {
    test_support::ProcessOptions o;
    o.uid = uid;
    o.env = {{"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", "https://localhost:9/v1/enroll"},
             {"BRELK_AGENT_MANAGER_CAA_TRUST_ANCHOR_PATH", (tmp_.path() / "ca.pem").string()},
             {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", idp_.discovery_url()},
             {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "cli"},
             {"BRELK_AGENT_MANAGER_STATE_DIR", state_.string()},
             {"SSL_CERT_FILE", (tmp_.path() / "ca.pem").string()},
             // No browser opener to find.
             {"PATH", (tmp_.path() / "empty-path").string()},
             {"VESK_MANAGER_CAA_ORG_ID", "org1"}};
    o.unset = {"VESK_LOG", "SSL_CERT_DIR", "VESK_MANAGER_AGENT_CONTROL_SOCK", "VESK_MANAGER_TOKEN_STORE"};
    if (!store.empty()) o.set("VESK_MANAGER_TOKEN_STORE", store);
    return o;
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  Ran manager(const std::vector<std::string>& args, const test_support::ProcessOptions& o,
              const std::vector<std::string>& under = {}) {
    // `under`: a program (and its arguments) the manager runs under.
    std::vector<std::string> argv(under.begin(), under.end());
    if (!under.empty()) argv.push_back(e2e::manager_bin());
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string program = under.empty() ? std::string(e2e::manager_bin()) : argv.front();
    if (!under.empty()) argv.erase(argv.begin());
    test_support::Daemon d(program, argv, o);
    const auto status = d.wait_exit(120s);
    return Ran{status.value_or(-1), d.out(), d.err()};
  }

  test_support::TempDir tmp_{"mgr-tokens"};
  fs::path state_ = tmp_.path() / "state";
  ScriptedIdp idp_;
};

// A uid of each run's own: the keyring is per uid, and a logout clears every
// manager token of its uid's keyring, which must never reach the entries of
// tests running beside this one.
std::uint32_t private_uid() {
  std::random_device rd;
  return 3'000'000'000u + rd() % 1'000'000'000u;
}

// The manager's entries in the uid's user keyring, as keyctl lists them.
std::string manager_entries(std::uint32_t uid) {
  const std::string id = std::to_string(uid);
  auto r = e2e::run("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh", "-c",
                                         "keyctl list @u | grep -F ' user: com.brelk.' | sed 's/^.*user: //' | LC_ALL=C sort"});
  return r.out;
}

class ManagerTokensInKeyring : public ManagerTokens {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the manager as a uid of its own: needs root";
    if (e2e::run("/bin/sh", {"-c", "command -v keyctl"}).status != 0) GTEST_SKIP() << "keyctl is not installed";
    ManagerTokens::SetUp();
    // The uid's own directory, so that logout can remove the state
    // directory in it.
    const fs::path home = tmp_.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), uid_, uid_), 0);
    state_ = home / "state";
    fs::create_directory(state_);
    ASSERT_EQ(::chown(state_.c_str(), uid_, uid_), 0);
  }
  void TearDown() override {
    if (::geteuid() == 0) (void)test_support::as_uid(uid_, [] { return keyctl_clear(KEY_SPEC_USER_KEYRING) == 0 ? 0 : 1; });
  }
  // Stores tokens as an enroll run by the uid does.
  int plant(const std::string& sub, bool with_refresh) {
    return test_support::as_uid(uid_, [&] {
      keystore::KeyringStore store;
      auto r = store.store(kIssuer, sub, keystore::Tokens("id-" + sub, with_refresh ? std::optional<std::string>("rt")
                                                                                    : std::nullopt));
      return r ? 0 : 1;
    });
  }
  std::uint32_t uid_ = private_uid();
};

// An enroll stopped between storing its tokens and recording its session
// (killed, or a full disk) left tokens that no session record names, as
// did an older session of another subject: status shows no session, and
// logout removes every one of them, and only the manager's.
TEST_F(ManagerTokensInKeyring, LogoutAfterAnEnrollEndedBetweenItsWritesLeavesNoTokenInTheKeyring) {
  ASSERT_EQ(plant("alice", true), 0);
  ASSERT_EQ(plant("bob", false), 0);
  ASSERT_EQ(test_support::as_uid(uid_, [] {
              const std::string_view v = "not the manager's";
              return vesk_keyring::write_entry("com.brelk.other", "keep",
                                               std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()))
                         ? 0
                         : 1;
            }),
            0);
  const std::string planted = manager_entries(uid_);
  ASSERT_EQ(planted, "com.brelk.manager:id_token|https://idp.test|alice\n"
                     "com.brelk.manager:id_token|https://idp.test|bob\n"
                     "com.brelk.manager:refresh_token|https://idp.test|alice\n"
                     "com.brelk.other:keep\n");

  auto status = manager({"status"}, options("", uid_));
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Session: none (next enroll will run the device flow)\n"), std::string::npos);

  // The store is the probe's choice, as for a user who set nothing.
  auto logout = manager({"logout"}, options("", uid_));
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Local state cleared. State dir " + state_.string() +
                            " removed; cached tokens deleted from os-keyring.\n");
  EXPECT_EQ(manager_entries(uid_), "com.brelk.other:keep\n");
  EXPECT_FALSE(fs::exists(state_));
}

// The session record cannot be written after the tokens were stored: the
// run fails naming it, and takes the tokens back, in either store.
TEST_F(ManagerTokensInKeyring, AnEnrollThatCannotRecordItsSessionKeepsNoToken) {
  for (const std::string store : {"keyring", "file"}) {
    SCOPED_TRACE(store);
    // A directory where the record's temporary goes: the write fails after
    // the tokens are in.
    fs::create_directory(state_ / ".session.json.tmp");
    idp_.queue(id_token("alice", 1h));
    const std::size_t asked = idp_.token_requests();
    auto r = manager({"enroll", "crewai-worker", "--hostname", "h1"}, options(store, uid_));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(idp_.token_requests(), asked + 1) << "the device flow did not complete";
    EXPECT_NE(r.err.find("Error: persist session metadata\n\nCaused by:\n    io error at " +
                         (state_ / ".session.json.tmp").string() + ": Is a directory (os error 21)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(manager_entries(uid_), "");
    if (store == "file") {
      // The store took the tokens in, then gave them back.
      auto doc = nlohmann::json::parse(bytes_of(state_ / ".keystore"), nullptr, false);
      ASSERT_TRUE(doc.is_object()) << bytes_of(state_ / ".keystore");
      EXPECT_EQ(doc["records"], nlohmann::json::array());
    }
    auto status = manager({"status"}, options(store, uid_));
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Session: none"), std::string::npos) << status.out;
    fs::remove(state_ / ".session.json.tmp");
  }
}

// The keyring takes the identity token and refuses the refresh token (the
// uid's key quota is full): the store takes back what it placed, and the
// run fails naming the keyring's refusal once.
TEST_F(ManagerTokensInKeyring, AStoreTheKeyringRefusesPartWayLeavesNoToken) {
  const std::string quota_text =
      brelk::read_whole_file("/proc/sys/kernel/keys/maxbytes", 64).value_or("20000");
  const std::size_t quota = std::stoul(quota_text);
  // A "user" key holds at most 32,767 bytes: past the quota where it can,
  // past that limit where the quota is larger.
  const bool over_quota = quota + 1024 <= 32767;
  idp_.refresh_token(std::string(over_quota ? quota + 1024 : 32768, 'r'));
  idp_.queue(id_token("alice", 1h));
  auto r = manager({"enroll", "crewai-worker", "--hostname", "h1"}, options("keyring", uid_));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(over_quota ? "Error: keystore store: keyring backend error: Disk quota exceeded (os error 122)\n"
                                   : "Error: keystore store: keyring backend error: Invalid argument (os error 22)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(manager_entries(uid_), "");
  EXPECT_FALSE(fs::exists(state_ / "session.json"));
  auto status = manager({"status"}, options("keyring", uid_));
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Session: none"), std::string::npos) << status.out;

  // The next run, with a refresh token the keyring takes, keeps both.
  idp_.refresh_token("rt-secret");
  idp_.queue(id_token("alice", 1h));
  auto again = manager({"enroll", "crewai-worker", "--hostname", "h1"}, options("keyring", uid_));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("set VESK_MANAGER_AGENT_CONTROL_SOCK"), std::string::npos) << again.err;
  EXPECT_EQ(manager_entries(uid_), "com.brelk.manager:id_token|https://idp.test|alice\n"
                                   "com.brelk.manager:refresh_token|https://idp.test|alice\n");
}

// Where the file system's rename cannot refuse to replace (NFS, 9p: EINVAL,
// played by strace), the encrypted file's key is still made, once, and the
// tokens stored under it read back.
TEST_F(ManagerTokens, TheFileStoresKeyIsMadeWhereRenameCannotRefuseToReplace) {
  if (e2e::run("/bin/sh", {"-c", "command -v strace"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path trace = tmp_.path() / "trace";
  const std::vector<std::string> strace = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string(), "-e",
                                           "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"};
  idp_.queue(id_token("alice", 1h));
  auto o = options("file");
  // LeakSanitizer cannot run under ptrace: its end would fail the run.
  o.env.emplace_back("ASAN_OPTIONS",
                     std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0");
  auto r = manager({"enroll", "crewai-worker"}, o, strace);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("set VESK_MANAGER_AGENT_CONTROL_SOCK"), std::string::npos) << r.err;
  EXPECT_NE(brelk::read_whole_file(trace, UINT64_MAX).value_or("").find("= -1 EINVAL (Invalid argument) (INJECTED)"),
            std::string::npos);
  const fs::path key = state_ / ".keystore.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(state_ / "..keystore.key.tmp"));
  keystore::EncryptedFileStore store(state_ / ".keystore");
  auto loaded = store.load(kIssuer, "alice");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "nothing stored" : loaded.error().text());
  EXPECT_EQ((*loaded)->refresh_token, "rt-secret");
}

// An identity provider's answer within the HTTP client's limit that would
// make a token store or a session record larger than their readers take is
// refused before anything is replaced: the files stay as they were (not
// even written again with the same bytes), and status still reads them.
TEST_F(ManagerTokens, AProviderAnswerPastTheReadersCapsIsRefusedAndTheOldFilesStay) {
  // A session the next run may not reuse (it ends within a minute), so that
  // run goes back to the provider.
  idp_.queue(id_token("alice", 30s));
  auto first = manager({"enroll", "crewai-worker"}, options("file"));
  ASSERT_EQ(first.status, 1);
  ASSERT_NE(first.err.find("set VESK_MANAGER_AGENT_CONTROL_SOCK"), std::string::npos) << first.err;
  const fs::path files[] = {state_ / "session.json", state_ / ".keystore", state_ / ".keystore.key"};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(identity_of(f));
  ASSERT_NE(before[0].find("\"sub\": \"alice\""), std::string::npos) << before[0];
  ASSERT_NE(before[1], "<absent>");

  struct Case {
    std::string name;
    std::string token;
    std::vector<std::string> said;
  } cases[] = {
      // 3.3 MB of token: its encrypted, Base64-encoded record passes 4 MiB.
      {"token store past 4 MiB", id_token("alice", 1h, 2'450'000),
       {"Error: keystore store: io error at " + (state_ / ".keystore").string() + ": File too large (os error 27)\n"}},
      {"session record past 1 MiB", id_token(std::string(1'100'000, 's'), 1h),
       {"Error: persist session metadata\n\nCaused by:\n    serialization error: session.json would be ",
        " bytes, more than the 1048576 bytes its reader takes; nothing was written\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.token.size() + 100, std::size_t{4} << 20) << "within the HTTP client's limit";
    idp_.queue(c.token);
    auto r = manager({"enroll", "crewai-worker"}, options("file"));
    EXPECT_EQ(r.status, 1);
    for (const auto& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << r.err.substr(0, 2000);
    for (std::size_t i = 0; i < std::size(files); ++i)
      EXPECT_TRUE(identity_of(files[i]) == before[i]) << files[i] << " was written";
    EXPECT_FALSE(fs::exists(state_ / ".session.json.tmp"));
    EXPECT_FALSE(fs::exists(state_ / "..keystore.tmp"));
    auto status = manager({"status"}, options("file"));
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\n  sub: alice\n  issuer: https://idp.test\n"), std::string::npos) << status.out;
  }
}

}  // namespace manager_tokens_test
