// Host names the resolver never answers, through the client as the daemons
// run it (one long-lived one-thread runtime, a new client per call): many
// of them at once end at their deadlines and hold up no call to a name of
// /etc/hosts, then or after. As root, in a child with a private resolv.conf
// naming a name server that never answers and a private /etc/hosts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "case_in_child.hpp"
#include "client_calls.hpp"
#include "common/async_runtime.hpp"
#include "common/resolve.hpp"
#include "http/client.hpp"
#include "http/testing.hpp"
#include "private_resolver.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

namespace vesk_http::stalled_names_test {

using namespace std::chrono_literals;
using testing::TestServer;

constexpr unsigned kLivenessSeconds = 120;
constexpr std::size_t kStalledNames = 40;

using client_calls::Answer;
using client_calls::get;
using client_calls::shown;
using client_calls::start_call;

// In the child. wrong.example is the name the test PKI's second server
// certificate is made for; here /etc/hosts puts it on 127.0.0.1.
std::string stalled_names_case() {
  test_support::SilentNameServer server;
  test_support::TempDir dir("http-stalled-names");
  const std::string hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 wrong.example\n";
  if (auto failed = test_support::use_private_resolver(dir.path(), server, hosts); !failed.empty()) return failed;
  TestServer plain;
  TestServer tls(test_pki::pki().wrong_host);
  for (TestServer* s : {&plain, &tls})
    s->route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply{200, {}, "good"}; });
  const std::vector<std::string> listed = {fmt::format("https://wrong.example:{}/", tls.port()),
                                           fmt::format("http://localhost:{}/", plain.port())};
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  auto o = test_pki::trusting_test_ca();
  o.allow_plain_loopback = true;

  o.total_timeout = 2000ms;
  std::vector<std::future<Answer>> stalled;
  for (std::size_t i = 0; i < kStalledNames; ++i)
    stalled.push_back(start_call(*rt, o, fmt::format("https://stalled-{}.example/", i)));
  // Answered while the stalled calls wait, then again once they have given
  // up and their lookups still hold a thread each, then once more.
  o.total_timeout = 10000ms;
  for (int round = 0; round < 3; ++round) {
    for (const auto& url : listed)
      if (auto r = start_call(*rt, o, url).get(); !r || r->body != "good")
        return fmt::format("round {}: {} was {}", round, url, shown(r));
    if (round > 0) continue;
    for (std::size_t i = 0; i < stalled.size(); ++i) {
      auto r = stalled[i].get();
      const auto expected = fmt::format("\"https://stalled-{}.example:443\": deadline passed while resolving the host name", i);
      if (r || r.error().kind != HttpErrorKind::Timeout || r.error().message != expected)
        return fmt::format("stalled call {} was {}", i, shown(r));
    }
    if (brelk::async::lookups_in_flight() != kStalledNames)
      return fmt::format("lookups in flight once the stalled calls ended: {}", brelk::async::lookups_in_flight());
  }
  return {};
}

// Runtimes destroyed while their calls' names are answered, as a daemon
// stopping is: each round a one-thread runtime starts 20 calls to names the
// name server answers 0-39 ms on (with the TLS server's address: the calls
// that get that far dial, handshake and are refused its certificate), and
// is destroyed 0-40 ms later. The process survives every round, every
// lookup ends, and a call after them is answered.
std::string teardown_case() {
  constexpr int kRounds = 400;
  test_support::SilentNameServer server;
  test_support::TempDir dir("http-teardown");
  if (auto failed = test_support::use_private_resolver(dir.path(), server, test_support::kLoopbackHosts); !failed.empty())
    return failed;
  server.answer_after_named_delays("127.0.0.1");
  TestServer tls(test_pki::pki().localhost);
  tls.route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply{200, {}, "good"}; });
  auto o = test_pki::trusting_test_ca();
  o.total_timeout = 5000ms;
  std::minstd_rand random(53);
  for (int round = 0; round < kRounds; ++round) {
    auto doomed = brelk::async::Runtime::start(1);
    if (!doomed) return "no runtime: " + doomed.error().message();
    for (int i = 0; i < 20; ++i) {
      auto url = fmt::format("https://d{}-{}.test:{}/", random() % 40, i % 10, tls.port());
      boost::asio::co_spawn(doomed->executor(), get(o, std::move(url)), boost::asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 41));
  }
  for (auto waited = 0ms; brelk::async::lookups_in_flight() != 0 && waited < 10s; waited += 10ms)
    std::this_thread::sleep_for(10ms);
  if (brelk::async::lookups_in_flight() != 0)
    return fmt::format("lookups still in flight: {}", brelk::async::lookups_in_flight());
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return "no runtime: " + rt.error().message();
  if (auto r = start_call(*rt, o, fmt::format("https://localhost:{}/", tls.port())).get(); !r || r->body != "good")
    return "a call after the rounds was " + shown(r);
  return {};
}

void expect_in_child(std::string (*run)()) { test_support::expect_case_in_child(kLivenessSeconds, run); }

TEST(HttpStalledNames, ManyStalledNamesHoldUpNoCallToAHostsName) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty()) GTEST_SKIP() << refused;
  expect_in_child(stalled_names_case);
}

TEST(HttpStalledNames, RuntimesDestroyedWhileTheirCallsNamesAreAnsweredAreNeverTouched) {
  if (auto refused = test_support::private_mounts_refused(); !refused.empty()) GTEST_SKIP() << refused;
  expect_in_child(teardown_case);
}

}  // namespace vesk_http::stalled_names_test
