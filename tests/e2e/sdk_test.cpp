// The SDK demonstration commands as a real process: children started by
// argv with one listen variable, and substrate-fetch against a real
// redis-server on loopback TCP and on a Unix socket, seeded with raw bytes.
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "brelk/version.hpp"
#include "daemon.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace sdk_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SdkChildren : public ::testing::Test {
 protected:
  e2e::Result sdk(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    e2e::Options o;
    o.env = std::move(env);
    o.unset = {"VESK_LOG"};
    return e2e::run(e2e::manager_bin(), args, o);
  }
  void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms(0755));
  }
  test_support::TempDir tmp_{"brelk-sdk"};
  fs::path dir_ = tmp_.path();
};

TEST_F(SdkChildren, CommandLine) {
  auto none = sdk({"run-pipeline", "--nope"});
  EXPECT_EQ(none.status, 1);
  auto help = sdk({"run-pipeline", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vesk-sdk run-pipeline [OPTIONS]"), std::string::npos);
  fs::create_directories(dir_ / "link");
  fs::create_symlink(e2e::manager_bin(), dir_ / "link/vesk-sdk");
  auto bare = e2e::run((dir_ / "link/vesk-sdk").string(), {});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("Usage: vesk-sdk <COMMAND>"), std::string::npos);
  auto version = e2e::run((dir_ / "link/vesk-sdk").string(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vesk-sdk " BRELK_VERSION "\n");
  for (std::string bad : {"abc", "-1", "18446744073709551616"}) {
    auto r = sdk({"substrate-fetch", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  EXPECT_EQ(sdk({"substrate-fetch"}).status, 1);
}

TEST_F(SdkChildren, RunPipelineFindsStartsAndJudgesItsChild) {
  const fs::path bin = dir_ / "bin";
  auto r = sdk({"run-pipeline"}, {{"PATH", (dir_ / "empty").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: vesk-supervisor not found; pass --supervisor-bin or place on $PATH\n");
  auto missing = sdk({"run-pipeline", "--supervisor-bin", (dir_ / "gone").string()});
  EXPECT_EQ(missing.err, "Error: spawn vesk-supervisor: No such file or directory (os error 2)\n");
  script(bin / "vesk-supervisor", "exit 3\n");
  auto three = sdk({"run-pipeline"}, {{"PATH", bin.string()}});
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err, "Error: vesk-supervisor exited with exit status: 3\n");
  EXPECT_NE(three.out.find("INFO brelk_manager::subcommands::sdk::commands: invoking vesk-supervisor bin="),
            std::string::npos)
      << three.out;
  // A file without execute permission is still the one chosen; the start
  // then fails with the permission error.
  const fs::path noexec = dir_ / "noexec";
  script(noexec / "vesk-supervisor", "exit 0\n");
  fs::permissions(noexec / "vesk-supervisor", fs::perms(0644));
  auto denied = sdk({"run-pipeline"}, {{"PATH", noexec.string() + ":" + bin.string()}});
  EXPECT_EQ(denied.err, "Error: spawn vesk-supervisor: Permission denied (os error 13)\n");
}

TEST_F(SdkChildren, RunRsvChildSeesItsVariableAndNoArguments) {
  // A directory of the same name ahead on PATH is skipped.
  fs::create_directories(dir_ / "first/vesk-rsv");
  const fs::path out = dir_ / "seen";
  script(dir_ / "second/vesk-rsv",
         "{ echo \"args=$#\"; echo \"listen=$VESK_RSV_LISTEN\"; echo \"inherited=$BRELK_T_INHERITED\"; } > \"$SEEN\"\n");
  auto r = sdk({"run-rsv"}, {{"PATH", (dir_ / "first").string() + ":" + (dir_ / "second").string()},
                             {"SEEN", out.string()},
                             {"BRELK_T_INHERITED", "yes"},
                             {"VESK_RSV_LISTEN", "replaced"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "args=0\nlisten=127.0.0.1:8443\ninherited=yes\n");
}

// --- substrate-fetch against a real redis-server --------------------------

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string be(std::uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}

class Substrate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
    sock_ = root_.path() + "/redis.sock";
    port_ = free_port();
    start_redis();
  }
  void start_redis(std::chrono::milliseconds delay = 0ms) {
    std::vector<std::string> args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--unixsocket", sock_,
                                     "--save", "", "--appendonly", "no"};
    if (delay > 0ms) {
      // Started late on purpose: substrate-fetch must keep trying.
      std::string cmd = "sleep " + std::to_string(delay.count() / 1000.0) + " && exec /usr/bin/redis-server";
      for (const auto& a : args) cmd += " '" + a + "'";
      redis_ = std::make_unique<test_support::Daemon>("/bin/sh", std::vector<std::string>{"-c", cmd});
      return;
    }
    redis_ = std::make_unique<test_support::Daemon>("/usr/bin/redis-server", args);
    ASSERT_TRUE(redis_->wait_for_socket(sock_, 10s)) << redis_->out() << redis_->err();
  }
  // Seeds a hash with raw bytes through hiredis, not through our client.
  void hset(const std::string& key, const std::vector<std::pair<std::string, std::string>>& fields) {
    redisContext* c = redisConnectUnix(sock_.c_str());
    ASSERT_TRUE(c && !c->err);
    std::vector<const char*> argv{"HSET", key.c_str()};
    std::vector<std::size_t> lens{4, key.size()};
    for (const auto& [f, v] : fields) {
      argv.push_back(f.data());
      lens.push_back(f.size());
      argv.push_back(v.data());
      lens.push_back(v.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    freeReplyObject(r);
    redisFree(c);
  }
  void command(std::vector<std::string> words) {
    redisContext* c = redisConnectUnix(sock_.c_str());
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    freeReplyObject(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    redisFree(c);
  }
  e2e::Result fetch(const std::string& id, const std::string& url) {
    e2e::Options o;
    o.env = {{"VESK_CUSTOMER_REDIS_URL", url}};
    o.unset = {"VESK_LOG"};
    return e2e::run(e2e::manager_bin(), {"substrate-fetch", id}, o);
  }
  std::string tcp() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string unix_url() const { return "unix://" + sock_; }

  // Every required field, with recognisable secrets.
  std::vector<std::pair<std::string, std::string>> full() const {
    return {{"tqs_public", std::string(32, 'T')},
            {"sek_secret", std::string(32, '\xA1')},
            {"sek_public", std::string(32, 'P')},
            {"sek_valid_from", be(72623859790382856ull, 8)},
            {"sek_valid_until", be(200, 8)},
            {"verifier_secret", std::string(32, '\xB2')},
            {"k_session_root", std::string(32, '\xC3')},
            {"current_epoch", be(9, 8)}};
  }

  test_support::SocketRoot root_;
  std::string sock_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::Daemon> redis_;
};

TEST_F(Substrate, PrintsTheRedactedReportOverTcpAndUnix) {
  auto fields = full();
  fields.emplace_back("audience", std::string("a\"b\\c\td\xC2\x85"));
  fields.emplace_back("status", "suspended");
  fields.emplace_back("pk_c", std::string(31, 'k'));  // wrong length: read as absent
  fields.emplace_back("trust_level", "");
  fields.emplace_back("require_attestation", "");
  fields.emplace_back("unknown_field", "ignored");
  hset("brelk:session:7", fields);
  const std::string report =
      "session_id: 7\ncurrent_epoch: 9\nstatus: Suspended\naudience: Some(\"a\\\"b\\\\c\\td\\u{85}\")\n"
      "scope_ceiling: None\nk_session_root: [REDACTED 32 bytes]\nverifier_secret: [REDACTED 32 bytes]\n"
      "sek_valid_from..until: 72623859790382856..200\n";
  for (const auto& url : {tcp(), unix_url()}) {
    auto r = fetch("7", url);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report) << url;
    for (char c : {'\xA1', '\xB2', '\xC3'}) {
      EXPECT_EQ(r.out.find(std::string(4, c)), std::string::npos);
      EXPECT_EQ(r.err.find(std::string(4, c)), std::string::npos);
    }
    for (std::string hex : {"a1a1a1a1", "b2b2b2b2", "c3c3c3c3", "A1A1A1A1"})
      EXPECT_EQ(r.out.find(hex), std::string::npos);
  }
  // Status absent reads as Active; an audience that is not UTF-8 prints as
  // replacement characters.
  auto plain = full();
  plain.emplace_back("audience", "\xff\xfe");
  hset("brelk:session:8", plain);
  auto r = fetch("8", unix_url());
  EXPECT_NE(r.out.find("status: Active\naudience: Some(\"\xEF\xBF\xBD\xEF\xBF\xBD\")\n"), std::string::npos) << r.out;
}

TEST_F(Substrate, FailuresAndTheMissingSession) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string err;
  };
  auto epoch_text = full();
  epoch_text.back().second = "7";
  auto bad_status = full();
  bad_status.emplace_back("status", "Active");
  auto created_short = std::vector<std::pair<std::string, std::string>>{{"session_created_at", std::string(7, '\1')}};
  const Case cases[] = {
      {"11", epoch_text, "Error: get_session: invalid field length for current_epoch: expected 8, got 1\n"},
      {"12", bad_status, "Error: get_session: invalid field value for status: Active\n"},
      {"13", {{"audience", "x"}, {"org_id", "o"}}, "Error: get_session: missing field: tqs_public\n"},
      {"14", created_short, "Error: get_session: invalid field length for session_created_at: expected 8, got 7\n"},
  };
  for (const auto& c : cases) {
    hset("brelk:session:" + c.id, c.fields);
    auto r = fetch(c.id, tcp());
    EXPECT_EQ(r.status, 1) << c.id;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  auto none = fetch("43", unix_url());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no session found for 43\n");
  command({"SET", "brelk:session:44", "a string"});
  auto wrong = fetch("44", tcp());
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Error: get_session: redis error: WRONGTYPE")) << wrong.err;
  // A field name that is not UTF-8 is a client error, not a decoded row.
  hset("brelk:session:45", {{"\xff", "x"}});
  EXPECT_TRUE(fetch("45", tcp()).err.starts_with("Error: get_session: redis error: "));
}

TEST_F(Substrate, UrlsAndConnecting) {
  // TLS is refused before any connection; the password never shows.
  auto tls = fetch("1", "rediss://user:hunter2pw@127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(tls.status, 1);
  EXPECT_TRUE(tls.err.starts_with("Error: redis client open: ")) << tls.err;
  EXPECT_EQ(tls.err.find("hunter2pw"), std::string::npos);
  auto other = fetch("1", "http://127.0.0.1/");
  EXPECT_TRUE(other.err.starts_with("Error: redis client open: ")) << other.err;
  e2e::Options o;
  o.unset = {"VESK_CUSTOMER_REDIS_URL", "VESK_LOG"};
  EXPECT_EQ(e2e::run(e2e::manager_bin(), {"substrate-fetch", "1"}, o).err,
            "Error: VESK_CUSTOMER_REDIS_URL not set\n");
  // A wrong password fails every attempt without repeating it.
  command({"CONFIG", "SET", "requirepass", "right-one"});
  auto wrongpass = fetch("1", "redis://:hunter2pw@127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(wrongpass.status, 1);
  EXPECT_TRUE(wrongpass.err.starts_with("Error: redis connect: ")) << wrongpass.err;
  EXPECT_EQ(wrongpass.err.find("hunter2pw"), std::string::npos);
  auto rightpass = fetch("2", "redis://:right-one@127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(rightpass.out, "no session found for 2\n") << rightpass.err;
}

TEST_F(Substrate, AServerThatStartsLateIsReached) {
  redis_.reset();
  std::error_code ec;
  fs::remove(sock_, ec);
  start_redis(500ms);
  auto r = fetch("5", tcp());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no session found for 5\n");
}

}  // namespace sdk_test
