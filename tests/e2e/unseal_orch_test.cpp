// The unseal orchestrator as a real process: its start-up refusals, the
// per-agent sockets against fake identity providers on 127.0.0.1, K_unseal
// checked against an independent HKDF, and the orderly shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "http/testing.hpp"
#include "process.hpp"
#include "socket_root.hpp"

namespace unseal_orch_test {

using namespace std::chrono_literals;
using test_support::Daemon;
using test_support::ProcessOptions;
using test_support::SocketRoot;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

const std::string kA = "00112233445566778899aabbccddeeff";
const std::string kB = "ffeeddccbbaa99887766554433221100";
const std::string kC = "0123456789abcdef0123456789abcdef";
const std::string kD = "fedcba9876543210fedcba9876543210";
const std::string kE = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// K_unseal computed by the openssl command, independently of our code.
Bytes openssl_k_unseal(const std::string& uuid_hex) {
  std::string info = uuid_hex;
  for (char c : std::string("brelk-agent-unseal-v1")) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
    info += b;
  }
  const std::string cmd = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + kMasterHex +
                          " -kdfopt hexsalt:" + std::string(64, '0') + " -kdfopt hexinfo:" + info + " HKDF";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::string hex;
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return from_hex(hex);
}

std::string key_answer() { return R"({"master_key_hex":")" + kMasterHex + R"(","expires_at":0})"; }

ProcessOptions orch_env(const std::string& socket_dir, const std::string& endpoint) {
  ProcessOptions o;
  o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
           {"VESK_ORCH_SOCKET_DIR", socket_dir},
           {"BRELK_IDP_ENDPOINT", endpoint},
           {"VESK_EMPLOYEE_ID", "emp-7"},
           {"BRELK_ORG_ID", "org-9"},
           {"VESK_ORCH_ZEROIZE_TIMER", "600"},
           {"VESK_ORCH_AUTH_UUIDS", ""},
           {"VESK_ORCH_AUTH_UUID_PEER_UIDS", ""}};
  o.unset = {"VESK_PRODUCTION_MODE", "VESK_LOG", "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS", "VESK_ORCH_UNSEAL_LISTENER_FDS",
             "VESK_REQUIRED_ISOLATION_POSTURE"};
  return o;
}

void set_env(ProcessOptions& o, const std::string& name, const std::string& value) {
  std::erase_if(o.env, [&](const auto& kv) { return kv.first == name; });
  std::erase(o.unset, name);
  o.env.emplace_back(name, value);
}

void unset_env(ProcessOptions& o, const std::string& name) {
  std::erase_if(o.env, [&](const auto& kv) { return kv.first == name; });
  o.unset.push_back(name);
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The daemon serving agent A to our own uid, up and ready.
std::unique_ptr<Daemon> serve_a(const std::string& dir, const std::string& endpoint) {
  auto o = orch_env(dir, endpoint);
  set_env(o, "VESK_ORCH_AUTH_UUIDS", kA);
  set_env(o, "VESK_ORCH_AUTH_UUID_PEER_UIDS", kA + ":" + std::to_string(::geteuid()));
  auto d = std::make_unique<Daemon>(e2e::manager_bin(), std::vector<std::string>{"unseal-orch"}, o);
  EXPECT_TRUE(d->wait_for_line("Unseal Orchestrator started", 30s)) << d->out() << d->err();
  return d;
}

// Connects to agent A's socket and sends its UUID; the descriptor.
int send_a(const std::string& dir) {
  const int fd = test_support::connect_to(dir + "/unseal/" + kA + ".sock");
  const Bytes id = from_hex(kA);
  EXPECT_EQ(::send(fd, id.data(), 16, MSG_NOSIGNAL), 16);
  return fd;
}

// One unseal exchange as an agent's client does it: the 16 raw bytes, then
// everything until the server closes.
Bytes unseal(const std::string& path, const std::string& uuid_hex) {
  const int fd = test_support::connect_to(path);
  if (fd < 0) return text_bytes("connect failed");
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const Bytes id = from_hex(uuid_hex);
  (void)::send(fd, id.data(), id.size(), MSG_NOSIGNAL);
  Bytes out;
  std::uint8_t buf[64];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.insert(out.end(), buf, buf + r);
  ::close(fd);
  return out;
}

Bytes ok_and(const Bytes& key) {
  Bytes b = text_bytes("OK");
  b.insert(b.end(), key.begin(), key.end());
  return b;
}

std::size_t index_of(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return lines.size();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UnsealOrchStartup, EachRefusalIsOneLineAndExitOne) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    std::string line;
  } cases[] = {
      {"endpoint unset (the employee too: only the first is told)", {}, {"BRELK_IDP_ENDPOINT", "VESK_EMPLOYEE_ID"},
       "BRELK_IDP_ENDPOINT is not set — REFUSING to start. It is the IdP this orchestrator releases K_unseal against; "
       "there is no safe default. The supervisor sets it from `OrchestratorConfig::idp_endpoint`."},
      {"blank org", {{"BRELK_ORG_ID", "   "}}, {},
       "BRELK_ORG_ID is set but EMPTY — REFUSING to start. It scopes every IdP call; the supervisor sets it from "
       "`SupervisorConfig::org_id`. An empty value would be accepted as if it were configured."},
      {"timer", {{"VESK_ORCH_ZEROIZE_TIMER", "10m"}}, {},
       "VESK_ORCH_ZEROIZE_TIMER=\"10m\" is not a whole number of seconds (invalid digit found in string) — REFUSING "
       "to start. This is the K_unseal zeroize deadline; guessing it would either hold key material longer than the "
       "operator intended or drop it sooner."},
      {"uuid list", {{"VESK_ORCH_AUTH_UUIDS", kA + ",0123g"}}, {},
       "VESK_ORCH_AUTH_UUIDS=\"" + kA + ",0123g\" is malformed (invalid auth_uuid \"0123g\": Odd number of digits) — "
       "REFUSING to start. Serving a PARTIAL set of agents would look like a working orchestrator with some agents "
       "mysteriously unable to unseal."},
      {"peer list", {{"VESK_ORCH_AUTH_UUID_PEER_UIDS", kA + ": -5"}}, {},
       "VESK_ORCH_AUTH_UUID_PEER_UIDS is malformed (invalid uid \" -5\": invalid digit found in string) — refusing to "
       "start (§35.9 Gate 1 / ADR-0026 D-26-2)"},
      {"descriptor list", {{"VESK_ORCH_UNSEAL_LISTENER_FDS", kA + ":2"}}, {},
       "VESK_ORCH_UNSEAL_LISTENER_FDS=\"" + kA + ":2\" is malformed (refusing inherited listener fd 2 for " + kA +
           ": stdio is never a listener) — REFUSING to start rather than adopting an arbitrary descriptor as an unseal "
           "listener."},
      {"socket directory", {{"VESK_ORCH_SOCKET_DIR", "/proc/self/no/orch"}}, {},
       "cannot create the orchestrator socket directory /proc/self/no/orch: "},
      {"ungated listener", {{"VESK_ORCH_AUTH_UUIDS", kA}}, {},
       "failed to spawn listener: no per-agent expected peer UID for auth_uuid — refusing ungated unseal listener — "
       "REFUSING to start. Serving a PARTIAL set of agents would look like a working orchestrator with some agents "
       "mysteriously unable to unseal."},
      {"bypass switch", {{"VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS", "maybe"}}, {},
       "is not a recognized boolean. Accepted: 1/true/yes/on or 0/false/no/off"},
  };
  for (const auto& c : cases) {
    auto o = orch_env(dir, "http://127.0.0.1:9");
    for (const auto& [k, v] : c.set) set_env(o, k, v);
    for (const auto& k : c.unset) unset_env(o, k);
    Daemon d(e2e::manager_bin(), {"unseal-orch"}, o);
    ASSERT_EQ(d.wait_exit(30s), 1) << c.name << "\n" << d.out() << d.err();
    EXPECT_THAT(d.out(), HasSubstr(c.line)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/ready/.orch_ready")) << c.name;
    if (c.name.starts_with("endpoint")) {
      EXPECT_THAT(d.out(), ::testing::Not(HasSubstr("VESK_EMPLOYEE_ID")));
    }
  }
}

TEST(UnsealOrch, ServesKeysOverPerAgentSocketsAndCleansUpOnSigterm) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  std::atomic<int> calls{0};
  TestServer idp;  // after what its handler writes: it stops first
  idp.route("POST", "/v1/unseal/request", [&](const RecordedRequest&) {
    Reply r{200, {}, key_answer()};
    // The first attempt takes a while: a client gives up meanwhile.
    if (calls.fetch_add(1) == 0) r.delay = 1500ms;
    return r;
  });
  const std::uint32_t me = ::geteuid();
  auto o = orch_env(dir, idp.base_url());
  // B's socket is handed to a peer of another uid (each agent has a uid of
  // its own), which only root can do: as a normal user A is served alone.
  if (me == 0) {
    set_env(o, "VESK_ORCH_AUTH_UUIDS", upper(kA) + "," + kB);
    set_env(o, "VESK_ORCH_AUTH_UUID_PEER_UIDS", kA + ":" + std::to_string(me) + "," + kB + ":" + std::to_string(me + 4242));
  } else {
    set_env(o, "VESK_ORCH_AUTH_UUIDS", upper(kA));
    set_env(o, "VESK_ORCH_AUTH_UUID_PEER_UIDS", kA + ":" + std::to_string(me));
  }
  Daemon d(e2e::manager_bin(), {"unseal-orch"}, o);
  ASSERT_TRUE(d.wait_for_line("Unseal Orchestrator started", 30s)) << d.out() << d.err();
  const std::string sock_a = dir + "/unseal/" + kA + ".sock";
  EXPECT_EQ(slurp(dir + "/ready/.orch_ready"), "ready\n");
  struct stat st {};
  ASSERT_EQ(::stat(sock_a.c_str(), &st), 0) << "named in lower case";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, me);

  // A client that leaves right after "OK", before its key exists: the
  // daemon's later write to it must not end the daemon.
  {
    const int fd = test_support::connect_to(sock_a);
    ASSERT_GE(fd, 0);
    const Bytes id = from_hex(kA);
    ASSERT_EQ(::send(fd, id.data(), 16, MSG_NOSIGNAL), 16);
    char ok[2];
    ASSERT_EQ(::recv(fd, ok, 2, MSG_WAITALL), 2);
    ::close(fd);
  }
  const Bytes expected = openssl_k_unseal(kA);
  ASSERT_EQ(expected.size(), 32u);
  std::vector<Bytes> got(2);
  std::thread t1([&] { got[0] = unseal(sock_a, kA); });
  std::thread t2([&] { got[1] = unseal(sock_a, kA); });
  t1.join();
  t2.join();
  EXPECT_EQ(got[0], ok_and(expected));
  EXPECT_EQ(got[1], ok_and(expected));
  EXPECT_FALSE(d.exited());
  // Every request while the key was on its way joined one attempt.
  const auto seen = idp.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"employee_id":"emp-7","org_id":"org-9","request_type":"unseal"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  // Another agent's UUID on this socket.
  EXPECT_EQ(unseal(sock_a, kB), text_bytes("REJECT"));

  std::ofstream(dir + "/unseal/a1.sock") << "x";
  std::ofstream(dir + "/unseal/.puds-x.tmp") << "x";
  std::ofstream(dir + "/unseal/notes.txt") << "x";
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(30s), 0) << d.out();
  const auto lines = d.lines();
  const auto term = index_of(lines, "SIGTERM received");
  const auto zeroizing = index_of(lines, "zeroizing and shutting down");
  const auto wiped = index_of(lines, "master key zeroized, state → WAITING");
  const auto removed = index_of(lines, "readiness sentinel removed");
  EXPECT_LT(term, zeroizing);
  EXPECT_LT(zeroizing, wiped);
  EXPECT_LT(wiped, removed);
  EXPECT_LT(removed, lines.size()) << d.out();
  EXPECT_FALSE(std::filesystem::exists(dir + "/ready/.orch_ready"));
  EXPECT_FALSE(std::filesystem::exists(sock_a));
  EXPECT_FALSE(std::filesystem::exists(dir + "/unseal/a1.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/unseal/.puds-x.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/unseal/notes.txt"));
  EXPECT_THAT(d.out(), HasSubstr("requesting master key from IdP"));
  EXPECT_THAT(d.out(), HasSubstr("master key received, state → ACTIVE"));
}

TEST(UnsealOrch, IdpFailuresAreLoggedOnOneLineAndTheDaemonGoesOn) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  std::atomic<int> calls{0};
  TestServer idp;  // after what its handler writes: it stops first
  idp.route("POST", "/v1/unseal/request", [&](const RecordedRequest&) {
    if (calls.fetch_add(1) == 0) return Reply{503, {}, "down\nERROR forged"};
    return Reply{200, {}, key_answer()};
  });
  auto daemon = serve_a(dir, idp.base_url());
  Daemon& d = *daemon;
  const std::string sock_a = dir + "/unseal/" + kA + ".sock";
  {
    // The first attempt fails; this client hears "OK" and gives up.
    const int fd = send_a(dir);
    ASSERT_TRUE(d.wait_for_line("IdP request failed: ", 30s)) << d.out();
    ::close(fd);
  }
  EXPECT_THAT(d.out(), HasSubstr("IdP request failed: ZKP failed: IdP returned 503 Service Unavailable: down\\nERROR forged"));
  EXPECT_EQ(index_of(d.lines(), "ERROR forged") , index_of(d.lines(), "IdP request failed"));
  // The next request starts a new attempt, which succeeds.
  EXPECT_EQ(unseal(sock_a, kA), ok_and(openssl_k_unseal(kA)));
  EXPECT_EQ(calls.load(), 2);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait_exit(30s), 0);
  EXPECT_THAT(d.out(), HasSubstr("SIGINT received"));
}

// A readiness file that cannot be written (its directory's place taken by
// a file, or its own by a directory) is one ERROR giving the system's reason
// in the one OS error text, and the daemon starts and serves all the same.
TEST(UnsealOrch, AReadinessSentinelThatCannotBeWrittenIsLoggedAndTheDaemonGoesOn) {
  struct Case {
    const char* name;
    std::string in_the_way;  // under the socket directory
    bool as_directory;
    std::string reason;
  } cases[] = {
      {"a file where its directory goes", "ready", false, "Not a directory (os error 20)"},
      {"a directory where the file goes", "ready/.orch_ready/kept", true, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRoot root;
    ASSERT_TRUE(root.ok());
    const std::string dir = root / "orch";
    const std::filesystem::path planted = dir + "/" + c.in_the_way;
    std::filesystem::create_directories(c.as_directory ? planted : planted.parent_path());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    if (!c.as_directory) std::ofstream(planted) << "in the way";
    TestServer idp;
    idp.route("POST", "/v1/unseal/request", [](const RecordedRequest&) { return Reply{200, {}, key_answer()}; });
    auto daemon = serve_a(dir, idp.base_url());
    Daemon& d = *daemon;
    EXPECT_TRUE(d.wait_for_line("ERROR vesk_unseal_orch::runtime: failed to write readiness sentinel: " + c.reason +
                                    " readiness_path=" + dir + "/ready/.orch_ready",
                                0s))
        << d.out();
    EXPECT_EQ(unseal(dir + "/unseal/" + kA + ".sock", kA), ok_and(openssl_k_unseal(kA)));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
  }
}

TEST(UnsealOrch, SigtermAbandonsAMasterKeyRequestInFlight) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  TestServer idp;
  idp.route("POST", "/v1/unseal/request", [](const RecordedRequest&) {
    Reply r{200, {}, key_answer()};
    r.delay = 60s;
    return r;
  });
  auto daemon = serve_a(dir, idp.base_url());
  Daemon& d = *daemon;
  const int fd = send_a(dir);
  ASSERT_TRUE(d.wait_for_line("requesting master key from IdP", 30s));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(20s), 0) << d.out();
  const auto lines = d.lines();
  EXPECT_LT(index_of(lines, "SIGTERM received"), index_of(lines, "zeroizing and shutting down"));
  EXPECT_LT(index_of(lines, "master key zeroized, state → WAITING"), index_of(lines, "readiness sentinel removed"));
  EXPECT_LT(index_of(lines, "readiness sentinel removed"), lines.size());
  ::close(fd);
}

TEST(UnsealOrch, PlainHttpToAnotherHostIsRefusedAtTheFirstRequest) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  auto daemon = serve_a(dir, "http://192.0.2.10:8080");
  Daemon& d = *daemon;
  const int fd = send_a(dir);
  EXPECT_TRUE(d.wait_for_line(
      "IdP request failed: network: refusing plain http:// to non-loopback host \"192.0.2.10\": use https", 30s))
      << d.out();
  ::close(fd);
}

TEST(UnsealOrch, ForeignUidIsRejectedAndTheAgentUidServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  // As the supervisor prepares it: the agents' clients traverse, not list.
  root.mkdir("orch", 0711);
  root.mkdir("orch/unseal", 0711);
  TestServer idp;
  idp.route("POST", "/v1/unseal/request", [](const RecordedRequest&) { return Reply{200, {}, key_answer()}; });
  const std::uint32_t agent = 65534;
  auto o = orch_env(dir, idp.base_url());
  set_env(o, "VESK_ORCH_AUTH_UUIDS", kA);
  set_env(o, "VESK_ORCH_AUTH_UUID_PEER_UIDS", kA + ":" + std::to_string(agent));
  Daemon d(e2e::manager_bin(), {"unseal-orch"}, o);
  ASSERT_TRUE(d.wait_for_line("Unseal Orchestrator started", 30s)) << d.out();
  const std::string sock_a = dir + "/unseal/" + kA + ".sock";
  // Root passes the file's mode but not the peer gate.
  EXPECT_EQ(unseal(sock_a, kA), text_bytes("REJECT"));
  // The refusal reaches the client before the daemon's log line is read.
  EXPECT_TRUE(d.wait_for_line("unseal.peer_cred_rejected", 30s)) << d.out();
  // The agent's own uid gets its key.
  const Bytes expected = ok_and(openssl_k_unseal(kA));
  const int status = test_support::as_uid(agent, [&] { return unseal(sock_a, kA) == expected ? 0 : 1; });
  EXPECT_EQ(status, 0);
}

// Clients of the agent sockets, each on its own thread: it connects, sends
// its UUID (none for a silent one) and reads until the server closes, noting
// when "OK" and the end came.
class Crowd {
 public:
  using Clock = std::chrono::steady_clock;
  struct Client {
    Bytes got;
    Clock::time_point connected, ok_at, ended;
    std::atomic<bool> ok{false}, done{false};
  };

  ~Crowd() {
    for (auto& t : threads_) t.join();
  }
  void start(const std::string& path, const std::string& uuid_hex) {
    Client& c = clients_.emplace_back();
    threads_.emplace_back([&c, path, uuid_hex] {
      const int fd = test_support::connect_to(path);
      c.connected = Clock::now();
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!uuid_hex.empty()) {
        const Bytes id = from_hex(uuid_hex);
        (void)::send(fd, id.data(), id.size(), MSG_NOSIGNAL);
      }
      std::uint8_t buf[64];
      for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        c.got.insert(c.got.end(), buf, buf + r);
        if (!c.ok && c.got.size() >= 2) {
          c.ok_at = Clock::now();
          c.ok = true;
        }
      }
      c.ended = Clock::now();
      ::close(fd);
      c.done = true;
    });
  }
  std::size_t count(const std::function<bool(const Client&)>& pred) const {
    std::size_t n = 0;
    for (const auto& c : clients_) n += pred(c) ? 1 : 0;
    return n;
  }
  // Every client, once all have ended (at most `limit`); empty otherwise.
  std::vector<const Client*> ended(Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (count([](const Client& c) { return c.done.load(); }) < clients_.size()) {
      if (Clock::now() > end) return {};
      std::this_thread::sleep_for(20ms);
    }
    std::vector<const Client*> out;
    for (const auto& c : clients_) out.push_back(&c);
    return out;
  }

 private:
  std::deque<Client> clients_;
  std::vector<std::thread> threads_;
};

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// The admission limits of the running program. While the IdP holds the
// first request, the loop takes nothing more: 64 requests fill the channel
// and those past them hear "OK", then "ERROR" 5 s later. With the key held,
// a 17th connection to one socket is closed at once while another agent is
// served, and silent clients are closed after 10 s with nothing written.
TEST(UnsealOrch, AdmissionLimitsOfTheRunningProgram) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root / "orch";
  const std::vector<std::string> agents = {kA, kB, kC, kD, kE};
  std::map<std::string, Bytes> answer;
  for (const auto& u : agents) answer[u] = ok_and(openssl_k_unseal(u));

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  TestServer idp;  // after what its handler waits on and writes: it stops first
  idp.route("POST", "/v1/unseal/request", [&](const RecordedRequest&) {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return released; });
    return Reply{200, {}, key_answer()};
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  auto o = orch_env(dir, idp.base_url());
  set_env(o, "VESK_LOG", "warn");  // the audit events of the refusals
  std::string uuids;
  for (const auto& u : agents) uuids += (uuids.empty() ? "" : ",") + u;
  set_env(o, "VESK_ORCH_AUTH_UUIDS", uuids);
  // One uid serves every agent here: no uid is listed (two agents on one uid
  // are refused), and the development bypass gates each socket on our own.
  set_env(o, "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS", "1");
  Daemon d(e2e::manager_bin(), {"unseal-orch"}, o);
  ASSERT_TRUE(d.wait_for_line("Unseal Orchestrator started", 30s)) << d.out();
  auto sock = [&](const std::string& u) { return dir + "/unseal/" + u + ".sock"; };

  {
    Crowd crowd;
    // The IdP's answer is let go on every way out of this block, before the
    // clients are waited for.
    std::shared_ptr<void> release_at_exit(nullptr, [&](void*) { release(); });
    crowd.start(sock(kA), kA);
    ASSERT_TRUE(d.wait_for_line("requesting master key from IdP", 30s)) << d.out();
    // 63 more from A to D (16 a socket), then E's five: one finds the last
    // place, four find none.
    for (int i = 0; i < 15; ++i) crowd.start(sock(kA), kA);
    for (const auto& u : {kB, kC, kD})
      for (int i = 0; i < 16; ++i) crowd.start(sock(u), u);
    for (int i = 0; i < 5; ++i) crowd.start(sock(kE), kE);
    ASSERT_TRUE(eventually([&] { return crowd.count([](const auto& c) { return c.done.load(); }) >= 4; }, 60s))
        << d.out();
    EXPECT_EQ(crowd.count([](const auto& c) { return c.ok.load(); }), 69u);
    release();
    const auto all = crowd.ended(60s);
    ASSERT_EQ(all.size(), 69u);
    std::size_t refused = 0, served = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto* c = all[i];
      const auto& uuid = i < 16 ? kA : i < 64 ? agents[1 + (i - 16) / 16] : kE;
      if (c->got == text_bytes("OKERROR")) {
        ++refused;
        EXPECT_GE(c->ended - c->ok_at, 4500ms);
      } else {
        EXPECT_EQ(c->got, answer[uuid]) << i;
        ++served;
      }
    }
    EXPECT_EQ(refused, 4u);
    EXPECT_EQ(served, 65u);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(eventually([&] { return lines_with(d.lines(), "unseal.enqueue_timeout") >= 4u; }, 30s)) << d.out();
    EXPECT_EQ(lines_with(d.lines(), "unseal.enqueue_timeout"), 4u) << d.out();
  }

  {
    Crowd silent;
    for (int i = 0; i < 17; ++i) silent.start(sock(kA), "");
    ASSERT_TRUE(d.wait_for_line("unseal.admission_throttled", 30s)) << d.out();
    EXPECT_EQ(unseal(sock(kE), kE), answer[kE]);
    const auto served_at = std::chrono::steady_clock::now();
    const auto all = silent.ended(60s);
    ASSERT_EQ(all.size(), 17u);
    std::size_t dropped = 0;
    for (const auto* c : all) {
      EXPECT_TRUE(c->got.empty());
      if (c->ended - c->connected < 5s) {
        ++dropped;
      } else {
        EXPECT_GE(c->ended - c->connected, 9500ms);
        EXPECT_GT(c->ended, served_at);  // E was served while A was full
      }
    }
    EXPECT_EQ(dropped, 1u);
    // A peer may see its connection end a moment before the daemon's line
    // about it is read.
    EXPECT_TRUE(eventually([&] { return lines_with(d.lines(), "unseal.handshake_timeout") >= 16u; }, 30s)) << d.out();
    EXPECT_EQ(lines_with(d.lines(), "unseal.handshake_timeout"), 16u) << d.out();
  }
  // The permits came back.
  EXPECT_EQ(unseal(sock(kA), kA), answer[kA]);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
}

// The IdP over TLS as the program dials it, with the test CA as its only
// root: a certificate of that CA for the host passes; one of another CA, or
// for another name, is a network failure before anything is sent.
TEST(UnsealOrch, TlsToTheIdpIsVerified) {
  SocketRoot root;
  ASSERT_TRUE(root.ok());
  const auto pki = vesk_http::testing::TestPki::make();
  const std::string roots = root / "roots.pem";
  std::ofstream(roots) << pki.ca.cert_pem;
  struct Case {
    std::string name;
    vesk_http::testing::CertKey cert;
    std::string line;
  } cases[] = {
      {"trusted", pki.localhost, "master key received, state → ACTIVE"},
      {"untrusted CA", pki.untrusted, "IdP request failed: network: "},
      {"wrong host name", pki.wrong_host, "IdP request failed: network: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer idp(c.cert);
    idp.route("POST", "/v1/unseal/request", [](const RecordedRequest&) { return Reply{200, {}, key_answer()}; });
    const std::string dir = root / ("orch-" + std::to_string(&c - cases));
    auto o = orch_env(dir, idp.base_url());
    set_env(o, "SSL_CERT_FILE", roots);
    set_env(o, "VESK_ORCH_AUTH_UUIDS", kA);
    set_env(o, "VESK_ORCH_AUTH_UUID_PEER_UIDS", kA + ":" + std::to_string(::geteuid()));
    Daemon d(e2e::manager_bin(), {"unseal-orch"}, o);
    ASSERT_TRUE(d.wait_for_line("Unseal Orchestrator started", 30s)) << d.out();
    const int fd = send_a(dir);
    EXPECT_TRUE(d.wait_for_line(c.line, 30s)) << d.out();
    ::close(fd);
    EXPECT_EQ(idp.requests().size(), c.name == "trusted" ? 1u : 0u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30s), 0) << d.out();
  }
}

}  // namespace unseal_orch_test
