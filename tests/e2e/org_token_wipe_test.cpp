// The org token is key material in every process that holds it. The real
// manager enrolls an agent through the real authenticator (the token comes
// from the enrollment endpoint over TLS and is handed over on the control
// socket), then the authenticator registers again with a token it fetches
// from the admin endpoint itself; each process runs with a probe preloaded
// that searches every block it frees (tests/e2e/freed_probe). Neither frees
// a block holding a piece of either token (its salt key, its proof halves,
// its base64url text). A canary freed as it is, the host name both
// processes read, shows the probe is looking.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../as-client/tests/support.hpp"
#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/sha256.hpp"
#include "daemon.hpp"
#include "fake_tqs.hpp"
#include "frame_peer.hpp"
#include "http/testing.hpp"
#include "process.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace org_token_wipe_test {

using namespace std::chrono_literals;
using vesk_ipc::network::register_agent::OrgToken;

constexpr std::string_view kCanary = "freed-probe-canary-host-5d3e1a9b";
constexpr std::string_view kSubject = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";

// A token whose every field is its own: found only where it was copied.
OrgToken distinctive(const std::string& seed) {
  OrgToken t;
  auto fill = [&](auto& field, std::string_view label) {
    const auto d = brelk::sha256(seed + std::string(label));
    std::copy_n(d.begin(), field.size(), field.begin());
  };
  fill(t.token_ref, "ref");
  t.salt_context = 0x0807060504030201ull;
  fill(t.salt_key, "salt");
  fill(t.zkp_r, "r");
  fill(t.zkp_s, "s");
  t.zkp_s[31] &= 0x0f;  // a canonical scalar: the proof must parse
  return t;
}

std::string b64(const OrgToken& t) { return brelk::codec::base64url_encode(std::span<const std::uint8_t>(t.encode())); }

// What the probe looks for, in order: the canary, then per token its salt
// key, its proof halves and the base64url text that spells the salt key.
struct Watched {
  std::vector<std::string> names;
  std::vector<std::string> hex;
  void add(std::string name, std::span<const std::uint8_t> bytes) {
    names.push_back(std::move(name));
    hex.push_back(brelk::codec::hex_encode(bytes));
  }
  void add(std::string name, std::string_view text) {
    add(std::move(name), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void token(const std::string& label, const OrgToken& t) {
    add(label + " salt key", t.salt_key);
    add(label + " proof r", t.zkp_r);
    add(label + " proof s", t.zkp_s);
    // Bytes 24..47 (the salt key's first 24) are characters 32..63.
    add(label + " base64url", std::string_view(b64(t)).substr(32, 32));
  }
  std::string list() const {
    std::string out;
    for (const auto& h : hex) out += (out.empty() ? "" : ",") + h;
    return out;
  }
};

// Finds per watched string in a probe's report.
std::map<std::size_t, int> finds(const std::filesystem::path& report) {
  std::map<std::size_t, int> out;
  const std::string text = brelk::read_whole_file(report, UINT64_MAX).value_or("");
  static const std::regex line("^found ([0-9]+) in [0-9]+ bytes$");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) ++out[std::stoul(m[1])];
  }
  return out;
}

std::string findings(const Watched& w, const std::map<std::size_t, int>& found, const std::filesystem::path& report) {
  std::string out;
  for (const auto& [i, n] : found)
    if (i > 0) out += w.names.at(i) + " freed unwiped " + std::to_string(n) + " time(s)\n";
  if (!out.empty()) out += "report (stacks): " + report.string() + "\n";
  return out;
}

TEST(OrgTokenInFreedMemory, NeitherTheManagerNorTheAuthenticatorFreesAPieceOfIt) {
#if !defined(BRELK_FREED_PROBE)
  GTEST_SKIP() << "no freed-block probe in this build: a sanitizer's runtime owns the allocator";
#else
  test_support::SocketRoot dir;
  if (!dir.ok()) GTEST_SKIP() << "no private directory chain for test sockets";
  test_support::TempDir tmp("org-token-wipe");
  const OrgToken delivered = distinctive("delivered by the manager");
  const OrgToken fetched = distinctive("fetched by the authenticator");
  Watched watched;
  watched.add("canary", kCanary);
  watched.token("the delivered token's", delivered);
  watched.token("the fetched token's", fetched);

  vesk_http::testing::TestServer admin;
  admin.route("POST", "/v1/admin/org-token/issue", [&](const auto&) {
    return vesk_http::testing::Reply(200, {{"Content-Type", "application/json"}},
                                     R"({"kid":"k1","org_token_b64":")" + b64(fetched) + R"(","note":"x"})");
  });
  vesk_http::testing::TestServer caa(as_client_test::pki().localhost);
  caa.route("POST", "/v1/enroll", [&](const auto&) {
    return vesk_http::testing::Reply(201, {{"Content-Type", "application/json"}},
                                     R"({"org_token":")" + b64(delivered) +
                                         R"(","registration_nonce":"rn-1","expires_at":1893456000,"audit_id":17})");
  });

  // The authenticator, as the supervisor starts it; its registrations go
  // through the supervisor's relay to the fake authorization server.
  test_support::AutoTqs tqs(dir / "auth-tqs.sock");
  std::optional<test_support::FrameListener> supervisor(std::in_place, dir / "supervisor.sock");
  ASSERT_TRUE(supervisor->ok());
  const std::filesystem::path auth_report = tmp.path() / "authenticator.report";
  test_support::ProcessOptions o;
  o.argv0 = "vesk-authenticator";
  o.env = {{"VESK_AGENT_CLASS", "coder"},
           {"VESK_ORG_ID", "6f1c2a54-96a1-4d0e-9a35-0a6a3b7f4e21"},
           {"VESK_AGENT_INSTANCE_ID", "agent-dir-1"},
           {"VESK_AUTH_UUID", "00112233-4455-6677-8899-aabbccddeeff"},
           {"VESK_ALLOW_UNHARDENED_DEV", "1"},
           {"VESK_AUTH_SUPERVISOR_SOCK", dir / "supervisor.sock"},
           {"VESK_AUTH_CONTROL_SOCK", dir / "auth-control.sock"},
           {"VESK_TQS_SOCKET_DIR", dir.path()},
           {"VESK_AS_URL", "https://as.invalid"},
           {"VESK_AUTH_ADMIN_AUTH_URL", admin.base_url()},
           {"VESK_PINNED_IK_SP_HEX", as_client_test::hex(as_client_test::server_ik_sp())},
           {"VESK_DEV_NO_POLICY", "1"},
           {"VESK_KEYSTORE_DEV_MODE", "true"},
           {"LD_PRELOAD", BRELK_FREED_PROBE},
           {"BRELK_FREED_PROBE", watched.list()},
           {"BRELK_FREED_PROBE_REPORT", auth_report.string()}};
  o.unset = {"VESK_PRODUCTION_MODE", "VESK_AUTH_CONTROL_PEER_UID", "VESK_KEYSTORE_MODE", "VESK_POLICY_BUNDLE_PATH",
             "VESK_AUTH_EIB_SOCK", "VESK_LOG"};
  test_support::Daemon auth(e2e::manager_bin(), {}, o);
  auto link = supervisor->accept(20s);
  ASSERT_TRUE(link) << auth.out() << auth.err();
  ASSERT_EQ(link->handshake(1).size(), 14u);
  supervisor.reset();
  ::unlink((dir / "supervisor.sock").c_str());
  test_support::FakeRelay relay(dir / "supervisor.sock", [](const test_support::FakeRelay::Request& req) {
    return as_client_test::relayed_registration_reply(as_client_test::register_via_fake_as(req));
  });
  ASSERT_TRUE(auth.wait_for_socket(dir / "auth-control.sock", 20s)) << auth.out() << auth.err();

  // The manager's enroll: prepare, the enrollment endpoint, register.
  std::ofstream(tmp.path() / "ca.pem") << as_client_test::pki().ca.cert_pem;
  const std::filesystem::path manager_report = tmp.path() / "manager.report";
  auto b64url = [](std::string_view s) {
    return brelk::codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  const std::string id_token =
      b64url(R"({"alg":"RS256"})") + "." +
      b64url(R"({"iss":"https://idp.example","sub":"alice","aud":"urn:brelk:caa:org1","exp":1893456000})") + ".c2ln";
  e2e::Options m;
  m.env = {{"BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL", caa.base_url() + "/v1/enroll"},
           {"BRELK_AGENT_MANAGER_CAA_TRUST_ANCHOR_PATH", (tmp.path() / "ca.pem").string()},
           {"BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL", "https://127.0.0.1:9/.well-known/openid-configuration"},
           {"BRELK_AGENT_MANAGER_OIDC_CLIENT_ID", "cli"},
           {"BRELK_AGENT_MANAGER_STATE_DIR", (tmp.path() / "state").string()},
           {"VESK_MANAGER_AGENT_CONTROL_SOCK", dir / "auth-control.sock"},
           {"VESK_MANAGER_SUBJECT_USER_ID", std::string(kSubject)},
           {"VESK_MANAGER_TOKEN_STORE", "file"},
           {"LD_PRELOAD", BRELK_FREED_PROBE},
           {"BRELK_FREED_PROBE", watched.list()},
           {"BRELK_FREED_PROBE_REPORT", manager_report.string()}};
  m.unset = {"VESK_LOG", "VESK_MANAGER_CAA_ORG_ID"};
  m.stdin_text = id_token;
  auto enrolled =
      e2e::run(e2e::manager_bin(), {"enroll", "coder", "--hostname", std::string(kCanary), "--id-token", "-"}, m);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err << auth.out();
  EXPECT_NE(enrolled.out.find("ipc_delivered=true"), std::string::npos) << enrolled.out;

  // A registration without a token: the authenticator fetches one.
  test_support::FramePeer control(dir / "auth-control.sock");
  ASSERT_TRUE(control.ok());
  const std::string body = R"({"agent_class":"coder","subject_user_id":")" + std::string(kSubject) + R"("})";
  control.write_frame(7, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  auto answer = control.read_frame();
  ASSERT_EQ(answer.type, 8) << auth.out();
  EXPECT_EQ(admin.requests().size(), 1u) << std::string(answer.body.begin(), answer.body.end());

  // An orderly stop, so that whatever the daemon frees on the way out is
  // searched too.
  link->write_frame(34, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(auth.wait_exit(20s), 0) << auth.out();

  for (const auto& [who, report] : {std::pair{"manager", manager_report}, std::pair{"authenticator", auth_report}}) {
    SCOPED_TRACE(who);
    const auto found = finds(report);
    EXPECT_GT(found.count(0), 0u) << "the canary was never seen: the probe did not search " << who << "'s frees";
    EXPECT_EQ(findings(watched, found, report), "");
  }
#endif
}

}  // namespace org_token_wipe_test
