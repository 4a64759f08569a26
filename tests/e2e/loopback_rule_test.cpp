// One loopback and IP-literal rule (vesk_url::parse_ip_literal and
// is_loopback_literal) as each of its callers applies it to the same host
// texts: the authenticator's transport rule for VESK_AS_URL, the manager's
// enrollment URL, the supervisor's relay origin, the egress broker's
// literal-address refusal (through a real broker on its socket) and the
// policy language's ip(). A NUL, or any text after the literal, is never part
// of the address.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_bin/startup.hpp"
#include "cedar/authorizer.hpp"
#include "cedar/entities.hpp"
#include "cedar/parser.hpp"
#include "common/log.hpp"
#include "manager/mgr/config.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "supervisor/as_relay.hpp"
#include "supervisor/egress_broker.hpp"

namespace loopback_rule_test {

using namespace std::string_literals;
using namespace std::chrono_literals;

struct Row {
  std::string host;  // as written, without brackets
  bool literal;      // an IP address in standard text form
  bool loopback;
};

const Row kRows[] = {
    {"127.0.0.1", true, true},
    {"127.0.0.12", true, true},
    {"127.255.255.254", true, true},
    {"::1", true, true},
    {"0:0:0:0:0:0:0:1", true, true},
    {"localhost", false, true},
    {"128.0.0.1", true, false},
    {"10.0.0.1", true, false},
    {"::2", true, false},
    {"127.0.0.1\0x"s, false, false},
    {"127.0.0.1\0"s, false, false},
    {"127.0.0.1 then anything", false, false},
    {"127.1", false, false},
    {"127.0.0.1.example", false, false},
    {"localhost.example", false, false},
};

std::string shown(const std::string& host) { return ::testing::PrintToString(host); }

// The host as an authority names it: an IPv6 literal in brackets.
std::string authority(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// What the egress broker decided for a CONNECT to `host`, from its audit
// event.
std::string broker_reason(const std::string& path, const std::string& host, brelk::log::Capture& cap) {
  cap.clear();
  const int fd = test_support::connect_to(path);
  if (fd < 0) return "no connection";
  std::string req = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
  req += host;
  req += {0x01, static_cast<char>(0xBB)};
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Method reply and the 10-byte reply, then the broker closes.
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  for (const auto& e : cap.find("egress broker decision"))
    if (e.get("agent_id") == "rule") return e.get("reason").value_or("");
  return "no decision";
}

// ip(host).isLoopback() in a policy: "allow", "deny", or "error" when ip()
// refuses the text.
std::string cedar_verdict(const std::string& host) {
  std::string escaped;
  for (char c : host) escaped += c == '\0' ? std::string("\\0") : std::string(1, c);
  auto set = vesk_cedar::parse_policy_set("permit(principal, action, resource) when { ip(\"" + escaped +
                                          "\").isLoopback() };");
  if (!set) return "parse: " + set.error().message;
  auto entities = vesk_cedar::read_entities(nlohmann::ordered_json::array());
  if (!entities) return "entities";
  vesk_cedar::Request req{{"User", "u"}, {"Action", "a"}, {"Doc", "d"}, {}};
  const auto r = vesk_cedar::is_authorized(req, *set, *entities);
  if (!r.errors.empty()) return "error";
  return r.decision == vesk_cedar::Decision::Allow ? "allow" : "deny";
}

TEST(LoopbackRule, FiveCallersJudgeTheSameHostsAlike) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  namespace eb = vesk_supervisor::egress_broker;
  eb::Lanes lanes;
  lanes["main"].endpoints.push_back({"svc.example", 443, {}});
  auto broker = eb::start(test_support::shared_runtime().executor(),
                          eb::BrokerSettings{root / "egress-broker.sock", "rule", static_cast<std::uint32_t>(::geteuid()),
                                             std::move(lanes), nullptr, nullptr});
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  brelk::log::Capture cap;

  for (const auto& row : kRows) {
    SCOPED_TRACE(shown(row.host));
    // The authenticator: a loopback host whatever the scheme, and plain
    // http to it even in production.
    for (const char* scheme : {"foo", "http"}) {
      auto as = vesk_auth_bin::runtime::validate_as_url_transport(std::string(scheme) + "://" + authority(row.host, "8080") + "/x",
                                                                  /*production=*/true);
      EXPECT_EQ(as.has_value(), row.loopback) << scheme << (as ? "" : ": " + as.error().message());
    }
    // The manager: its prefix names 127.0.0.1 or localhost, and the host
    // behind the prefix must be loopback.
    const bool prefixed = row.host.starts_with("127.0.0.1") || row.host.starts_with("localhost");
    EXPECT_EQ(brelk_manager::subcommands::manager::config::enrollment_url_allowed(
                  "http://" + authority(row.host, "8080") + "/v1/enroll"),
              prefixed && row.loopback);
    // The supervisor's relay origin: the name in any case.
    EXPECT_EQ(vesk_supervisor::as_relay::authority_is_loopback(authority(row.host, "8443")), row.loopback);
    if (row.host == "localhost") {
      EXPECT_TRUE(vesk_supervisor::as_relay::authority_is_loopback("LocalHost:8443"));
    }
    // The egress broker: a literal address is refused before the policy.
    EXPECT_EQ(broker_reason(root / "egress-broker.sock", row.host, cap),
              row.literal ? "literal_ip_not_permitted" : "host_not_in_policy");
    // The policy language: ip() takes only an address.
    EXPECT_EQ(cedar_verdict(row.host), !row.literal ? "error" : row.loopback ? "allow" : "deny");
  }
}

// Ports are not the host: the manager leaves a port the parser refuses to the
// send, while its host still decides.
TEST(LoopbackRule, TheManagersRuleJudgesTheHostNotThePort) {
  using brelk_manager::subcommands::manager::config::enrollment_url_allowed;
  EXPECT_TRUE(enrollment_url_allowed("http://127.0.0.1:99999/v1/enroll"));
  EXPECT_TRUE(enrollment_url_allowed("http://127.0.0.12:8080/v1/enroll"));
  EXPECT_TRUE(enrollment_url_allowed("http://localhost"));
  EXPECT_FALSE(enrollment_url_allowed("http://localhost.example:99999/"));
  EXPECT_FALSE(enrollment_url_allowed("http://127.0.0.1@example/"));
  EXPECT_FALSE(enrollment_url_allowed("http://127.0.0.1:@example/"));
  EXPECT_FALSE(enrollment_url_allowed("http://localhost.example/"));
  EXPECT_FALSE(enrollment_url_allowed("http://[::1]:8080/"));
  // The authenticator's rule, for a URL the client could not dial at all.
  EXPECT_TRUE(vesk_auth_bin::runtime::validate_as_url_transport("http://127.0.0.1:99999/", true).has_value());
  EXPECT_FALSE(vesk_auth_bin::runtime::validate_as_url_transport("http://127.0.0.1:@example/", true).has_value());
  EXPECT_FALSE(vesk_auth_bin::runtime::validate_as_url_transport("http://Localhost/", true).has_value());
  EXPECT_FALSE(vesk_auth_bin::runtime::validate_as_url_transport("http://user@127.0.0.1/", true).has_value());
}

}  // namespace loopback_rule_test
