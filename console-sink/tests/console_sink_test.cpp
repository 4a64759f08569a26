// The console sink against a real HTTP collector on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async_runtime.hpp"
#include "common/async_sleep.hpp"
#include "common/log.hpp"
#include "console_sink/console_sink.hpp"
#include "console_sink/denial_event.hpp"
#include "eventually.hpp"
#include "http/testing.hpp"

namespace ds = vesk_mcp_attach_proxy::denial_sink;
using namespace std::chrono_literals;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;

namespace {

// A record that writes its number.
struct Numbered {
  int n = 0;
};
[[maybe_unused]] void write_json(vesk_json::Writer& w, const Numbered& r) {
  w.begin_object();
  w.key("n");
  w.signed_int(r.n);
  w.end_object();
}

using test_support::eventually;

std::vector<int> numbers_of(const std::string& body) {
  std::vector<int> out;
  const auto parsed = nlohmann::json::parse(body);
  for (const auto& e : parsed.at("events")) out.push_back(e.at("n").get<int>());
  return out;
}

TEST(ConsoleSinkConfig, UrlAndTokenTable) {
  struct Case {
    std::optional<std::string> url, token;
    bool enabled;
    std::string message;  // the log line that explains the outcome ("" for enabled)
  };
  const std::string not_configured =
      "test sink not configured; records are logged locally only (set T_URL + T_TOKEN to forward them)";
  const std::string together =
      "test sink DISABLED: T_URL and T_TOKEN must be set together; records will be logged locally only";
  const std::string not_https = "test sink DISABLED: T_URL is not https. Records will be logged locally only.";
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, not_configured},
      {"  ", "\t", false, not_configured},
      {"https://console.example/ingest", "   ", false, together},
      {std::nullopt, "tok", false, together},
      {"https://console.example/ingest", "tok", true, ""},
      {"http://127.0.0.1:9/x", "tok", true, ""},
      {"http://127.0.0.1/x", "tok", true, ""},
      {"http://127.8.9.10:80/", "tok", true, ""},
      {"http://localhost:8080/ingest", "tok", true, ""},
      {"http://[::1]:8080/ingest", "tok", true, ""},
      // A scheme's case does not matter where the host is loopback.
      {"HTTPS://127.0.0.1/x", "tok", true, ""},
      {"HTTP://LocalHost:8080/ingest", "tok", true, ""},
      // The host decides, not a word somewhere in the text.
      {"http://collector.example/?localhost", "tok", false, not_https},
      {"http://collector.example/127.0.0.1/", "tok", false, not_https},
      {"http://localhost.example/", "tok", false, not_https},
      {"http://127.0.0.1.example.com/", "tok", false, not_https},
      {"http://0.0.0.0:80/", "tok", false, not_https},
      {"ftp://localhost/", "tok", false, not_https},
      {"HTTPS://console.example/", "tok", false, not_https},
      {" https://console.example/", "tok", false, not_https},
      {"http://console.example/", "tok", false, not_https},
  };
  brelk::async::asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<unset>"));
    brelk::env::Snapshot env;
    if (c.url) env.set("T_URL", *c.url);
    if (c.token) env.set("T_TOKEN", *c.token);
    brelk::log::Capture cap;
    auto sink = ds::ConsoleSink<Numbered>::start(ctx.get_executor(), ds::target_from(env, "T_URL", "T_TOKEN", "test"));
    EXPECT_EQ(sink.enabled(), c.enabled);
    if (!c.message.empty()) {
      auto found = cap.find(c.message);
      ASSERT_EQ(found.size(), 1u);
      if (c.message == not_https) {
        EXPECT_EQ(found[0].target, "vesk.audit.security");
        EXPECT_EQ(found[0].get("url"), c.url);
      } else {
        EXPECT_EQ(found[0].target, "vesk_mcp_attach_proxy::denial_sink");
      }
    }
    // A disabled sink neither sends nor counts.
    if (!c.enabled) {
      sink.record(Numbered{1});
      EXPECT_EQ(sink.dropped_total(), 0u);
    }
  }
}

// Drives an Uploader's flush on a private context. The server is declared
// after what its handler reads, so it stops before that state goes.
struct UploadRig {
  std::atomic<unsigned> status{200};
  // The answer's body announced and cut short after a few bytes.
  std::atomic<bool> cut{false};
  // The answer's body announced and held back: its first byte would come
  // long after the request's 10 s timeout.
  std::atomic<bool> held{false};
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::string token;
  TestServer server;
  ds::Uploader up{ds::SinkTarget{server.base_url() + "/ingest", token, "T_TOKEN"}, dropped};

  explicit UploadRig(std::string ingest_token = "tok-1") : token(std::move(ingest_token)) {
    server.route("POST", "/ingest", [this](const auto&) {
      if (held.load()) {
        Reply r(status.load(), {}, std::string(1000, 'x'));
        r.drip_interval = 60s;
        return r;
      }
      if (!cut.load()) return Reply(status.load(), {}, "");
      Reply r(status.load(), {}, R"({"accepted":3,"more":"..."})");
      r.cut_after = 4;
      return r;
    });
  }
  // How long the flush took.
  std::chrono::steady_clock::duration flush() {
    const auto started = std::chrono::steady_clock::now();
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, up.flush(), boost::asio::use_future);
    ctx.run();
    f.get();
    return std::chrono::steady_clock::now() - started;
  }
  void push(int from, int to) {
    for (int i = from; i < to; ++i) up.push(fmt::format("{{\"n\":{}}}", i));
  }
};

TEST(ConsoleSinkUpload, StatusClasses) {
  struct Case {
    unsigned status;
    bool kept;
    std::string message;
    bool cut = false;  // the status decides, whatever became of the body
    // The body is held back: the status decides at once, and the body is
    // never waited for.
    bool held = false;
  };
  const std::string rejected =
      "denial sink: console rejected the batch (client error) — discarding it, since a retry cannot succeed. "
      "Check T_TOKEN.";
  const std::string retry = "denial sink: console returned a server error; retrying on the next flush";
  const std::string later =
      "denial sink: console asked to send again later (request timeout or too many requests); retrying on the next "
      "flush";
  const Case cases[] = {
      {200, false, ""}, {204, false, ""},     {401, false, rejected}, {404, false, rejected}, {503, true, retry},
      {500, true, retry}, {302, true, retry}, {408, true, later},     {429, true, later},
      {200, false, "", true}, {401, false, rejected, true}, {503, true, retry, true},
      {200, false, "", false, true}, {204, false, "", false, true}, {401, false, rejected, false, true},
      {503, true, retry, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.status, c.cut ? ", body cut short" : c.held ? ", body held back" : ""));
    UploadRig rig;
    rig.status = c.status;
    rig.cut = c.cut;
    rig.held = c.held;
    rig.push(0, 3);
    brelk::log::Capture cap;
    const auto took = rig.flush();
    // Well inside the request's 10 s timeout, which a wait for the held
    // body would run out.
    if (c.held) {
      EXPECT_LT(took, ds::kRequestTimeout / 2);
    }
    ASSERT_EQ(rig.server.requests().size(), 1u);
    const auto req = rig.server.requests()[0];
    EXPECT_EQ(req.header("x-brelk-ingest-token"), "tok-1");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, R"({"events":[{"n":0},{"n":1},{"n":2}]})");
    EXPECT_EQ(rig.up.buffered(), c.kept ? 3u : 0u);
    const bool counted = !c.kept && c.status >= 400;
    EXPECT_EQ(rig.dropped->load(), counted ? 3u : 0u);
    if (!c.message.empty()) {
      auto found = cap.find(c.message);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].get("status"), std::to_string(c.status));
      if (c.message == later) {
        EXPECT_TRUE(cap.find(retry).empty());
      }
      if (counted) EXPECT_EQ(found[0].get("dropped_total"), "3");
      else EXPECT_EQ(found[0].get("queued"), "3");
    }
    // An answered batch is never taken for one that got no answer.
    EXPECT_TRUE(cap.find("denial sink: could not reach the console; retrying on the next flush").empty());
    if (c.kept) {
      // The kept records go again, with the newer ones, in one request.
      rig.status = 200;
      rig.cut = false;
      rig.held = false;
      rig.push(3, 4);
      rig.flush();
      ASSERT_EQ(rig.server.requests().size(), 2u);
      EXPECT_EQ(numbers_of(rig.server.requests()[1].body), (std::vector<int>{0, 1, 2, 3}));
      EXPECT_EQ(rig.up.buffered(), 0u);
    }
  }
}

TEST(ConsoleSinkUpload, UnreachableKeepsAndEmptySendsNothing) {
  UploadRig rig;
  rig.flush();
  EXPECT_TRUE(rig.server.requests().empty());
  ds::Uploader dead(ds::SinkTarget{"http://127.0.0.1:1/ingest", "t", "T_TOKEN"}, rig.dropped);
  dead.push("{}");
  brelk::log::Capture cap;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, dead.flush(), boost::asio::detached);
  ctx.run();
  EXPECT_EQ(dead.buffered(), 1u);
  auto found = cap.find("denial sink: could not reach the console; retrying on the next flush");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get("queued"), "1");
}

// A token that is not a valid header value (here with 0x01 or DEL in it) is
// never sent: the request fails as one that got no answer, the records stay
// for the next flush, and neither the line nor anything on the wire shows the
// token.
TEST(ConsoleSinkUpload, ATokenThatIsNotAHeaderValueIsNotSent) {
  for (const std::string& token : {std::string("tok\x01" "en-1"), std::string("tok\x7F" "en-1")}) {
    UploadRig rig(token);
    rig.push(0, 2);
    brelk::log::Capture cap;
    rig.flush();
    EXPECT_TRUE(rig.server.requests().empty());
    EXPECT_EQ(rig.up.buffered(), 2u);
    EXPECT_EQ(rig.dropped->load(), 0u);
    auto found = cap.find("denial sink: could not reach the console; retrying on the next flush");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].get("queued"), "2");
    const std::string error = found[0].get("error").value_or("");
    EXPECT_NE(error.find("x-brelk-ingest-token"), std::string::npos) << error;
    EXPECT_EQ(error.find("en-1"), std::string::npos) << error;
  }
}

TEST(ConsoleSinkUpload, RetryBufferKeepsTheNewest1024) {
  UploadRig rig;
  rig.status = 503;
  rig.push(0, 1030);
  brelk::log::Capture cap;
  rig.flush();
  EXPECT_EQ(rig.up.buffered(), 1024u);
  EXPECT_EQ(rig.dropped->load(), 6u);
  auto found = cap.find("denial sink: retry buffer exceeded capacity — discarded the OLDEST records");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get("discarded"), "6");
  EXPECT_EQ(found[0].get("dropped_total"), "6");
  rig.status = 200;
  rig.flush();
  auto sent = numbers_of(rig.server.requests().back().body);
  ASSERT_EQ(sent.size(), 1024u);
  EXPECT_EQ(sent.front(), 6);
  EXPECT_EQ(sent.back(), 1029);
}

// The server's handler writes `arrivals` (under `m`) and reads `delay`;
// the runtime's upload task sends to the server. Destroyed in reverse, the
// runtime ends first (no more requests), then the server (no more handler
// runs), and only then the state the handler writes.
struct SinkRig {
  std::chrono::milliseconds delay{0};
  std::chrono::steady_clock::time_point start;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::mutex m;
  TestServer server;
  brelk::env::Snapshot env;
  std::optional<brelk::async::Runtime> rt;

  explicit SinkRig(int threads = 2) {
    server.route("POST", "/ingest", [this](const auto&) {
      {
        std::lock_guard lock(m);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
      Reply r(200, {}, "");
      r.delay = delay;
      return r;
    });
    env.set("T_URL", server.base_url() + "/ingest");
    env.set("T_TOKEN", "secret-token");
    rt.emplace(std::move(*brelk::async::Runtime::start(threads)));
  }
  // The server lists a request before its handler has stamped the arrival.
  bool arrived() {
    std::lock_guard lock(m);
    return !arrivals.empty();
  }
  ds::ConsoleSink<Numbered> make() {
    start = std::chrono::steady_clock::now();
    return ds::ConsoleSink<Numbered>::start(rt->executor(), ds::target_from(env, "T_URL", "T_TOKEN", "test"));
  }
};

// The upload task's first tick is due at once, and the batch under test
// must come after it. On a one-thread runtime the task, started first, has
// handled that tick (already due, with nothing to send) before a 200 ms
// sleep queued behind it can end: an ordering, where a one-second pause on
// the test thread was only a guess a task started late could outlast.
TEST(ConsoleSinkTask, HundredRecordsGoAtOnceNinetyNineWaitForTheTick) {
  {
    SinkRig rig(1);
    auto sink = rig.make();
    rig.rt->block_on(brelk::async::sleep_for(200ms));
    for (int i = 0; i < 99; ++i) sink.record(Numbered{i});
    ASSERT_TRUE(eventually([&] { return rig.server.requests().size() == 1 && rig.arrived(); }));
    std::lock_guard lock(rig.m);
    // Sent by the tick five seconds after the start, not by the count.
    EXPECT_GE(rig.arrivals[0] - rig.start, 4500ms);
    EXPECT_EQ(numbers_of(rig.server.requests()[0].body).size(), 99u);
  }
  {
    SinkRig rig(1);
    auto sink = rig.make();
    rig.rt->block_on(brelk::async::sleep_for(200ms));
    for (int i = 0; i < 100; ++i) sink.record(Numbered{i});
    ASSERT_TRUE(eventually([&] { return rig.server.requests().size() == 1 && rig.arrived(); }));
    std::lock_guard lock(rig.m);
    EXPECT_LT(rig.arrivals[0] - rig.start, 4500ms);
    EXPECT_EQ(numbers_of(rig.server.requests()[0].body).size(), 100u);
  }
}

TEST(ConsoleSinkTask, FullQueueCountsEachDroppedRecord) {
  SinkRig rig;
  rig.delay = 4s;  // the collector stalls the task inside its flush
  auto sink = rig.make();
  auto copy = sink;  // copies share the queue and the total
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 100; ++i) sink.record(Numbered{i});
  ASSERT_TRUE(eventually([&] { return rig.server.requests().size() == 1; }));
  // Mostly the hundredth record sends the batch. On a loaded machine the
  // task can start late, or its tick can come first, and send fewer: those
  // it has not taken wait in the queue while the collector stalls it.
  const std::size_t waiting = 100 - numbers_of(rig.server.requests()[0].body).size();
  for (std::size_t i = waiting; i < ds::kQueueCapacity; ++i) sink.record(Numbered{static_cast<int>(i)});
  EXPECT_EQ(sink.dropped_total(), 0u);
  brelk::log::Capture cap;
  copy.record(Numbered{-1});
  sink.record(Numbered{-2});
  EXPECT_EQ(copy.dropped_total(), 2u);
  auto found = cap.find(
      "denial sink queue full — a denial record was DROPPED and will not reach the console (the denial itself still "
      "took effect)");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].get("dropped_total"), "1");
  EXPECT_EQ(found[1].get("dropped_total"), "2");
  EXPECT_EQ(found[0].target, "vesk.audit.security");
}

TEST(ConsoleSinkTask, LastHandleGoneFlushesOnce) {
  SinkRig rig;
  {
    auto sink = rig.make();
    std::this_thread::sleep_for(500ms);
    sink.record(Numbered{7});
  }
  ASSERT_TRUE(eventually([&] { return rig.server.requests().size() == 1; }, 4s));
  EXPECT_EQ(rig.server.requests()[0].body, R"({"events":[{"n":7}]})");
  EXPECT_EQ(rig.server.requests()[0].header("x-brelk-ingest-token"), "secret-token");
}

TEST(DenialEvent, SevenMembersInOrderNullsKept) {
  vesk_json::Writer w;
  write_json(w, ds::DenialEvent{"2026-12-13T18:25:00+00:00", "helper", "zzz", std::nullopt, "mint_or_scope_gate",
                                std::nullopt, std::nullopt});
  EXPECT_EQ(w.text(),
            R"({"occurredAt":"2026-12-13T18:25:00+00:00","agentClass":"helper","toolId":"zzz","actingForUser":null,)"
            R"("reason":"mint_or_scope_gate","entitledCount":null,"detail":null})");
  using std::chrono::nanoseconds;
  std::chrono::system_clock::time_point t{std::chrono::seconds(1797186300)};
  EXPECT_EQ(ds::occurred_at_text(t), "2026-12-13T18:25:00+00:00");
  EXPECT_EQ(ds::occurred_at_text(t + nanoseconds(120'000'000)), "2026-12-13T18:25:00.120+00:00");
  EXPECT_EQ(ds::occurred_at_text(t + nanoseconds(1'000)), "2026-12-13T18:25:00.000001+00:00");
  EXPECT_EQ(ds::occurred_at_text(t + nanoseconds(5)), "2026-12-13T18:25:00.000000005+00:00");
}

}  // namespace
