// The identity broker as a real process: the state-key hand-over, the sealed
// state file, byte-exact replies on its assembler and supervisor sockets, its
// settings, an inherited supervisor listener, OAuth code exchanges against a
// TLS token endpoint (one of them silent) and against a real OpenID provider,
// whose refresh rotation and revocation the broker's refresh follows.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_in_child.hpp"
#include "common/async_flag.hpp"
#include "common/async_runtime.hpp"
#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/sha256.hpp"
#include "daemon.hpp"
#include "flood.hpp"
#include "eib_bin/refresh.hpp"
#include "eib_bin/state.hpp"
#include "http/private_hosts.hpp"
#include "http/testing.hpp"
#include "http/unanswered.hpp"
#include "oidc_provider.hpp"
#include "private_resolver.hpp"
#include "url/url.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace eib_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::ProcessOptions;
using test_support::SocketRoot;
using ::testing::HasSubstr;

constexpr std::string_view kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kOtherUuid = "00000000-0000-4000-8000-000000000001";
constexpr std::uint32_t kNobody = 65534;

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + std::string(body);
}

std::string key_json(std::size_t n, int fill) {
  std::string k = "{\"key\":[";
  for (std::size_t i = 0; i < n; ++i) k += (i ? "," : "") + std::to_string(fill);
  return k + "]}";
}

// A blocking client on a Unix socket, with a read deadline.
class Client {
 public:
  explicit Client(const std::string& path, time_t read_limit_secs = 20) : fd_(test_support::connect_to(path)) {
    timeval tv{read_limit_secs, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(std::string_view json) { send_raw(frame(json)); }
  std::string read_n(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // The body of one JSON frame; "<closed>" when the stream ended first.
  std::string read() {
    auto head = read_n(4);
    if (head.size() < 4) return "<closed>";
    const std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                            (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
    return read_n(n);
  }
  std::string ask(std::string_view json) {
    send(json);
    return read();
  }
  // Every byte up to the end of the stream; "<read failed>" when the
  // stream broke or stayed open past the read limit instead of ending.
  std::string rest() {
    std::string out;
    char buf[512];
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return out;
      if (r < 0) return "<read failed>";
      out.append(buf, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
};

std::string open_state(const std::filesystem::path& file, int fill) {
  const std::string cmd = "python3 -c 'import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                          "d=open(sys.argv[1],\"rb\").read()\n"
                          "sys.stdout.write(AESGCM(bytes([" +
                          std::to_string(fill) + "])*32).decrypt(d[:12],d[12:],b\"\").decode())' " + file.string() +
                          " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Broker {
  SocketRoot dir;
  std::string auth = dir.path() + "/auth-to-eib.sock";
  std::string assembler = dir.path() + "/eib-assembler.sock";
  std::string supervisor = dir.path() + "/eib-supervisor.sock";
  std::filesystem::path state = std::filesystem::path(dir.path()) / "state";
  std::uint32_t assembler_uid = ::geteuid();
  std::uint32_t authenticator_uid = ::geteuid();
  std::vector<std::string> extra_args;
  ProcessOptions opts;

  Broker() {
    opts.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_LOG", "debug"}};
    opts.unset = {"VESK_PRODUCTION_MODE", "VESK_AUTH_UUID", "VESK_EIB_DESTINATION_BINDING", "VESK_EIB_ENDPOINT_ALLOWLIST",
                  "VESK_EIB_TLS_TRUST_ANCHORS", "VESK_EIB_SUPERVISOR_LISTEN_FD", "VESK_EIB_DEV_SEED_BEARER"};
  }
  std::vector<std::string> args() const {
    const std::string me = std::to_string(::geteuid());
    std::vector<std::string> a = {"eib", "--auth-uuid", std::string(kUuid), "--state-dir=" + state.string(),
                                  "--auth-socket", auth, "--assembler-socket", assembler, "--supervisor-socket",
                                  supervisor, "--authenticator-uid", std::to_string(authenticator_uid), "--assembler-uid",
                                  std::to_string(assembler_uid), "--supervisor-uid", me};
    a.insert(a.end(), extra_args.begin(), extra_args.end());
    return a;
  }
  // A token endpoint on 127.0.0.1: its CA as the extra trust anchor, its
  // origin allowlisted (loopback is otherwise refused as internal).
  void trust_provider(const std::string& ca_pem, const std::string& origin) {
    const std::string ca = dir.path() + "/ca.pem";
    std::ofstream(ca) << ca_pem;
    opts.env.emplace_back("VESK_EIB_TLS_TRUST_ANCHORS", ca);
    opts.env.emplace_back("VESK_EIB_ENDPOINT_ALLOWLIST", origin);
  }
  std::unique_ptr<Daemon> start() const { return std::make_unique<Daemon>(e2e::manager_bin(), args(), opts); }

  // Starts the broker and hands it the key.
  std::unique_ptr<Daemon> start_keyed(int fill = 7) const {
    auto d = start();
    EXPECT_TRUE(d->wait_for_socket(auth, 60s)) << d->err() << d->out();
    Client c(auth);
    c.send(key_json(32, fill));
    return d;
  }
  // The same, once both sockets serve.
  std::unique_ptr<Daemon> start_serving(int fill = 7) const {
    auto d = start_keyed(fill);
    EXPECT_TRUE(d->wait_for_socket(supervisor, 60s)) << d->out();
    EXPECT_TRUE(d->wait_for_socket(assembler, 60s)) << d->out();
    return d;
  }
};

TEST(EibDaemon, KeyHandOverIgnoresForeignPeersThenSealsAnEmptyStateOnStop) {
  Broker b;
  const bool root = ::geteuid() == 0;
  if (root) b.authenticator_uid = kNobody;  // the authenticator runs as its own principal
  auto d = b.start();
  ASSERT_TRUE(d->wait_for_socket(b.auth, 60s)) << d->out();
  if (root) {
    // Another uid (ours) connects first: it reads nothing, and its
    // connection neither ends nor extends the wait.
    Client intruder(b.auth);
    ASSERT_TRUE(intruder.ok());
    intruder.send(key_json(32, 9));
    EXPECT_EQ(intruder.read(), "<closed>");
    EXPECT_TRUE(d->wait_for_line("auth-to-eib connection REJECTED (peer auth); awaiting authentic peer", 20s));
  }
  auto hand_over = [&] {
    Client c(b.auth);
    if (!c.ok()) return 2;
    c.send(key_json(32, 7));
    return c.read() == "<closed>" ? 0 : 1;  // nothing is written back
  };
  EXPECT_EQ(root ? test_support::as_uid(kNobody, hand_over) : hand_over(), 0);
  ASSERT_TRUE(d->wait_for_socket(b.supervisor, 60s)) << d->out();
  EXPECT_FALSE(std::filesystem::exists(b.auth));
  EXPECT_TRUE(d->wait_for_line("EIB state loaded", 20s));
  d->signal(SIGTERM);
  ASSERT_EQ(d->wait_exit(60s), 0) << d->out();
  EXPECT_THAT(d->out(), HasSubstr("vesk-eib starting version=0.10.49"));
  EXPECT_THAT(d->out(), HasSubstr("SIGTERM received; shutting down"));
  EXPECT_THAT(d->out(), HasSubstr("vesk-eib exited cleanly"));
  const auto file = b.state / "state.enc";
  EXPECT_EQ(std::filesystem::file_size(file), 41u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(b.state), 0700u);
  EXPECT_EQ(open_state(file, 7), R"({"grants":[]})");
  EXPECT_FALSE(std::filesystem::exists(b.assembler));
  EXPECT_FALSE(std::filesystem::exists(b.supervisor));

  // The same file under another key does not open.
  b.authenticator_uid = ::geteuid();
  auto again = b.start();
  ASSERT_TRUE(again->wait_for_socket(b.auth, 60s));
  Client c(b.auth);
  c.send(key_json(32, 8));
  EXPECT_EQ(again->wait_exit(60s), 1);
  EXPECT_THAT(again->out(),
              HasSubstr("vesk-eib exiting with error: state load: decrypt: aes-gcm decryption / tag verification failed"));
}

// A second broker started on the key hand-off path where a live one waits
// is refused (exit 1, the path named) without disturbing it: the first is
// sent no connection (it reads one key in its life, from the first
// authentic peer), and it then takes its key from the authenticator and
// serves.
TEST(EibDaemon, ASecondBrokerOnALiveBrokersHandOffPathIsRefusedAndTheFirstTakesItsKey) {
  Broker b;
  auto first = b.start();
  ASSERT_TRUE(first->wait_for_socket(b.auth, 60s)) << first->out();
  Broker other;  // its own state and sockets, the first's hand-off path
  other.auth = b.auth;
  auto second = other.start();
  EXPECT_EQ(second->wait_exit(60s), 1) << second->out();
  EXPECT_THAT(second->out(), HasSubstr("key handoff: bind " + b.auth + ": " + b.auth +
                                       " already has a live listener — refusing to displace it"));
  EXPECT_TRUE(std::filesystem::is_socket(b.auth));
  EXPECT_THAT(first->out(), ::testing::Not(HasSubstr("connection REJECTED")));

  Client c(b.auth);
  ASSERT_TRUE(c.ok());
  c.send(key_json(32, 7));
  EXPECT_EQ(c.read(), "<closed>");
  ASSERT_TRUE(first->wait_for_socket(b.supervisor, 60s)) << first->out();
  EXPECT_TRUE(first->wait_for_line("EIB state loaded", 20s)) << first->out();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(60s), 0) << first->out();
}

// A FIFO, a directory or a link to /dev/zero at the state file: the start
// ends at once with the load's error naming the file, never waiting on the
// FIFO (the start and the stop both wait for that read) or reading the
// device without end.
TEST(EibDaemon, AStateFileThatIsNoRegularFileEndsTheStartAtOnce) {
  struct Row {
    const char* kind;
    const char* error;
  } rows[] = {{"fifo", "not a regular file"}, {"directory", "Is a directory (os error 21)"}, {"zero", "not a regular file"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    Broker b;
    const auto file = b.state / "state.enc";
    std::filesystem::create_directories(b.state);
    if (row.kind == std::string_view("fifo")) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    if (row.kind == std::string_view("directory")) std::filesystem::create_directory(file);
    if (row.kind == std::string_view("zero")) std::filesystem::create_symlink("/dev/zero", file);
    auto d = b.start_keyed();
    // A liveness bound: a start that waits on the FIFO never ends.
    EXPECT_EQ(d->wait_exit(60s), 1) << d->out();
    EXPECT_THAT(d->out(), HasSubstr(std::string("vesk-eib exiting with error: state load: io: ") + row.error +
                                    " (reading \"" + file.string() + "\")"));
  }
}

// A state directory that is not the broker's own (a link, a file, another
// uid's directory with a state file planted in it) ends the start at once,
// naming it and its owner: before the key hand-off socket is bound, and with
// nothing in it read or changed.
TEST(EibDaemon, AStateDirectoryNotItsOwnEndsTheStartBeforeAnythingIsBound) {
  const std::string me = std::to_string(::geteuid());
  struct Row {
    const char* kind;
    std::string said;  // after the directory's name
  };
  std::vector<Row> rows = {{"link", " is a symbolic link (owned by uid " + me + ")"},
                           {"file", " is not a directory (owned by uid " + me + ")"}};
  if (::geteuid() == 0)
    rows.push_back({"foreign", " belongs to uid 65534, not to this broker's uid 0: another principal made it or holds it"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    Broker b;
    const auto target = std::filesystem::path(b.dir.path()) / "target";
    std::filesystem::create_directory(target);
    if (row.kind == std::string_view("link")) std::filesystem::create_directory_symlink(target, b.state);
    if (row.kind == std::string_view("file")) std::ofstream(b.state) << "x";
    if (row.kind == std::string_view("foreign")) {
      std::filesystem::create_directory(b.state);
      ::chmod(b.state.c_str(), 0755);
      std::ofstream(b.state / "state.enc") << "planted";
      ASSERT_EQ(::chown(b.state.c_str(), kNobody, kNobody), 0);
    }
    auto d = b.start();
    EXPECT_EQ(d->wait_exit(60s), 1) << d->out();
    EXPECT_THAT(d->out(), HasSubstr("vesk-eib exiting with error: state load: io: the state directory \"" +
                                    b.state.string() + "\"" + row.said + ", so nothing in it is read or written."));
    EXPECT_THAT(d->out(), ::testing::Not(HasSubstr("auth-to-eib socket bound")));
    EXPECT_FALSE(std::filesystem::exists(b.auth));
    EXPECT_TRUE(std::filesystem::is_empty(target));
    if (row.kind == std::string_view("foreign")) {
      EXPECT_EQ(mode_of(b.state), 0755u);
      EXPECT_EQ(brelk::read_whole_file(b.state / "state.enc", 100).value_or("?"), "planted");
    }
  }
}

TEST(EibDaemon, BadKeyFramesAndAMissingKeyEndStartUp) {
  struct Row {
    std::string bytes;
    std::string want;
  };
  const std::vector<Row> rows = {
      {frame(key_json(31, 1)), "key handoff: read frame: invalid payload: "},
      {frame(key_json(33, 1)), "key handoff: read frame: invalid payload: "},
      {frame(""), "key handoff: read frame: invalid payload: "},
      {std::string("\x00\x01\x00\x01", 4), "key handoff: read frame: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    Broker b;
    auto d = b.start();
    ASSERT_TRUE(d->wait_for_socket(b.auth, 60s));
    Client c(b.auth);
    c.send_raw(row.bytes);
    EXPECT_EQ(d->wait_exit(60s), 1);
    EXPECT_THAT(d->out(), HasSubstr("vesk-eib exiting with error: " + row.want));
    EXPECT_FALSE(std::filesystem::exists(b.state));
  }
  Broker b;
  b.extra_args = {"--auth-handoff-timeout-secs", "1"};
  auto d = b.start();
  EXPECT_EQ(d->wait_exit(60s), 1);
  EXPECT_THAT(d->out(), HasSubstr("vesk-eib exiting with error: key handoff: authenticator did not deliver "
                                  "state-encryption key within timeout"));
}

const std::string kDeliver =
    R"({"kind":"DeliverExchangedGrant","provider":"gh","auth_uuid":")" + std::string(kUuid) +
    R"(","access_token":"tok","refresh_token":null,"expires_at":4102444800,"scopes":["repo"],"account_ref":null,)"
    R"("allowed_tools":["fetch"],"destination":null,"provider_config":null})";

std::string bearer_request(std::string_view kind, std::string_view uuid, std::string_view provider,
                           std::string_view tool) {
  return R"({"kind":")" + std::string(kind) + R"(","provider":")" + std::string(provider) + R"(","auth_uuid":")" +
         std::string(uuid) + R"(","requesting_tool":")" + std::string(tool) + R"(","destination":null})";
}

TEST(EibDaemon, GrantsAreServedByteForByteInCheckOrderAndSealedOnShutdown) {
  Broker b;
  if (::geteuid() == 0) b.assembler_uid = kNobody;  // the assembler runs as its own principal
  auto d = b.start_serving();
  Client sup(b.supervisor);
  EXPECT_EQ(sup.ask(kDeliver), R"({"kind":"GrantInitiated","provider":"gh","expires_at":4102444800,"scopes":["repo"]})");
  std::string foreign = kDeliver;
  foreign.replace(foreign.find(kUuid), kUuid.size(), kOtherUuid);
  // Filed under another agent's UUID, which the assembler side never serves.
  EXPECT_EQ(sup.ask(foreign), R"({"kind":"GrantInitiated","provider":"gh","expires_at":4102444800,"scopes":["repo"]})");
  EXPECT_EQ(sup.ask(R"({"kind":"RefreshGrant","provider":"a","auth_uuid":")" + std::string(kUuid) +
                    R"(","provider_config":{"provider":"b","auth_url":"https://x.example.com/a","token_url":)"
                    R"("https://x.example.com/t","client_id":"c","redirect_uri":"https://x.example.com/r","scopes":[]}})"),
            R"({"kind":"Error","reason":"provider mismatch: request='a' config='b'"})");

  const std::vector<std::pair<std::string, std::string>> table = {
      {bearer_request("GetBearerToken", kUuid, "gh", "fetch"),
       R"({"kind":"BearerTokenResponse","access_token":"tok","expires_at":4102444800,"scopes":["repo"],"account_ref":null})"},
      {bearer_request("BearerTokenAvailabilityQuery", kUuid, "gh", "fetch"), R"({"kind":"Available","expires_at":4102444800})"},
      {bearer_request("GetBearerToken", kOtherUuid, "gh", "fetch"),
       R"({"kind":"Unavailable","reason":"auth_uuid not served by this broker"})"},
      {bearer_request("GetBearerToken", kUuid, "x", "fetch"), R"({"kind":"Unavailable","reason":"no grant for provider 'x'"})"},
      {bearer_request("GetBearerToken", kUuid, "gh", "other"),
       R"({"kind":"Unavailable","reason":"requesting tool not authorized for this grant"})"},
  };
  // The assembler side, under the assembler's uid: one connection, many
  // requests, one reply each in order.
  auto ask_all = [&](const std::vector<std::string>& requests) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    auto client = [&] {
      Client c(b.assembler);
      std::string all;
      for (const auto& r : requests) all += c.ask(r) + "\n";
      return ::write(pipefd[1], all.data(), all.size()) == static_cast<ssize_t>(all.size()) ? 0 : 1;
    };
    const pid_t pid = ::geteuid() == 0 ? test_support::spawn_as_uid(b.assembler_uid, client) : ::fork();
    if (pid == 0) ::_exit(client());
    ::close(pipefd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    test_support::wait_child(pid);
    return got;
  };
  std::vector<std::string> requests;
  std::string want;
  for (const auto& [req, reply] : table) {
    requests.push_back(req);
    want += reply + "\n";
  }
  EXPECT_EQ(ask_all(requests), want);

  EXPECT_EQ(sup.ask(R"({"kind":"Suspend"})"), R"({"kind":"Ok"})");
  EXPECT_EQ(ask_all({table[0].first}), R"({"kind":"Unavailable","reason":"suspended"})"
                                       "\n");
  EXPECT_EQ(sup.ask(R"({"kind":"Resume"})"), R"({"kind":"Ok"})");
  EXPECT_EQ(ask_all({table[0].first}), table[0].second + "\n");

  EXPECT_EQ(sup.ask(R"({"kind":"Shutdown"})"), R"({"kind":"Ok"})");
  EXPECT_EQ(sup.read(), "<closed>");
  ASSERT_EQ(d->wait_exit(60s), 0) << d->out();
  const std::string sealed = open_state(b.state / "state.enc", 7);
  auto sealed_grant = [](std::string_view uuid) {
    return R"(\[\[")" + std::string(uuid) +
           R"(","gh"\],\{"provider":"gh","access_token":"tok","refresh_token":"","expires_at":4102444800,)"
           R"("scopes":\["repo"\],"obtained_at":[0-9]+,"account_ref":null,"allowed_tools":\["fetch"\],)"
           R"("destination":null\}\])";
  };
  EXPECT_TRUE(std::regex_match(
      sealed, std::regex(R"(\{"grants":\[)" + sealed_grant(kUuid) + "," + sealed_grant(kOtherUuid) + R"(\]\})")))
      << sealed;

  // Restarted on the same file, the grant is served again; Revoke ends that.
  auto again = b.start_serving();
  EXPECT_EQ(ask_all({table[0].first}), table[0].second + "\n");
  Client sup2(b.supervisor);
  EXPECT_EQ(sup2.ask(R"({"kind":"Revoke"})"), R"({"kind":"Ok"})");
  EXPECT_EQ(ask_all({table[0].first}), R"({"kind":"Unavailable","reason":"revoked"})"
                                       "\n");
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(60s), 0);
  EXPECT_EQ(open_state(b.state / "state.enc", 7), R"({"grants":[]})");
}

// Tokens obtained elsewhere: the refusals, in check order, come before
// anything is stored; an accepted grant is logged as not renewable when it
// has no refresh token, and as never renewed when it has one and no
// provider configuration to renew it with.
TEST(EibDaemon, DeliveredGrantsAreRefusedInCheckOrderOrStoredWithTheirRenewalEvent) {
  Broker b;
  auto d = b.start_serving();
  const auto base = nlohmann::ordered_json::parse(kDeliver);
  const nlohmann::ordered_json config = {{"provider", "gh"},
                                         {"auth_url", "https://x.example.com/a"},
                                         {"token_url", "https://x.example.com/t"},
                                         {"client_id", "c"},
                                         {"redirect_uri", "https://x.example.com/r"},
                                         {"scopes", nlohmann::ordered_json::array()}};
  auto config_of = [&](std::string provider) {
    auto c = config;
    c["provider"] = std::move(provider);
    return c;
  };
  auto refused = [](std::string reason) {
    return nlohmann::ordered_json{{"kind", "Error"}, {"reason", std::move(reason)}}.dump();
  };
  auto granted = [](const std::string& provider) {
    return R"({"kind":"GrantInitiated","provider":")" + provider + R"(","expires_at":4102444800,"scopes":["repo"]})";
  };
  constexpr std::string_view kNoRefresh =
      " INFO vesk_eib_bin::ipc_loop: Z3 grant delivered with no STS refresh token — not auto-refreshable; re-exchange "
      "on expiry is the Manager's responsibility (D-66-3)";
  constexpr std::string_view kNeverRefreshed =
      " WARN vesk_eib_bin::ipc_loop: Z3 grant delivered WITH a refresh token but no provider_config — the §45.6 "
      "auto-refresh task skips grants with no registered config, so this grant will never refresh. Send "
      "provider_config alongside a refresh token.";
  struct Row {
    nlohmann::ordered_json changes;
    std::string reply;
    std::string_view event;  // empty: nothing logged
  };
  const std::vector<Row> rows = {
      {{{"provider", " \t "}}, refused("provider must not be empty"), {}},
      {{{"provider", ""}, {"access_token", ""}}, refused("provider must not be empty"), {}},
      {{{"access_token", ""}}, refused("access_token must not be empty"), {}},
      {{{"provider", "gh"}, {"provider_config", config_of("g\"h\n")}},
       refused(R"(provider_config.provider "g\"h\n" does not match provider "gh")"), {}},
      {{{"provider", "p-both"}, {"refresh_token", "rt"},
        {"provider_config", config_of("p-both")}},
       granted("p-both"), {}},
      {{{"provider", "p-info"}, {"access_token", " "}}, granted("p-info"), kNoRefresh},
      {{{"provider", "p-warn"}, {"refresh_token", "rt"}}, granted("p-warn"), kNeverRefreshed},
  };
  Client sup(b.supervisor);
  for (const auto& row : rows) {
    auto request = base;
    for (const auto& [k, v] : row.changes.items()) request[k] = v;
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(sup.ask(request.dump()), row.reply);
  }
  // Each event names the agent and the provider; the rows are served in
  // turn, so once the last one's event is out every earlier one is too.
  for (const auto& row : rows) {
    if (row.event.empty()) continue;
    EXPECT_TRUE(d->wait_for_line(std::string(row.event) + " auth_uuid=" + std::string(kUuid) + " provider=" +
                                     row.changes["provider"].get<std::string>(),
                                 20s))
        << d->out();
  }
  std::size_t events = 0;
  for (const auto& line : d->lines()) events += line.find("Z3 grant delivered") != std::string::npos;
  EXPECT_EQ(events, 2u) << d->out();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(60s), 0);
}

TEST(EibDaemon, SettingsAreRefusedOrAudited) {
  // A value set but not UTF-8 is refused by name, never read as unset (no
  // allowlist, the default binding).
  for (const auto& [name, value, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"VESK_EIB_DESTINATION_BINDING", "Strict",
            "VESK_EIB_DESTINATION_BINDING: unrecognized value \"strict\"                  "
            "(expected one of: off, enforce_when_bound, required)"},
           {"VESK_EIB_DESTINATION_BINDING", "required\xff", "VESK_EIB_DESTINATION_BINDING is set to a non-UTF-8 value"},
           {"VESK_EIB_ENDPOINT_ALLOWLIST", "https://idp.example.com\xff",
            "VESK_EIB_ENDPOINT_ALLOWLIST is set to a non-UTF-8 value"}}) {
    SCOPED_TRACE(name);
    Broker b;
    b.opts.env.emplace_back(name, value);
    auto d = b.start_keyed();
    EXPECT_EQ(d->wait_exit(60s), 1);
    EXPECT_THAT(d->out(), HasSubstr(text));
    EXPECT_THAT(d->out(), ::testing::Not(HasSubstr("OAuth endpoint allowlist resolved")));
  }
  const auto pki = vesk_http::testing::TestPki::make();
  Broker b;
  const std::string bundle = b.dir.path() + "/anchors.pem";
  std::ofstream(bundle) << pki.ca.cert_pem << "an operator's note\n" << pki.untrusted.cert_pem;
  b.opts.env.emplace_back("VESK_EIB_TLS_TRUST_ANCHORS", " " + bundle + " ");
  b.opts.env.emplace_back("VESK_EIB_ENDPOINT_ALLOWLIST", " https://IdP.example.com:443/ ,, https://10.0.0.5:8443,");
  auto d = b.start_serving();
  ASSERT_TRUE(d->wait_for_line("operator TLS trust anchors resolved", 20s)) << d->out();
  auto subject = [&](const std::string& pem) {
    const std::string f = b.dir.path() + "/one.pem";
    std::ofstream(f) << pem;
    std::string out;
    FILE* p = ::popen(("openssl x509 -noout -subject -nameopt RFC2253 -in " + f).c_str(), "r");
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  const std::string out = d->out();
  EXPECT_THAT(out, HasSubstr(subject(pki.ca.cert_pem)));
  EXPECT_THAT(out, HasSubstr(subject(pki.untrusted.cert_pem)));
  EXPECT_THAT(out, HasSubstr("index=1"));
  EXPECT_THAT(out, HasSubstr("trust_anchors=2"));
  EXPECT_THAT(out, HasSubstr("origin=https://idp.example.com would_be_refused_by_default=false"));
  EXPECT_THAT(out, HasSubstr("would_be_refused_by_default=true"));
  EXPECT_THAT(out, HasSubstr("allowlist_entries=2"));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(60s), 0);
}

TEST(EibDaemon, AnInheritedSupervisorListenerIsAdoptedAndLeftInPlace) {
  Broker b;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited across exec
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, b.supervisor.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  b.opts.env.emplace_back("VESK_EIB_SUPERVISOR_LISTEN_FD", std::to_string(fd));
  // A control plane under the supervisor's own uid is that one uid, accepted once.
  const std::string me = std::to_string(::geteuid());
  b.extra_args = {"--control-plane-uid", me};
  auto d = b.start_serving();
  ::close(fd);
  ASSERT_TRUE(d->wait_for_line("eib-supervisor: adopted the root-bound inherited listener", 20s)) << d->out();
  EXPECT_THAT(d->out(), HasSubstr("control_plane_uid=Some(" + me + ") accepted_uids=[" + me + "] "));
  Client sup(b.supervisor);
  EXPECT_EQ(sup.ask(R"({"kind":"Shutdown"})"), R"({"kind":"Ok"})");
  EXPECT_EQ(d->wait_exit(60s), 0);
  EXPECT_THAT(d->out(), HasSubstr("EIB peer authenticated (accepted-set gate) peer_uid=" + std::to_string(::geteuid())));
  EXPECT_THAT(d->out(), HasSubstr("expected_uids=[" + std::to_string(::geteuid()) + "]"));
  EXPECT_TRUE(std::filesystem::exists(b.supervisor));
  EXPECT_FALSE(std::filesystem::exists(b.assembler));
}

TEST(EibDaemon, CodeExchangeAgainstATlsTokenEndpoint) {
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [](const vesk_http::testing::RecordedRequest& r) {
    if (r.body.find("code_verifier=good") == std::string::npos)
      return vesk_http::testing::Reply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"};
    return vesk_http::testing::Reply{200,
                                     {{"Content-Type", "application/json"}},
                                     R"({"access_token":"at","token_type":"Bearer","expires_in":120,"scope":"repo"})"};
  });
  Broker b;
  b.trust_provider(pki.ca.cert_pem, idp.base_url());
  auto d = b.start_serving();
  auto initiate = [&](std::string_view verifier) {
    return R"({"kind":"InitiateOAuthGrant","provider":"gh","auth_uuid":")" + std::string(kUuid) +
           R"(","authorization_code":"code","pkce_verifier":")" + std::string(verifier) +
           R"(","provider_config":{"provider":"gh","auth_url":")" + idp.base_url() + R"(/authorize","token_url":")" +
           idp.base_url() + R"(/token","client_id":"cid","client_secret":"s+:/","redirect_uri":"https://app.example.com/cb",)"
           R"("scopes":["x"]},"account_ref":"acct","allowed_tools":[]})";
  };
  Client sup(b.supervisor);
  EXPECT_EQ(sup.ask(initiate("bad")),
            R"j({"kind":"Error","reason":"oauth exchange failed: refresh token rejected by provider (grant likely revoked)"})j");
  const std::string granted = sup.ask(initiate("good"));
  EXPECT_THAT(granted, ::testing::MatchesRegex(R"(\{"kind":"GrantInitiated","provider":"gh","expires_at":[0-9]+,"scopes":\["repo"\]\})"));
  Client asm_client(b.assembler);
  EXPECT_THAT(asm_client.ask(bearer_request("GetBearerToken", kUuid, "gh", "any")),
              ::testing::MatchesRegex(R"(\{"kind":"BearerTokenResponse","access_token":"at","expires_at":[0-9]+,"scopes":\["repo"\],"account_ref":"acct"\})"));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(60s), 0);
}

// A code exchange with the provider at `origin` (its /authorize and /token).
std::string initiate_at(const std::string& origin) {
  return R"({"kind":"InitiateOAuthGrant","provider":"gh","auth_uuid":")" + std::string(kUuid) +
         R"(","authorization_code":"code","pkce_verifier":"v","provider_config":{"provider":"gh","auth_url":")" +
         origin + R"(/authorize","token_url":")" + origin +
         R"(/token","client_id":"cid","redirect_uri":"https://app.example.com/cb","scopes":["x"]},"account_ref":null,"allowed_tools":[]})";
}

// A token endpoint that accepts the request and never answers holds the
// supervisor socket only until the token request's deadline; the command
// gets its error and the socket serves the next one.
TEST(EibDaemon, ASilentProviderEndsItsCommandAtTheDeadline) {
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [](const vesk_http::testing::RecordedRequest&) {
    vesk_http::testing::Reply r{200, {{"Content-Type", "application/json"}}, R"({"access_token":"late","token_type":"Bearer"})"};
    r.delay = std::chrono::minutes(10);
    return r;
  });
  Broker b;
  b.trust_provider(pki.ca.cert_pem, idp.base_url());
  auto d = b.start_serving();
  const std::string initiate = initiate_at(idp.base_url());
  {
    Client sup(b.supervisor, 180);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = sup.ask(initiate);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(reply, HasSubstr(R"({"kind":"Error","reason":"oauth exchange failed: http transport error: )"));
    EXPECT_EQ(idp.requests().size(), 1u);
    EXPECT_GE(waited, 25s);  // the token request's 30 s, not the 10 s frame limit
    EXPECT_LT(waited, 120s);
    // The same connection goes on…
    EXPECT_EQ(sup.ask(kDeliver), R"({"kind":"GrantInitiated","provider":"gh","expires_at":4102444800,"scopes":["repo"]})");
  }
  // …and so does the next one.
  Client next(b.supervisor);
  EXPECT_EQ(next.ask(R"({"kind":"Shutdown"})"), R"({"kind":"Ok"})");
  EXPECT_EQ(d->wait_exit(60s), 0) << d->out();
}

// A token endpoint whose name has two addresses (a private /etc/hosts, in a
// child that starts the broker inside its mount namespace): the first drops
// SYNs, the second accepts and never answers. The code exchange gets its
// error when its 30 s are up, not later, and the command sent behind it on
// another connection (supervisor commands are served one at a time) is then
// served.
std::string two_address_exchange_case() {
  using namespace vesk_http::testing;
  test_support::TempDir hosts_dir("eib-two-addresses");
  if (auto failed = enter_private_hosts(hosts_dir.path(), "127.0.0.2 twoaddr.test\n127.0.0.3 twoaddr.test\n");
      !failed.empty())
    return failed;
  std::uint16_t port = 0;
  int first = -1;
  int second = -1;
  for (int tries = 0; tries < 20 && second < 0; ++tries) {
    if (first >= 0) ::close(first);
    first = listen_at("127.0.0.2", 0, 0, &port);
    if (first >= 0) second = listen_at("127.0.0.3", port, 16);
  }
  std::vector<int> fillers;
  if (second < 0) return "no port free on both 127.0.0.2 and 127.0.0.3";
  if (!fill_accept_queue(first, fillers)) return "the first address's accept queue never filled";
  const auto pki = TestPki::make();
  const std::string origin = "https://twoaddr.test:" + std::to_string(port);
  Broker b;
  b.trust_provider(pki.ca.cert_pem, origin);
  auto d = b.start_serving();
  const std::string initiate = initiate_at(origin);
  Client exchange(b.supervisor, 180);
  Client behind(b.supervisor, 180);
  const auto start = std::chrono::steady_clock::now();
  exchange.send(initiate);
  std::this_thread::sleep_for(200ms);  // the exchange is served first
  behind.send(kDeliver);
  const std::string reply = exchange.read();
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string served = behind.read();
  std::string failure;
  if (reply.find(R"({"kind":"Error","reason":"oauth exchange failed: http transport error: )") != 0)
    failure = "the exchange's reply was " + reply;
  else if (waited < 25s || waited > 90s)  // its 30 s, with a loaded machine's room
    failure = "the exchange's reply came after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
  else if (served != R"({"kind":"GrantInitiated","provider":"gh","expires_at":4102444800,"scopes":["repo"]})")
    failure = "the command behind it got " + served;
  Client next(b.supervisor);
  if (failure.empty() && next.ask(R"({"kind":"Shutdown"})") != R"({"kind":"Ok"})") failure = "no Ok to Shutdown";
  if (failure.empty() && d->wait_exit(60s) != 0) failure = "the broker did not exit cleanly";
  for (int fd : fillers) ::close(fd);
  ::close(first);
  ::close(second);
  if (failure.empty() && ::testing::Test::HasFailure()) failure = "the broker did not start serving";
  return failure.empty() ? failure : failure + "\n" + d->out();
}

TEST(EibDaemon, ATokenEndpointWhoseAddressesStallEndsItsExchangeAtTheDeadlineAndTheNextCommandIsServed) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty())
    GTEST_SKIP() << refused << " (for a token endpoint name with two addresses)";
  test_support::expect_case_in_child(170, two_address_exchange_case);
}

// SIGTERM while a code exchange's token endpoint name is being looked up (a
// private resolver whose name server answers that name 200 ms after the
// question, as the broker stops): the command under way runs to its reply
// (the port refuses the connection), then the broker stops as on any stop,
// and nothing crashes.
std::string stop_while_resolving_case() {
  test_support::SilentNameServer server;
  test_support::TempDir dir("eib-stop-resolving");
  if (auto failed = test_support::use_private_resolver(dir.path(), server, test_support::kLoopbackHosts); !failed.empty())
    return failed;
  server.answer_after_named_delays("127.0.0.1");
  const auto pki = vesk_http::testing::TestPki::make();
  const std::string origin = "https://d200-token.test:9";
  Broker b;
  b.trust_provider(pki.ca.cert_pem, origin);
  auto d = b.start_serving();
  Client exchange(b.supervisor, 180);
  exchange.send(initiate_at(origin));
  for (int i = 0; i < 3000 && server.questions() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (server.questions() == 0) return "the token endpoint's name was never looked up\n" + d->out();
  d->signal(SIGTERM);
  const auto status = d->wait_exit(60s);
  const std::string out = d->out();
  if (status != 0)
    return (status ? "the broker's exit status was " + std::to_string(*status) : "the broker did not exit") + "\n" + out +
           d->err();
  for (const char* line : {"SIGTERM received; shutting down", "vesk-eib exited cleanly"})
    if (out.find(line) == std::string::npos) return std::string("no \"") + line + "\" line\n" + out;
  if (out.find("exchange failed unexpectedly") != std::string::npos) return "the cancelled exchange was reported as failing\n" + out;
  return {};
}

TEST(EibDaemon, StoppedWhileItsTokenEndpointNameIsLookedUpItExitsAsOnAnyStop) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty())
    GTEST_SKIP() << refused << " (for a name server answering as the broker stops)";
  test_support::expect_case_in_child(170, stop_while_resolving_case);
}

// A SIGTERM half a second into a code exchange whose token endpoint answers
// 2 s after the request: the provider has redeemed the one-time code by
// then, so the command under way runs to its reply and its grant is sealed
// before the broker exits; the idle connection beside it ends at the
// SIGTERM, unanswered. The stop logs no WARN or ERROR.
TEST(EibDaemon, ASigtermDuringACodeExchangeStillSealsAndAnswersTheGrant) {
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [](const vesk_http::testing::RecordedRequest&) {
    vesk_http::testing::Reply r{200, {{"Content-Type", "application/json"}},
                                R"({"access_token":"redeemed","token_type":"Bearer","expires_in":600,"scope":"repo"})"};
    r.delay = std::chrono::seconds(2);
    return r;
  });
  Broker b;
  b.trust_provider(pki.ca.cert_pem, idp.base_url());
  auto d = b.start_serving();
  Client idle(b.supervisor, 60);
  EXPECT_EQ(idle.ask(R"({"kind":"Resume"})"), R"({"kind":"Ok"})");
  Client exchange(b.supervisor, 60);
  exchange.send(initiate_at(idp.base_url()));
  for (int i = 0; i < 3000 && idp.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(idp.requests().size(), 1u) << d->out();
  std::this_thread::sleep_for(500ms);
  const auto mark = d->lines().size();
  d->signal(SIGTERM);
  EXPECT_THAT(exchange.read(),
              ::testing::MatchesRegex(R"(\{"kind":"GrantInitiated","provider":"gh","expires_at":[0-9]+,"scopes":\["repo"\]\})"));
  EXPECT_EQ(idle.read(), "<closed>");
  ASSERT_EQ(d->wait_exit(60s), 0) << d->out();
  EXPECT_THAT(open_state(b.state / "state.enc", 7), HasSubstr(R"("provider":"gh")"));
  EXPECT_THAT(open_state(b.state / "state.enc", 7), HasSubstr("redeemed"));
  EXPECT_THAT(test_support::warnings_and_errors(*d, mark), ::testing::IsEmpty()) << d->out();
}

// A grant past half its lifetime (expired at delivery, so the first pass,
// 30 s after the start, takes it) whose token endpoint rotates refresh
// tokens and answers `rt-old` after `delay`; `signalled` once the broker
// has been sent SIGTERM half a second into that refresh.
struct RefreshAtTheStop {
  vesk_http::testing::TestPki pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp{pki.localhost};
  Broker b;
  std::unique_ptr<Daemon> d;
  std::size_t mark = 0;  // the broker's lines before the SIGTERM

  explicit RefreshAtTheStop(std::chrono::milliseconds delay) {
    idp.route("POST", "/token", [delay](const vesk_http::testing::RecordedRequest& r) {
      if (r.body.find("refresh_token=rt-old") == std::string::npos)
        return vesk_http::testing::Reply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"};
      vesk_http::testing::Reply reply{200, {{"Content-Type", "application/json"}},
                                      R"({"access_token":"at-new","token_type":"Bearer","expires_in":600,)"
                                      R"("refresh_token":"rt-new","scope":"repo"})"};
      reply.delay = delay;
      return reply;
    });
    b.trust_provider(pki.ca.cert_pem, idp.base_url());
  }

  void signalled() {
    d = b.start_serving();
    const auto deliver = nlohmann::json{
        {"kind", "DeliverExchangedGrant"}, {"provider", "gh"},       {"auth_uuid", kUuid},
        {"access_token", "at-old"},        {"refresh_token", "rt-old"}, {"expires_at", 1},
        {"scopes", {"repo"}},
        {"provider_config",
         {{"provider", "gh"},
          {"auth_url", idp.base_url() + "/authorize"},
          {"token_url", idp.base_url() + "/token"},
          {"client_id", "cid"},
          {"redirect_uri", "https://app.example.com/cb"},
          {"scopes", {"repo"}}}}};
    {
      Client sup(b.supervisor);
      EXPECT_THAT(sup.ask(deliver.dump()), HasSubstr(R"("kind":"GrantInitiated")"));
    }
    for (int i = 0; i < 9000 && idp.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(idp.requests().size(), 1u) << d->out();
    std::this_thread::sleep_for(500ms);
    mark = d->lines().size();
    d->signal(SIGTERM);
  }

  nlohmann::json sealed() const { return nlohmann::json::parse(open_state(b.state / "state.enc", 7), nullptr, false); }
};

// A refresh pass the provider answers 2 s after the request, with a rotated
// refresh token: a SIGTERM half a second into it lets the refresh finish,
// and the new tokens are sealed before the broker exits (the provider has
// spent the old refresh token by then). The stop logs no WARN or ERROR.
TEST(EibDaemon, ASigtermDuringARefreshPassSealsTheRotatedRefreshToken) {
  RefreshAtTheStop at(2s);
  ASSERT_NO_FATAL_FAILURE(at.signalled());
  auto& d = at.d;
  ASSERT_EQ(d->wait_exit(60s), 0) << d->out();
  const auto sealed = at.sealed();
  ASSERT_FALSE(sealed.is_discarded()) << d->out();
  EXPECT_EQ(sealed["grants"][0][1]["refresh_token"], "rt-new") << sealed.dump();
  EXPECT_EQ(sealed["grants"][0][1]["access_token"], "at-new") << sealed.dump();
  EXPECT_EQ(at.idp.requests().size(), 1u);
  EXPECT_TRUE(d->wait_for_line("auto-refresh: grant refreshed", 1s)) << d->out();
  EXPECT_TRUE(d->wait_for_line("the refresh pass under way at the stop has finished", 1s)) << d->out();
  EXPECT_THAT(test_support::warnings_and_errors(*d, at.mark), ::testing::IsEmpty()) << d->out();
}

// The wait for that refresh is bounded by the stop's grace: a provider
// slower than that (here 25 s, inside the token request's deadline) is cut
// off, so the broker still saves its state, removes its sockets and exits
// cleanly before the supervisor's SIGKILL would come. It says why the
// grant keeps the tokens it had, once, and nothing more above INFO.
TEST(EibDaemon, ARefreshSlowerThanTheStopsGraceIsCutOffAndTheStateStillSealed) {
  RefreshAtTheStop at(25s);
  ASSERT_NO_FATAL_FAILURE(at.signalled());
  auto& d = at.d;
  // A liveness bound: without the grace the broker waits out the provider.
  ASSERT_EQ(d->wait_exit(brelk::async::ShutdownFlag::kStopFinishGrace + 10s), 0) << "still waiting:\n" << d->out();
  const auto sealed = at.sealed();
  ASSERT_FALSE(sealed.is_discarded()) << d->out();
  EXPECT_EQ(sealed["grants"][0][1]["refresh_token"], "rt-old") << sealed.dump();
  EXPECT_EQ(sealed["grants"][0][1]["access_token"], "at-old") << sealed.dump();
  EXPECT_FALSE(std::filesystem::exists(at.b.assembler));
  EXPECT_FALSE(std::filesystem::exists(at.b.supervisor));
  EXPECT_TRUE(d->wait_for_line("vesk-eib exited cleanly", 1s)) << d->out();
  const auto loud = test_support::warnings_and_errors(*d, at.mark);
  ASSERT_EQ(loud.size(), 1u) << d->out();
  EXPECT_THAT(loud[0], HasSubstr(" WARN vesk_eib_bin::runtime: the refresh under way did not finish within the stop's "
                                 "grace; stopping without its answer"));
  EXPECT_THAT(loud[0], HasSubstr("grace_ms=3000"));
  EXPECT_EQ(test_support::count_lines(*d, "the refresh pass under way at the stop has finished"), 0u) << d->out();
  EXPECT_EQ(test_support::count_lines(*d, "auto-refresh: grant refreshed"), 0u) << d->out();
}

// The bearer answer for a grant fills at most one frame (65,536 bytes). A
// provider's token that would make it one byte longer is refused where it
// comes in, at the code exchange and at a refresh, and nothing is stored;
// one that fills the frame exactly is stored and handed over.
TEST(EibDaemon, AProviderTokenThatCouldNeverBeHandedOverIsRefusedAtIntake) {
  // The answer for a token T of this grant: {"kind":"BearerTokenResponse",
  // "access_token":"T","expires_at":<10 digits>,"scopes":["repo"],"account_ref":null}.
  const std::size_t overhead =
      std::string_view(R"({"kind":"BearerTokenResponse","access_token":"","expires_at":1234567890,"scopes":["repo"],)"
                       R"("account_ref":null})")
          .size();
  const std::string fits(65536 - overhead, 'f'), over(65537 - overhead, 'o');
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [&](const vesk_http::testing::RecordedRequest& r) {
    const std::string& token = r.body.find("code=fits") != std::string::npos ? fits : over;
    return vesk_http::testing::Reply{200,
                                     {{"Content-Type", "application/json"}},
                                     R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":600,)"
                                     R"("refresh_token":"rt","scope":"repo"})"};
  });
  Broker b;
  b.trust_provider(pki.ca.cert_pem, idp.base_url());
  auto d = b.start_serving();
  auto initiate = [&](std::string_view code) {
    auto request = nlohmann::json::parse(initiate_at(idp.base_url()));
    request["authorization_code"] = code;
    return request.dump();
  };
  const std::string refused =
      "access token too large to hand over: its bearer answer to the assembler would be 65537 bytes, more than one "
      "frame holds (65536); the provider must issue a smaller token";
  Client sup(b.supervisor, 60);
  Client assembler(b.assembler, 60);
  const auto get = bearer_request("GetBearerToken", kUuid, "gh", "any");
  EXPECT_EQ(sup.ask(initiate("over")),
            R"({"kind":"Error","reason":"oauth exchange failed: oauth2 protocol error: )" + refused + R"("})");
  EXPECT_EQ(assembler.ask(get), R"({"kind":"Unavailable","reason":"no grant for provider 'gh'"})");

  EXPECT_THAT(sup.ask(initiate("fits")), HasSubstr(R"("kind":"GrantInitiated")"));
  const std::string handed = assembler.ask(get);
  EXPECT_EQ(handed.size(), 65536u);
  EXPECT_TRUE(handed.find(R"("access_token":")" + fits + '"') != std::string::npos) << handed.substr(0, 80);

  // A refresh answered with the token one byte too long leaves the grant as
  // it was.
  const auto config = nlohmann::json::parse(initiate("x"))["provider_config"];
  const std::string refresh =
      nlohmann::json{{"kind", "RefreshGrant"}, {"provider", "gh"}, {"auth_uuid", kUuid}, {"provider_config", config}}
          .dump();
  EXPECT_EQ(sup.ask(refresh),
            R"({"kind":"Error","reason":"oauth refresh failed: oauth2 protocol error: )" + refused + R"("})");
  EXPECT_TRUE(assembler.ask(get) == handed);
  d->signal(SIGTERM);
  ASSERT_EQ(d->wait_exit(60s), 0);
  const auto sealed = nlohmann::json::parse(open_state(b.state / "state.enc", 7), nullptr, false);
  ASSERT_FALSE(sealed.is_discarded());
  EXPECT_TRUE(sealed["grants"][0][1]["access_token"] == fits);
}

// A grant stored before its token could be judged (a file an earlier broker
// sealed) whose bearer answer cannot fit one frame: the assembler is
// answered "Unavailable", for the query too, and the same connection serves
// the next ask.
TEST(EibDaemon, AStoredTokenTooLargeForAFrameIsAnsweredUnavailableAndTheConnectionGoesOn) {
  Broker b;
  {
    const auto bound = *vesk_eib::Uuid::parse(kUuid);
    vesk_eib::EibState held;
    for (const auto& [provider, token] : {std::pair{"big", std::string(70000, 'b')}, std::pair{"gh", std::string("tok")}}) {
      vesk_eib::OAuthGrant g;
      g.provider = provider;
      g.access_token = brelk::SecretBytes::from_string(token);
      g.expires_at = 4102444800;
      g.obtained_at = vesk_eib::now_unix_seconds();
      held.grants.push_back({{bound, provider}, std::move(g)});
    }
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    auto rt = brelk::async::Runtime::start(1);
    ASSERT_TRUE(rt);
    const vesk_eib::EibStateStore store(b.state);
    const vesk_eib::StateKey key(k);
    ASSERT_TRUE(rt->block_on(store.save(held, key)));
  }
  auto d = b.start_serving();
  Client assembler(b.assembler, 60);
  constexpr std::string_view kTooLarge = R"({"kind":"Unavailable","reason":"token too large to hand over"})";
  EXPECT_EQ(assembler.ask(bearer_request("GetBearerToken", kUuid, "big", "any")), kTooLarge);
  EXPECT_EQ(assembler.ask(bearer_request("BearerTokenAvailabilityQuery", kUuid, "big", "any")), kTooLarge);
  EXPECT_EQ(assembler.ask(bearer_request("GetBearerToken", kUuid, "gh", "any")),
            R"({"kind":"BearerTokenResponse","access_token":"tok","expires_at":4102444800,"scopes":[],"account_ref":null})");
  EXPECT_TRUE(d->wait_for_line(" WARN vesk_eib_bin::ipc_loop: assembler bearer request REJECTED: access token too large to "
                           "hand over: its bearer answer to the assembler would be 70103 bytes", 20s))
      << d->out();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(60s), 0) << d->out();
}

// Refusals that quote another party's text: a provider's error description
// of any length in a supervisor reply, and the assembler's own provider name
// in "no grant for provider …" (a request in the array form, with the UUID
// in its short form, is shorter than that answer). Each reply fits one
// frame, cut with the mark where it has to be, and the connection goes on.
TEST(EibDaemon, RefusalsQuotingLongTextAreCutToFitTheirFrameAndTheConnectionGoesOn) {
  const std::string prefix = "oauth exchange failed: oauth2 protocol error: invalid_request: ";
  const std::size_t room = 65536 - std::string_view(R"({"kind":"Error","reason":""})").size() - prefix.size();
  std::string accented;
  for (int i = 0; i < 35000; ++i) accented += "\xC3\xA9";
  struct Row {
    std::string description;
    bool cut;
  };
  const std::vector<Row> rows = {
      {std::string(room, 'x'), false},      // the reply fills the frame: whole
      {std::string(room + 1, 'x'), true},   // one byte more: cut
      {std::string(70000, 'x'), true},
      {std::string(40000, '"'), true},      // each written as two bytes
      {accented, true},                     // cut before a character, never inside one
  };
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [&](const vesk_http::testing::RecordedRequest& r) {
    const auto at = r.body.find("code=");
    const std::size_t index = std::stoul(r.body.substr(at + 5));
    return vesk_http::testing::Reply{
        400,
        {{"Content-Type", "application/json"}},
        nlohmann::json{{"error", "invalid_request"}, {"error_description", rows[index].description}}.dump()};
  });
  Broker b;
  b.trust_provider(pki.ca.cert_pem, idp.base_url());
  auto d = b.start_serving();
  Client sup(b.supervisor, 60);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto request = nlohmann::json::parse(initiate_at(idp.base_url()));
    request["authorization_code"] = std::to_string(i);
    const std::string reply = sup.ask(request.dump());
    ASSERT_LE(reply.size(), 65536u);
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << reply.substr(0, 200);
    const std::string reason = parsed.value("reason", "");
    ASSERT_EQ(reason.rfind(prefix, 0), 0u) << reason.substr(0, 200);
    const std::string quoted = reason.substr(prefix.size());
    if (!rows[i].cut) {
      EXPECT_EQ(reply.size(), 65536u);
      EXPECT_EQ(quoted, rows[i].description);
      continue;
    }
    EXPECT_GE(reply.size(), 65536u - 3);  // at most a character short of the frame
    ASSERT_TRUE(quoted.ends_with(" [truncated]")) << quoted.substr(std::max<std::size_t>(quoted.size(), 40) - 40);
    const std::string kept = quoted.substr(0, quoted.size() - 12);
    EXPECT_EQ(rows[i].description.rfind(kept, 0), 0u);
  }
  EXPECT_EQ(sup.ask(R"({"kind":"Resume"})"), R"({"kind":"Ok"})");

  const std::string shell = R"(["GetBearerToken","","6ba7b8109dad11d180b400c04fd430c8"])";
  const std::string provider(65536 - shell.size(), 'p');
  Client assembler(b.assembler, 60);
  const std::string reply = assembler.ask(R"(["GetBearerToken",")" + provider + R"(","6ba7b8109dad11d180b400c04fd430c8"])");
  EXPECT_EQ(reply.size(), 65536u);
  EXPECT_TRUE(reply.starts_with(R"({"kind":"Unavailable","reason":"no grant for provider 'ppp)")) << reply.substr(0, 80);
  EXPECT_TRUE(reply.ends_with(R"(p [truncated]"})")) << reply.substr(std::max<std::size_t>(reply.size(), 80) - 80);
  EXPECT_EQ(assembler.ask(bearer_request("BearerTokenAvailabilityQuery", kUuid, "gh", "any")),
            R"({"kind":"Unavailable","reason":"no grant for provider 'gh'"})");
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(60s), 0) << d->out();
}

// A stop with both sockets' peers connected and idle: each connection ends
// with the broker, which says nothing of it above INFO.
TEST(EibDaemon, AStopWithIdlePeersLogsNoWarningOrError) {
  Broker b;
  auto d = b.start_serving();
  Client sup(b.supervisor, 60);
  EXPECT_EQ(sup.ask(R"({"kind":"Suspend"})"), R"({"kind":"Ok"})");
  Client assembler(b.assembler, 60);
  EXPECT_EQ(assembler.ask(bearer_request("BearerTokenAvailabilityQuery", kUuid, "gh", "any")),
            R"({"kind":"Unavailable","reason":"suspended"})");
  const auto mark = d->lines().size();
  d->signal(SIGTERM);
  ASSERT_EQ(d->wait_exit(60s), 0) << d->out();
  EXPECT_EQ(sup.read(), "<closed>");
  EXPECT_EQ(assembler.read(), "<closed>");
  EXPECT_THAT(test_support::warnings_and_errors(*d, mark), ::testing::IsEmpty()) << d->out();
}

// A real OpenID provider (npm oidc-provider) over TLS on 127.0.0.1, its CA
// declared as the broker's extra trust anchor and its origin allowlisted
// (127.0.0.1 is internal, so only the allowlist admits it).
struct RealProvider {
  static constexpr std::string_view kSecret = "s+e:c/ret";  // every character Basic auth must encode
  const vesk_http::testing::TestPki pki = vesk_http::testing::TestPki::make();
  SocketRoot files;
  std::string ca = files / "ca.pem", cert = files / "op.pem", key = files / "op.key";
  std::string redirect = "https://127.0.0.1/cb";
  std::unique_ptr<test_support::OidcProvider> op;

  RealProvider() {
    std::ofstream(ca) << pki.ca.cert_pem;
    std::ofstream(cert) << pki.localhost.cert_pem;
    std::ofstream(key) << pki.localhost.key_pem;
    const nlohmann::json client = {{"client_id", "web"},
                                   {"client_secret", kSecret},
                                   {"token_endpoint_auth_method", "client_secret_basic"},
                                   {"grant_types", {"authorization_code", "refresh_token"}},
                                   {"redirect_uris", {redirect}}};
    op = std::make_unique<test_support::OidcProvider>(cert, key,
                                                     std::vector<std::string>{"--client", client.dump(), "--scope", "repo"});
  }

  // A user signs in and consents at the provider's own pages for an
  // authorization request carrying the S256 challenge of `verifier`; the
  // code the provider redirects back with, or "" when none came.
  std::string code_for(const std::string& verifier) const {
    const auto digest = brelk::sha256(verifier);
    const std::string challenge = brelk::codec::base64url_encode(digest);
    const std::string url = op->issuer() + "/auth?client_id=web&response_type=code&scope=openid%20repo&state=st&"
                            "redirect_uri=https%3A%2F%2F127.0.0.1%2Fcb&code_challenge_method=S256&code_challenge=" +
                            challenge;
    const auto out = test_support::OidcProvider::browse(ca, url, "alice", true);
    if (!out.contains("location")) {
      ADD_FAILURE() << "the provider's pages did not redirect back: " << out.dump();
      return "";
    }
    auto back = vesk_url::parse(out["location"].get<std::string>());
    if (!back || !back->query) return "";
    std::string_view q = *back->query;
    for (std::size_t at = 0; at <= q.size();) {
      const auto end = std::min(q.find('&', at), q.size());
      if (q.substr(at, 5) == "code=") return std::string(q.substr(at + 5, end - at - 5));
      at = end + 1;
    }
    return "";
  }

  nlohmann::json provider_config() const {
    return {{"provider", "op"},           {"auth_url", op->issuer() + "/auth"}, {"token_url", op->issuer() + "/token"},
            {"client_id", "web"},         {"client_secret", kSecret},           {"redirect_uri", redirect},
            {"scopes", {"openid", "repo"}}};
  }
  vesk_eib::ProviderConfig client_config() const {
    vesk_eib::ipc::SerializableProviderConfig c;
    c.provider = "op";
    c.auth_url = op->issuer() + "/auth";
    c.token_url = op->issuer() + "/token";
    c.client_id = "web";
    c.client_secret = brelk::SecretBytes::from_string(kSecret);
    c.redirect_uri = redirect;
    c.scopes = {"openid", "repo"};
    return vesk_eib::ProviderConfig::from(c);
  }
};

// A verifier of the form RFC 7636 asks for (43 to 128 unreserved characters).
std::string verifier(char fill) { return "v-" + std::string(48, fill) + "_~."; }

TEST(EibOidcProvider, CodeRedeemedWithBasicAuthThenRefreshedWithRotationAndAWrongVerifierRefused) {
  RealProvider rp;
  Broker b;
  b.trust_provider(rp.pki.ca.cert_pem, rp.op->issuer());
  auto d = b.start_serving();
  auto initiate = [&](const std::string& code, const std::string& pkce) {
    return nlohmann::json{{"kind", "InitiateOAuthGrant"},      {"provider", "op"},
                          {"auth_uuid", kUuid},                {"authorization_code", code},
                          {"pkce_verifier", pkce},             {"provider_config", rp.provider_config()},
                          {"account_ref", "alice"},            {"allowed_tools", nlohmann::json::array()}}
        .dump();
  };
  // What the broker holds for the grant: the bearer it serves and the
  // refresh token in its sealed file.
  auto held = [&] {
    Client asm_client(b.assembler);
    auto bearer = nlohmann::json::parse(asm_client.ask(bearer_request("GetBearerToken", kUuid, "op", "any")));
    auto sealed = nlohmann::json::parse(open_state(b.state / "state.enc", 7), nullptr, false);
    EXPECT_FALSE(sealed.is_discarded());
    EXPECT_EQ(bearer["kind"], "BearerTokenResponse") << bearer.dump();
    return std::pair{bearer.value("access_token", ""), sealed["grants"][0][1].value("refresh_token", "")};
  };

  Client sup(b.supervisor, 60);
  const std::string good = verifier('a');
  const auto granted = nlohmann::json::parse(sup.ask(initiate(rp.code_for(good), good)));
  ASSERT_EQ(granted["kind"], "GrantInitiated") << granted.dump() << d->out();
  EXPECT_EQ(granted["scopes"], nlohmann::json({"openid", "repo"}));
  const auto [access1, refresh1] = held();
  EXPECT_FALSE(access1.empty());
  ASSERT_FALSE(refresh1.empty());

  // Each refresh spends the refresh token and stores the new one: the
  // second refresh succeeds only if the first one's rotation was kept (the
  // provider treats a replayed token as theft and revokes the grant).
  const std::string refresh = nlohmann::json{{"kind", "RefreshGrant"},
                                             {"provider", "op"},
                                             {"auth_uuid", kUuid},
                                             {"provider_config", rp.provider_config()}}
                                  .dump();
  EXPECT_EQ(sup.ask(refresh), R"({"kind":"Ok"})");
  const auto [access2, refresh2] = held();
  EXPECT_NE(access2, access1);
  EXPECT_NE(refresh2, refresh1);
  EXPECT_FALSE(refresh2.empty());
  EXPECT_EQ(sup.ask(refresh), R"({"kind":"Ok"})");
  EXPECT_NE(held().second, refresh2);

  // A code redeemed with another verifier than the one it was issued for is
  // the provider's invalid_grant.
  EXPECT_EQ(sup.ask(initiate(rp.code_for(verifier('b')), verifier('c'))),
            R"j({"kind":"Error","reason":"oauth exchange failed: refresh token rejected by provider (grant likely revoked)"})j");
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(60s), 0);
}

TEST(EibOidcProvider, ARefreshPassDeletesAGrantWhoseRefreshTokenWasRevoked) {
  RealProvider rp;
  auto anchors = vesk_eib::TlsTrustAnchors::from_pem_bundle(rp.pki.ca.cert_pem);
  ASSERT_TRUE(anchors);
  const std::vector<std::string> allow{rp.op->issuer()};
  auto client = vesk_eib::EibOAuthClient::create(rp.client_config(), allow, *anchors);
  ASSERT_TRUE(client) << client.error().text();
  auto rt = brelk::async::Runtime::start(2);
  ASSERT_TRUE(rt);
  const std::string v = verifier('d');
  const auto code = brelk::SecretBytes::from_string(rp.code_for(v));
  const auto pkce = brelk::SecretBytes::from_string(v);
  auto grant = rt->block_on(client->complete_grant(code, pkce));
  ASSERT_TRUE(grant) << grant.error().text();
  ASSERT_FALSE(grant->refresh_token.empty());
  const auto revoked = test_support::OidcProvider::tool(
      {"revoke", "--ca", rp.ca, "--issuer", rp.op->issuer(), "--client-id", "web", "--client-secret",
       std::string(RealProvider::kSecret), "--token", std::string(grant->refresh_token.view())});
  ASSERT_EQ(revoked.value("status", 0), 200) << revoked.dump();

  // Past half its lifetime, so the pass takes it.
  grant->obtained_at = vesk_eib::now_unix_seconds() - 3000;
  grant->expires_at = vesk_eib::now_unix_seconds() + 600;
  const auto bound = *vesk_eib::Uuid::parse(kUuid);
  vesk_eib::EibState loaded;
  loaded.grants.push_back({{bound, "op"}, std::move(*grant)});
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  auto st = std::make_shared<vesk_eib_bin::state::EibRuntimeState>(
      bound, vesk_eib::EibStateStore(rp.files / "state"), vesk_eib::StateKey(k), std::move(loaded),
      vesk_eib_bin::state::DestinationBindingMode::EnforceWhenBound, vesk_eib::EndpointAllowlist{allow},
      std::move(*anchors));
  rt->block_on(st->register_provider_config(bound, "op", rp.client_config()));
  rt->block_on(vesk_eib_bin::refresh::refresh_due_grants_once(st));
  EXPECT_FALSE(rt->block_on(st->lookup_grant(bound, "op")));
  EXPECT_EQ(open_state(std::filesystem::path(rp.files / "state") / "state.enc", 7), R"({"grants":[]})");
}

TEST(EibDaemon, CommandLineRefusalsAndHelp) {
  {
    Daemon d(e2e::manager_bin(), {"eib", "--help"});
    EXPECT_EQ(d.wait_exit(30s), 0);
    EXPECT_THAT(d.out(), HasSubstr("Supervisor-provided. Falls back to the `VESK_AUTH_UUID`"));
  }
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"eib", "--state-dir", "x"}, "--auth-uuid <AUTH_UUID>"},
           {{"eib", "--supervisor-uid=4294967296"}, "--supervisor-uid <SUPERVISOR_UID>"},
           {{"eib", "-v"}, "'-v'"},
       }) {
    ProcessOptions o;
    o.unset = {"VESK_AUTH_UUID"};
    Daemon d(e2e::manager_bin(), args, o);
    EXPECT_EQ(d.wait_exit(30s), 1);
    EXPECT_THAT(d.err(), HasSubstr("Error: "));
    EXPECT_THAT(d.err(), HasSubstr(want == "'-v'" ? "\"-v\"" : want));
  }
}

// Out of descriptors (limit 64, the assembler socket flooded with idle
// clients), the broker pauses that socket's accepts with one warning instead
// of closing it for good, and answers a bearer query once the flood ends.
TEST(EibDaemon, TheAssemblerSocketOutlivesAFlood) {
  Broker b;
  b.opts.max_open_files = 64;
  auto d = b.start_serving();
  test_support::Flood flood;
  ASSERT_TRUE(flood.until_paused(*d, b.assembler, "assembler accept paused: Too many open files")) << d->out();
  std::this_thread::sleep_for(500ms);
  // Many attempts failed meanwhile, told once.
  EXPECT_EQ(test_support::count_lines(*d, "assembler accept paused"), 1u);
  flood.release();
  const auto released = std::chrono::steady_clock::now();
  Client c(b.assembler, 30);
  EXPECT_EQ(c.ask(bearer_request("GetBearerToken", kUuid, "gh", "fetch")),
            R"({"kind":"Unavailable","reason":"no grant for provider 'gh'"})");
  // Served once descriptors free up: at once on a quiet machine; 30 s is a
  // liveness bound (a listener that gave up never serves).
  EXPECT_LT(std::chrono::steady_clock::now() - released, 30s);
  EXPECT_TRUE(d->wait_for_line("assembler accepting again", 30s));
  EXPECT_EQ(test_support::count_lines(*d, "assembler accept error"), 0u);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0) << d->out();
}

// The supervisor socket: an idle connection no longer holds another
// client's command; an unreadable request (a frame over 65,536 bytes, a body
// that is not JSON, not a SupervisorRequest, or empty) gets no reply, only
// the close and a warning, and the next connection is served; a peer that
// stalls inside a frame is dropped after 10 s, and a SIGTERM with
// connections open ends the broker without waiting for them (at once on a
// quiet machine; the sanitizer build's exit, leak check included, takes up
// to 3 s on two loaded cores, so 8 s is allowed, still short of the 10 s a
// stalled peer could hold it). A read error other than the end of the
// stream takes the same path as these, but no peer of a Unix socket can
// cause one on demand.
TEST(EibDaemon, TheSupervisorSocketServesPastIdleStalledAndBadClients) {
  Broker b;
  auto d = b.start_serving();
  Client idle(b.supervisor);
  ASSERT_TRUE(idle.ok());
  Client stalled(b.supervisor);
  stalled.send_raw(std::string("\x00\x00\x00\x20{\"kind\"", 11));
  Client second(b.supervisor, 5);
  EXPECT_EQ(second.ask(R"({"kind":"Suspend"})"), R"({"kind":"Ok"})");
  struct Unreadable {
    std::string bytes;
    std::string warning;
  };
  for (const auto& [bytes, warning] : std::vector<Unreadable>{
           {std::string("\x00\x01\x00\x01", 4), "message too large: 65537 bytes (max 65536)"},
           {frame("not json"), "invalid payload: expected ident at line 1 column 2"},
           {frame(R"({"kind":"Explode"})"), "invalid payload: unknown variant `Explode`, expected one of "
                                           "`InitiateOAuthGrant`, `DeliverExchangedGrant`, `RefreshGrant`, `Suspend`, "
                                           "`Resume`, `Revoke`, `Shutdown` at line 1 column 17"},
           {frame(""), "invalid payload: EOF while parsing a value at line 1 column 1"},
       }) {
    Client bad(b.supervisor, 5);
    bad.send_raw(bytes);
    EXPECT_EQ(bad.rest(), "") << warning;  // the end of the stream, no byte before it
    EXPECT_TRUE(d->wait_for_line("WARN vesk_eib_bin::ipc_loop: supervisor request decode failed: " + warning, 5s))
        << d->out();
    Client next(b.supervisor, 5);
    EXPECT_EQ(next.ask(R"({"kind":"Resume"})"), R"({"kind":"Ok"})") << warning;
  }
  EXPECT_EQ(stalled.read(), "<closed>");  // within its 20 s read limit
  EXPECT_TRUE(d->wait_for_line("supervisor connection closed: io: stalled mid-frame past the 10 s limit", 5s))
      << d->out();
  const auto signalled = std::chrono::steady_clock::now();
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0) << d->out();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  EXPECT_FALSE(std::filesystem::exists(b.supervisor));
  EXPECT_FALSE(std::filesystem::exists(b.assembler));
}

}  // namespace eib_test
