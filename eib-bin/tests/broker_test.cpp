// The broker's shared state under concurrent writers and a killed process,
// its operator settings, and the half-lifetime refresh against a real TLS
// token endpoint.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "common/async_flag.hpp"
#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "eib_bin/ipc_loop.hpp"
#include "eib_bin/refresh.hpp"
#include "eib/persistence.hpp"
#include "eib_bin/state.hpp"
#include "http/testing.hpp"
#include "temp_dir.hpp"

namespace {

using namespace vesk_eib_bin;
using state::DestinationBindingMode;
using state::EibRuntimeState;
using test_support::TempDir;

// The JSON commands further down spell out the same id, so the texts have to change together.
const vesk_eib::Uuid kBound = *vesk_eib::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// Gives an equal key on each call, so a test can open a file that a state sealed with its own
// copy.
vesk_eib::StateKey key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(5);
  return vesk_eib::StateKey(k);
}

// Tests that reach the local TLS token endpoint pass its origin and its certificate authority; the
// others leave both empty.
std::shared_ptr<EibRuntimeState> make_state(const std::filesystem::path& dir, vesk_eib::EibState loaded = {},
                                            vesk_eib::EndpointAllowlist allow = {}, vesk_eib::TlsTrustAnchors anchors = {}) {
  return std::make_shared<EibRuntimeState>(kBound, vesk_eib::EibStateStore(dir), key(), std::move(loaded),
                                           DestinationBindingMode::EnforceWhenBound, std::move(allow), std::move(anchors));
}

// The provider field is "p" whatever key the grant is filed under, and the tests look grants up by
// that key. By default the refresh token is empty.
vesk_eib::OAuthGrant grant(std::string token, std::int64_t obtained, std::int64_t expires, std::string refresh = "") {
  vesk_eib::OAuthGrant g;
  g.provider = "p";
  g.access_token = brelk::SecretBytes::from_string(token);
  g.refresh_token = brelk::SecretBytes::from_string(refresh);
  g.obtained_at = obtained;
  g.expires_at = expires;
  return g;
}

// A child process upserts from many coroutines on a multi-threaded runtime
// and reports each acknowledged save; it is killed at a random point. The
// file left behind must open and hold every acknowledged change.
TEST(BrokerState, KilledMidSaveLeavesTheLastAcknowledgedChanges) {
  // Seeded afresh on each run, so the kill lands at other moments from run to run and from round
  // to round.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    TempDir tmp("eib-crash");
    const auto dir = tmp.path() / "state";
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Only the forking thread exists in the child, so the child starts its own runtime after the
    // fork. The parent's runtime of the previous round has already gone out of scope here.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      auto rt = brelk::async::Runtime::start(4);
      auto st = make_state(dir);
      // Six writers on four threads keep saves overlapping, so the kill is likely to land inside
      // one.
      for (int w = 0; w < 6; ++w) {
        boost::asio::co_spawn(
            rt->context(),
            [](std::shared_ptr<EibRuntimeState> s, int w, int fd) -> boost::asio::awaitable<void> {
              // Each writer counts upwards under a provider of its own, so the access token in the
              // file tells which of its saves survived.
              for (int n = 1;; ++n) {
                auto g = grant(std::to_string(n), 0, 4102444800);
                auto saved = co_await s->upsert_grant_and_save(kBound, "p" + std::to_string(w), std::move(g));
                // The child leaves through _exit, here and below, so it does not run the exit
                // handlers and destructors it inherited from the test process.
                if (!saved) ::_exit(3);
                // Written only after the save returned, so a line in the pipe is a promise about
                // the file. Each line goes out in one short write, which POSIX keeps whole on a
                // pipe, so lines from different threads do not mix.
                const std::string line = std::to_string(w) + " " + std::to_string(n) + "\n";
                if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
              }
            }(st, w, pipefd[1]),
            boost::asio::detached);
      }
      ::pause();
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // The kill lands at a random point after the first acknowledged save
    // (however long a loaded machine takes to get there), while saves go on.
    std::string text;
    char buf[4096];
    pollfd first{pipefd[0], POLLIN, 0};
    if (::poll(&first, 1, 60000) == 1)
      if (const ssize_t n = ::read(pipefd[0], buf, sizeof buf); n > 0) text.append(buf, static_cast<std::size_t>(n));
    // Adds 0 to 599 ms on top of the first acknowledgement.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::map<int, int> acked;
    // Drains what the pipe still holds. End of file comes because the parent closed its write end
    // and the child is dead.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    std::istringstream lines(text);
    // Keeps the highest number for each writer: the lines "2 1" and "2 3" leave acked[2] at 3.
    for (int w, n; lines >> w >> n;) acked[w] = std::max(acked[w], n);
    ASSERT_FALSE(acked.empty()) << "no save was acknowledged in time";

    auto rt = brelk::async::Runtime::start(1);
    auto loaded = rt->block_on(vesk_eib::EibStateStore(dir).load(key()));
    ASSERT_TRUE(loaded) << loaded.error().text();
    std::map<int, int> stored;
    // Turns the provider "p4" back into writer 4, and its access token back into the count.
    for (const auto& e : loaded->grants) stored[std::stoi(e.key.provider.substr(1))] = std::stoi(std::string(e.grant.access_token.view()));
    // A stored number may exceed the acknowledged one, since a save can reach the disk before its
    // line is written. A writer missing from the file reads as 0 and fails, because counting
    // starts at 1.
    for (const auto& [w, n] : acked) EXPECT_GE(stored[w], n) << "writer " << w << " round " << round;
  }
}

TEST(BrokerState, WriteThroughKeepsOrderAndRevokeEmptiesTheFile) {
  TempDir tmp("eib-state");
  auto rt = brelk::async::Runtime::start(2);
  auto st = make_state(tmp.path() / "s");
  const auto other = *vesk_eib::Uuid::parse("00000000-0000-4000-8000-000000000001");
  auto run = [&](auto op) { return rt->block_on(std::move(op)); };
  ASSERT_TRUE(run(st->upsert_grant_and_save(kBound, "a", grant("1", 0, 9))));
  ASSERT_TRUE(run(st->upsert_grant_and_save(kBound, "b", grant("2", 0, 9))));
  ASSERT_TRUE(run(st->upsert_grant_and_save(other, "a", grant("3", 0, 9))));
  ASSERT_TRUE(run(st->upsert_grant_and_save(kBound, "a", grant("4", 0, 9))));  // replaced in place
  EXPECT_FALSE(run(st->lookup_grant(other, "a")));  // filed under another agent: never served
  // Read back from the file through the store, so this checks what was saved and not what is in
  // memory.
  auto loaded = run(st->store().load(key()));
  ASSERT_TRUE(loaded);
  // Three entries: two of the bound id and one of the other, which is saved although the lookup
  // above does not serve it.
  ASSERT_EQ(loaded->grants.size(), 3u);
  // The fourth write must have kept the first position; had it been appended, there would be four
  // entries and this token would be "1".
  EXPECT_EQ(loaded->grants[0].grant.access_token.view(), "4");
  EXPECT_EQ(loaded->grants[1].key.provider, "b");
  ASSERT_TRUE(run(st->revoke()));
  EXPECT_TRUE(st->revoked.load());
  // The empty state has to reach the file too, or a restart would bring the grants back.
  EXPECT_TRUE(run(st->store().load(key()))->grants.empty());
  EXPECT_FALSE(st->is_bound_auth_uuid(other));
  EXPECT_TRUE(st->is_bound_auth_uuid(kBound));
}

// The broker's one loop thread goes on serving while a save's sync is held
// on the disk: a lookup is answered and a timer runs on it meanwhile, and
// only then is the sync let go.
namespace held_sync {
// Links the blocked save with the coroutine on the loop: the save raises reached and waits on
// released, and the coroutine sees reached, does its work and fulfils release.
struct Hold {
  std::atomic<bool> reached{false};
  std::promise<void> release;
  // Must be declared after release, from which it is initialised. Once the value is set, later
  // waits return at once.
  std::shared_future<void> released = release.get_future().share();
};
// The hook is a plain function with no state of its own, so it finds the current Hold through this
// pointer; null makes it let each step pass.
std::atomic<Hold*> armed{nullptr};

// Zero lets a step go on. A sync blocks the thread it runs on, so if that were the loop's own
// thread, the coroutine could not release it and the wait would end in ETIMEDOUT.
int hold(vesk_eib::FileStep step) {
  Hold* h = armed.load();
  if (h == nullptr || step != vesk_eib::FileStep::Sync) return 0;
  h->reached = true;
  // Bounded: a loop that never served meanwhile fails the save.
  return h->released.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 0 : ETIMEDOUT;
}
}  // namespace held_sync

TEST(BrokerState, TheLoopServesRequestsAndTimersWhileASaveIsHeldOnTheDisk) {
  TempDir tmp("eib-state");
  auto rt = brelk::async::Runtime::start(1);  // as the broker runs
  ASSERT_TRUE(rt);
  auto st = make_state(tmp.path() / "s");
  held_sync::Hold held;
  // Armed before the hook is installed, so the hook finds the Hold on the first step it sees.
  held_sync::armed = &held;
  vesk_eib::detail::file_step_fault.store(&held_sync::hold);
  const std::string provider = "p";  // borrowed by the save until it ends
  auto saving = boost::asio::co_spawn(rt->executor(), st->upsert_grant_and_save(kBound, provider, grant("new", 0, 9)),
                                      boost::asio::use_future);
  auto served = boost::asio::co_spawn(
      rt->executor(),
      [](std::shared_ptr<EibRuntimeState> st, held_sync::Hold& held) -> boost::asio::awaitable<std::string> {
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        // Looks once a millisecond, for at least 30 seconds in all. Each wait suspends, which
        // leaves the only thread free to carry the save forward.
        for (int i = 0; !held.reached && i < 30000; ++i) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(boost::asio::use_awaitable);
        }
        if (!held.reached) co_return "the save never reached its sync";
        // The new grant must be visible while its save is still blocked, because the change is
        // made in memory and the write lock released before the save begins.
        auto got = co_await st->lookup_grant(kBound, "p");
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
        // Reached only after a lookup and a 10 ms timer have both completed on the loop, so the
        // save cannot end earlier by way of this promise.
        held.release.set_value();
        co_return got ? std::string(got->access_token.view()) : "no grant";
      }(st, held),
      boost::asio::use_future);
  // Longer than the 30-second limits of the polling and the hold put together, so those get to
  // report their own failure first.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_EQ(served.get(), "new");
  auto saved = saving.get();
  vesk_eib::detail::file_step_fault.store(nullptr);
  held_sync::armed = nullptr;
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(rt->block_on(st->store().load(key()))->grants.at(0).grant.access_token.view(), "new");
}

TEST(BrokerSettings, BindingAllowlistAndAnchorsRefusals) {
  for (auto [text, want] : std::vector<std::pair<std::string, DestinationBindingMode>>{
           {"", DestinationBindingMode::EnforceWhenBound},
           {"ENFORCE_WHEN_BOUND", DestinationBindingMode::EnforceWhenBound},
           {"oFf", DestinationBindingMode::Off},
           {"required", DestinationBindingMode::Required}})
    EXPECT_EQ(state::parse_binding_mode(text), want) << text;
  // The quoted value is lowercased and its newline escaped. The newline is still there because the
  // parser does not trim; the reader of the environment variable does.
  EXPECT_EQ(state::parse_binding_mode("Strict\n").error().message(),
            "VESK_EIB_DESTINATION_BINDING: unrecognized value \"strict\\n\"                  (expected one of: off, "
            "enforce_when_bound, required)");

  auto none = state::parse_endpoint_allowlist(" , ,, ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->allowlist.origins.empty());
  // The trailing comma adds no entry, and the second origin loses its trailing slash on the way
  // in.
  auto two = state::parse_endpoint_allowlist("https://a.example.com, https://10.0.0.5:8443/,");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->allowlist.origins, (std::vector<std::string>{"https://a.example.com", "https://10.0.0.5:8443"}));
  // An address from a private range is accepted once declared, and only marked for the audit log.
  EXPECT_TRUE(two->audits[1].would_be_refused_by_default);
  // Parsing ends at the first bad entry, so the "nope" after it is not mentioned.
  EXPECT_EQ(state::parse_endpoint_allowlist("https://a.example.com,https://b.example.com/x,nope").error().message(),
            "VESK_EIB_ENDPOINT_ALLOWLIST: entry \"https://b.example.com/x\" must be a bare origin "
            "(scheme://host[:port]) with no path, query, or fragment");

  EXPECT_EQ(state::parse_tls_trust_anchors("  ").error().message(),
            "VESK_EIB_TLS_TRUST_ANCHORS is set but empty — declare a PEM bundle path or unset it; refusing to fall back "
            "to the built-in roots under a declaration");
  // The blanks around the path are gone before it is used or shown. Only the prefix is compared,
  // since the rest is the system's own error text.
  EXPECT_EQ(state::parse_tls_trust_anchors(" /nonexistent/b.pem ").error().message().rfind(
                "VESK_EIB_TLS_TRUST_ANCHORS=/nonexistent/b.pem: cannot read: ", 0),
            0u);
}

TEST(Refresh, DueAtStrictlyPastHalfLifeWithSaturation) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t obtained, expires, now;
    bool due;
  };
  // A lifetime of 100 is half spent at 150, which is not yet due, while 151 is. An expiry at or
  // before the start is due even at 0. From kMin to kMax the true span does not fit in 64 bits;
  // the rows expect it capped at kMax, which puts the last moment not due at kMin + kMax / 2.
  for (auto r : std::vector<Row>{{100, 200, 150, false}, {100, 200, 151, true}, {100, 100, 0, true},
                                 {100, 50, 0, true}, {kMin, kMax, kMin + kMax / 2, false}, {kMin, kMax, kMin + kMax / 2 + 1, true},
                                 {0, kMax, kMax / 2, false}, {0, kMax, kMax / 2 + 1, true}})
    EXPECT_EQ(refresh::is_due(r.obtained, r.expires, r.now), r.due) << r.obtained << " " << r.expires << " " << r.now;
}

TEST(Refresh, APassRotatesDueGrantsAndDropsRejectedOnes) {
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [](const vesk_http::testing::RecordedRequest& r) {
    // invalid_grant is how an OAuth token endpoint refuses a refresh token for good, so the pass
    // is expected to delete this grant and not keep it for another try.
    if (r.body.find("refresh_token=dead") != std::string::npos)
      return vesk_http::testing::Reply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"};
    return vesk_http::testing::Reply{
        200, {{"Content-Type", "application/json"}}, R"({"access_token":"new","token_type":"Bearer","expires_in":600,"refresh_token":"rt2"})"};
  });
  TempDir tmp("eib-refresh");
  auto rt = brelk::async::Runtime::start(2);
  const std::int64_t now = vesk_eib::now_unix_seconds();
  vesk_eib::EibState s;
  // Obtained 100 seconds ago with 50 left, the lifetime is 150 and its half 75, so this grant and
  // the next are due. The third has used up none of its 1000 seconds.
  s.grants.push_back({{kBound, "live"}, grant("old", now - 100, now + 50, "rt1")});
  s.grants.push_back({{kBound, "dead"}, grant("old", now - 100, now + 50, "dead")});
  s.grants.push_back({{kBound, "fresh"}, grant("keep", now, now + 1000, "rt")});
  auto st = make_state(tmp.path() / "s", std::move(s), vesk_eib::EndpointAllowlist{{idp.base_url()}},
                       *vesk_eib::TlsTrustAnchors::from_pem_bundle(pki.ca.cert_pem));
  // The fresh grant gets a configuration as well, so that it is left alone because of its age and
  // not because its token URL is unknown.
  for (std::string p : {"live", "dead", "fresh"}) {
    vesk_eib::ProviderConfig c;
    c.provider = p;
    c.auth_url = idp.base_url() + "/authorize";
    c.token_url = idp.base_url() + "/token";
    c.client_id = "cid";
    c.redirect_uri = "https://app.example.com/cb";
    rt->block_on(st->register_provider_config(kBound, p, std::move(c)));
  }
  // Started after the set-up, so only lines logged from the pass onwards are searched.
  brelk::log::Capture logs;
  rt->block_on(refresh::refresh_due_grants_once(st));
  EXPECT_EQ(idp.requests().size(), 2u);  // the fresh grant is not due
  auto live = rt->block_on(st->lookup_grant(kBound, "live"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->access_token.view(), "new");
  // The endpoint also sent a new refresh token, and keeping "rt1" would leave the grant with one
  // the provider may no longer accept.
  EXPECT_EQ(live->refresh_token.view(), "rt2");
  EXPECT_FALSE(rt->block_on(st->lookup_grant(kBound, "dead")));
  EXPECT_EQ(logs.find("auto-refresh: provider rejected refresh token; deleting grant").size(), 1u);
  // Renewal and deletion must both have reached the file: "live" and "fresh" remain, "dead" does
  // not.
  auto sealed = rt->block_on(st->store().load(key()));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->grants.size(), 2u);

  st->revoked.store(true);
  rt->block_on(refresh::refresh_due_grants_once(st));
  EXPECT_EQ(idp.requests().size(), 2u);
}

// A stop during a pass: the refresh its provider is answering runs to its
// answer and is stored (the provider may have spent the old refresh token),
// and no further due grant of the pass is sent.
TEST(Refresh, AStopDuringAPassFinishesTheRefreshUnderWayAndSendsNoOther) {
  const auto pki = vesk_http::testing::TestPki::make();
  vesk_http::testing::TestServer idp(pki.localhost);
  idp.route("POST", "/token", [](const vesk_http::testing::RecordedRequest&) {
    vesk_http::testing::Reply r{200, {{"Content-Type", "application/json"}},
                                R"({"access_token":"new","token_type":"Bearer","expires_in":600,"refresh_token":"rt2"})"};
    // Keeps the first refresh unanswered for half a second, which is the window in which the flag
    // is set.
    r.delay = std::chrono::milliseconds(500);
    return r;
  });
  TempDir tmp("eib-refresh-stop");
  auto rt = brelk::async::Runtime::start(2);
  const std::int64_t now = vesk_eib::now_unix_seconds();
  vesk_eib::EibState s;
  // Both grants are past half their lifetime, so without the stop the pass would have a second one
  // to send.
  for (std::string p : {"first", "second"}) s.grants.push_back({{kBound, p}, grant("old", now - 100, now + 50, "rt1")});
  auto st = make_state(tmp.path() / "s", std::move(s), vesk_eib::EndpointAllowlist{{idp.base_url()}},
                       *vesk_eib::TlsTrustAnchors::from_pem_bundle(pki.ca.cert_pem));
  for (std::string p : {"first", "second"}) {
    vesk_eib::ProviderConfig c;
    c.provider = p;
    c.auth_url = idp.base_url() + "/authorize";
    c.token_url = idp.base_url() + "/token";
    c.client_id = "cid";
    c.redirect_uri = "https://app.example.com/cb";
    rt->block_on(st->register_provider_config(kBound, p, std::move(c)));
  }
  brelk::async::ShutdownFlag flag;
  // block_on holds its caller until the pass ends, so it runs on another thread while this one
  // watches for the request and sets the flag.
  auto pass = std::async(std::launch::async, [&] { rt->block_on(refresh::refresh_due_grants_once(st, flag)); });
  // Waits up to about 30 seconds for the first request, the sign that a refresh is under way.
  for (int i = 0; i < 3000 && idp.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(idp.requests().size(), 1u);
  // Posted to the executor, so the flag is set on one of the runtime's threads and not on the
  // test's own.
  boost::asio::post(rt->executor(), [flag] { flag.set(); });
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(idp.requests().size(), 1u);
  auto first = rt->block_on(st->lookup_grant(kBound, "first"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->refresh_token.view(), "rt2");
  auto second = rt->block_on(st->lookup_grant(kBound, "second"));
  ASSERT_TRUE(second);
  // The second grant keeps its old token, which was not sent and so remains usable for a later
  // refresh.
  EXPECT_EQ(second->refresh_token.view(), "rt1");
  auto sealed = rt->block_on(st->store().load(key()));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->grants.at(0).grant.refresh_token.view(), "rt2");
}

// ---- a refresh raced against the supervisor's commands --------------------

// A token endpoint that rotates refresh tokens: each live token is good for
// one refresh, which answers a new access and refresh token of the same
// family after a random 0-30 ms (the old token is dead from the moment the
// request arrives).
class RotatingProvider {
 public:
  // pki_ has to be declared before server_, which is built from its certificate, since members are
  // initialised in declaration order. The handler captures this, so the object must not move while
  // the server runs.
  RotatingProvider() : pki_(vesk_http::testing::TestPki::make()), server_(pki_.localhost) {
    server_.route("POST", "/token", [this](const vesk_http::testing::RecordedRequest& r) { return answer(r); });
  }
  // `family`-0 becomes the family's live token.
  std::string issue(const std::string& family) {
    // The handler also changes these maps when requests arrive, so the test's calls and the
    // server's share one mutex.
    std::lock_guard lock(m_);
    const std::string token = family + "-0";
    family_of_[token] = family;
    live_[family] = token;
    return token;
  }
  // The token that the newest grant of the family must carry; race compares memory and file
  // against it. An unknown family gives an empty string.
  std::string live(const std::string& family) {
    std::lock_guard lock(m_);
    return live_[family];
  }
  std::string config_json() const {
    // Doubled braces are fmt's escape for literal ones. The same text is used for direct
    // registration and inside the commands, so both paths name the same endpoint.
    return fmt::format(R"({{"provider":"p","auth_url":"{0}/authorize","token_url":"{0}/token","client_id":"cid",)"
                       R"("redirect_uri":"https://app.example.com/cb","scopes":["s"]}})",
                       server_.base_url());
  }
  // A broker state whose one grant, of `family`, is past half its life,
  // with the provider's configuration registered.
  std::shared_ptr<EibRuntimeState> state(const std::filesystem::path& dir, const std::string& family,
                                         brelk::async::Runtime& rt) {
    const std::int64_t now = vesk_eib::now_unix_seconds();
    vesk_eib::EibState s;
    s.grants.push_back({{kBound, "p"}, grant("at-" + family, now - 100, now + 50, issue(family))});
    auto st = make_state(dir, std::move(s), vesk_eib::EndpointAllowlist{{server_.base_url()}},
                         *vesk_eib::TlsTrustAnchors::from_pem_bundle(pki_.ca.cert_pem));
    // Wrapping the configuration in a RefreshGrant request sends it through the same parser a real
    // command uses. std::get<2> relies on that request's position in the variant.
    auto config = vesk_eib::ipc::SupervisorRequest::from_json(
        R"({"kind":"RefreshGrant","provider":"p","auth_uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","provider_config":)" +
        config_json() + "}");
    rt.block_on(st->register_provider_config(
        kBound, "p", vesk_eib::ProviderConfig::from(std::get<2>(config->value).provider_config)));
    return st;
  }

 private:
  vesk_http::testing::Reply answer(const vesk_http::testing::RecordedRequest& r) {
    // 14 is the length of "refresh_token=". In "grant_type=refresh_token&refresh_token=g7-0&x=1"
    // the match is at 25, because the first occurrence has no equals sign; the text from 39 to the
    // ampersand at 43 is "g7-0". Without a later ampersand the length becomes huge and substr
    // stops at the end of the body.
    const auto at = r.body.find("refresh_token=");
    const std::string token = at == std::string::npos ? "" : r.body.substr(at + 14, r.body.find('&', at) - at - 14);
    std::lock_guard lock(m_);
    vesk_http::testing::Reply reply{200, {{"Content-Type", "application/json"}}, ""};
    // Gives 0 to 30 ms. The generator is shared between requests, so it is drawn from under the
    // lock.
    reply.delay = std::chrono::milliseconds(rng_() % 31);
    auto it = family_of_.find(token);
    // A spent token has left the map, so using it a second time is refused just like an unknown
    // one. A broker that loses a renewal therefore loses the grant.
    if (it == family_of_.end()) {
      reply.status = 400;
      reply.body = R"({"error":"invalid_grant"})";
      return reply;
    }
    // Copied out, because the erase on the next line invalidates the iterator.
    const std::string family = it->second;
    family_of_.erase(it);
    // The count starts at 0 and is raised before use, so the issued "g7-0" is followed by "g7-1"
    // and then "g7-2".
    const std::string next = family + "-" + std::to_string(++issued_[family]);
    family_of_[next] = family;
    live_[family] = next;
    reply.body = fmt::format(R"({{"access_token":"at-{0}","token_type":"Bearer","expires_in":600,"refresh_token":"{0}"}})", next);
    return reply;
  }

  vesk_http::testing::TestPki pki_;
  vesk_http::testing::TestServer server_;
  std::mutex m_;
  std::mt19937 rng_{std::random_device{}()};
  std::map<std::string, std::string> family_of_;  // live token -> family
  std::map<std::string, std::string> live_;       // family -> its live token
  std::map<std::string, int> issued_;
};

// Suspends the coroutine instead of blocking a thread, so the runtime's few threads stay free for
// the other side of the race.
boost::asio::awaitable<void> after(std::chrono::milliseconds delay) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(delay);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// One supervisor command, carried out as the supervisor socket would, after
// `delay`.
boost::asio::awaitable<std::string> command(std::shared_ptr<EibRuntimeState> st, std::string json,
                                            std::chrono::milliseconds delay) {
  co_await after(delay);
  auto req = vesk_eib::ipc::SupervisorRequest::from_json(json);
  if (!req) co_return "unreadable request: " + req.error().message();
  bool shutdown = false;
  const ipc_loop::SupervisorOptions options;
  // The handler borrows the state by reference; the shared pointer in this frame keeps it alive
  // until the reply is there. The shutdown result is not looked at.
  auto reply = co_await ipc_loop::handle_supervisor_request(std::move(*req), *st, options, shutdown);
  co_return std::string(reply.to_json().view());
}

// What one round ended with: the grant held in memory and in the sealed file
// (its refresh token; "" when there is none).
struct Held {
  std::string memory, sealed;
};
// More than one grant, or a file that does not open, gives a text in angle brackets. It equals no
// token, so the comparisons in race fail and show the reason.
Held held(brelk::async::Runtime& rt, const std::shared_ptr<EibRuntimeState>& st) {
  Held h;
  auto snap = rt.block_on(st->snapshot_grants());
  if (snap.grants.size() > 1) h.memory = "<" + std::to_string(snap.grants.size()) + " grants>";
  else if (!snap.grants.empty()) h.memory = std::string(snap.grants[0].grant.refresh_token.view());
  auto loaded = rt.block_on(st->store().load(key()));
  if (!loaded) h.sealed = "<unreadable: " + loaded.error().text() + ">";
  else if (loaded->grants.size() > 1) h.sealed = "<" + std::to_string(loaded->grants.size()) + " grants>";
  else if (!loaded->grants.empty()) h.sealed = std::string(loaded->grants[0].grant.refresh_token.view());
  return h;
}

// The grant a refresh read may have been revoked, replaced or renewed by the
// time the provider answers: whatever happened meanwhile wins. Each round
// races one refresh (the half-lifetime pass or the supervisor's RefreshGrant)
// against one supervisor command, at random moments, and checks what memory
// and the sealed file hold once both are done.
enum class Racer { Pass, SupervisorRefresh };
// Refresh competes for the same token as the racer, Revoke removes the grant, and Deliver replaces
// it with one the racer has not read.
enum class Against { Revoke, Refresh, Deliver };

// Each round has its own state, directory and token family, while the provider and runtime are
// shared. The racer starts at once and the command after a random delay; the outcome is examined
// only when both have finished. It returns void because gtest's ASSERT macros return from the
// function they stand in, so the first failed round also ends the run.
void race(Racer racer, Against against) {
  // Whether the two sides overlap is left to chance, so many rounds are needed to meet the narrow
  // orders.
  constexpr int kRounds = 250;
  RotatingProvider idp;
  TempDir tmp("eib-race");
  auto rt = brelk::async::Runtime::start(3);
  ASSERT_TRUE(rt);
  std::mt19937 rng(std::random_device{}());
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string refresh_cmd =
      R"({"kind":"RefreshGrant","provider":"p","auth_uuid":")" + uuid + R"(","provider_config":)" + idp.config_json() + "}";
  for (int round = 0; round < kRounds; ++round) {
    const std::string family = "g" + std::to_string(round);
    auto st = idp.state(tmp.path() / family, family, *rt);
    std::string other_family, other_json;
    switch (against) {
      case Against::Revoke: other_json = R"({"kind":"Revoke"})"; break;
      case Against::Refresh: other_json = refresh_cmd; break;
      case Against::Deliver:
        // In round 7 the loaded grant belongs to family "g7" and the delivered one to "dg7". Both
        // are live at the provider, so the token that is left at the end names the winner.
        other_family = "d" + family;
        other_json = fmt::format(
            R"({{"kind":"DeliverExchangedGrant","provider":"p","auth_uuid":"{}","access_token":"delivered",)"
            R"("refresh_token":"{}","expires_at":4102444800,"scopes":["s"],"provider_config":{}}})",
            uuid, idp.issue(other_family), idp.config_json());
        break;
    }
    // 0 to 40 ms covers more than the provider's 0 to 30 ms answer delay, so the command can come
    // before, during or after the refresh.
    const auto delay = std::chrono::milliseconds(rng() % 41);
    // Both branches yield a future of a string so that they fit one variable; a pass has no reply
    // and gives an empty one.
    auto racing = racer == Racer::Pass
                      ? boost::asio::co_spawn(rt->executor(),
                                              [](std::shared_ptr<EibRuntimeState> st) -> boost::asio::awaitable<std::string> {
                                                co_await refresh::refresh_due_grants_once(st);
                                                co_return "";
                                              }(st),
                                              boost::asio::use_future)
                      : boost::asio::co_spawn(rt->executor(), command(st, refresh_cmd, {}), boost::asio::use_future);
    auto other = boost::asio::co_spawn(rt->executor(), command(st, other_json, delay), boost::asio::use_future);
    // Neither side may still be running when memory and file are read, or a late write could
    // change one of them between the two reads.
    ASSERT_EQ(racing.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const std::string racer_reply = racing.get();
    const std::string other_reply = other.get();
    const Held h = held(*rt, st);
    // A random order cannot be replayed at will, so both replies are attached to a failure in this
    // round.
    SCOPED_TRACE(fmt::format("round {}: the refresh replied {}, the command {}", round, racer_reply, other_reply));
    switch (against) {
      case Against::Revoke:
        // Answered ok, the revocation holds in memory and on disk.
        ASSERT_EQ(other_reply, R"({"kind":"Ok"})");
        // A renewal that the provider answers after the revocation must not bring the grant back.
        ASSERT_EQ(h.memory, "");
        ASSERT_EQ(h.sealed, "");
        break;
      case Against::Refresh:
        // Whichever spent the token first, the grant kept is the newest:
        // never lost, never an older one over a newer.
        ASSERT_EQ(h.memory, idp.live(family));
        // Memory and file have to agree as well: a save that wrote an older snapshot last would
        // show up here.
        ASSERT_EQ(h.sealed, h.memory);
        break;
      case Against::Deliver:
        // The delivered grant (or its own renewal) stays, never the renewal
        // of the grant it replaced.
        ASSERT_EQ(other_reply.rfind(R"({"kind":"GrantInitiated")", 0), 0u);
        // This is "dg7-0" as delivered in round 7, or its successor if it was renewed since; live
        // gives the current one.
        ASSERT_EQ(h.memory, idp.live(other_family));
        ASSERT_EQ(h.sealed, h.memory);
        break;
    }
  }
}

TEST(RefreshRace, ARevokeDuringAPassStaysInForce) { race(Racer::Pass, Against::Revoke); }
TEST(RefreshRace, APassNeverUndoesOrOutdatesASupervisorRefresh) { race(Racer::Pass, Against::Refresh); }
TEST(RefreshRace, APassNeverOverwritesADeliveredGrant) { race(Racer::Pass, Against::Deliver); }
// The supervisor's own refresh is raced too, since it enters through the request handler and not
// through the half-lifetime pass.
TEST(RefreshRace, ARevokeDuringASupervisorRefreshStaysInForce) { race(Racer::SupervisorRefresh, Against::Revoke); }

}  // namespace
