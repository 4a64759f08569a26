// The TQS channel against a scripted precompute on a real Unix socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/strand.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>

#include "auth/channel.hpp"
#include "common/log.hpp"
#include "eventually.hpp"
#include "fake_tqs.hpp"
#include "runtime_fixture.hpp"

namespace {

using namespace auth_test;
using namespace test_support;
using vesk_auth::channel::ChannelLimits;
using vesk_auth::channel::MintedTokenForAudience;
using vesk_auth::channel::MintTokenError;
using vesk_auth::channel::UnixTqsIpc;
namespace msg = vesk_ipc::messages::auth_tqs;
using std::chrono::milliseconds;
using namespace std::string_literals;

constexpr const char* kNotEstablished =
    "ipc protocol error: auth-tqs connection not established (call send_session_context first)";

msg::SetSessionContext context(std::string session_id = "s-1") {
  msg::SetSessionContext c;
  c.session_id = std::move(session_id);
  c.k_session_root = brelk::Secret<32>(std::array<std::uint8_t, 32>{0x11});
  c.sek_public.fill(0x22);
  c.policy_epoch = 5;
  c.audience = {'a', 'u', 'd'};
  c.client_id = {'c', 'l'};
  return c;
}

Bytes body_of(const msg::SetSessionContext& c) {
  auto b = c.encode();
  return Bytes(b->begin(), b->end());
}

msg::MintTokenForAudience mint_request() {
  msg::MintTokenForAudience m;
  m.audience = "https://rs.example";
  m.agent_instance_id = "c-1";
  m.ttl_seconds = 60;
  return m;
}

Bytes ok_reply(std::uint64_t session_id) {
  msg::MintTokenForAudienceOk ok;
  ok.session_id = session_id;
  ok.expires_at = 99;
  ok.token_bytes = {1, 2, 3};
  auto b = ok.encode();
  return Bytes(b.begin(), b.end());
}

vesk_trust::MintPolicy policy(std::string id) {
  vesk_trust::MintPolicy p;
  p.agent_instance_id = std::move(id);
  return p;
}

std::string policy_json(const Bytes& set_mint_policy_body) {
  auto rec = msg::SetMintPolicy::decode(set_mint_policy_body);
  return std::string(rec->policy_json.begin(), rec->policy_json.end());
}

std::uint64_t policy_seq(const Bytes& body) { return msg::SetMintPolicy::decode(body)->policy_seq; }

constexpr const char* kHeartbeat =
    R"({"type":"SessionHeartbeat","session_id":"s-1","agent_instance_id":"c-1","org_id":null,)"
    R"("tokens_minted_total":3,"last_token_minted_at":null,"trust_level":1,"uptime_sec":10})";
constexpr const char* kCiba =
    R"({"type":"CibaRequest","pending_id":"p-1","agent_instance_id":"c-1","session_id":42,"tool":"mail",)"
    R"("action":"send","resource":"inbox","purpose":"reply","org_id":"o-1","txn_id":"t",)"
    R"("approval_context_digest":"ab"})";

std::string ciba_from(const std::string& pending_id) {
  return R"({"type":"CibaRequest","pending_id":")" + pending_id +
         R"(","agent_instance_id":"c-1","session_id":42,"tool":"mail","action":"send","resource":"inbox",)"
         R"("purpose":"reply","org_id":"o-1","approval_context_digest":"ab"})";
}

class Channel : public ::testing::Test {
 protected:
  Rt rt;
  FakeTqs tqs{temp_socket_path("chan")};
  // Roomy limits: the scripted exchanges are driven by the test thread,
  // which a loaded machine can deschedule for longer than a short limit. A
  // case that waits a limit out uses a channel of its own with just that
  // limit short (channel_with).
  ChannelLimits limits = [] {
    ChannelLimits l;
    l.reply = std::chrono::seconds(10);
    l.write = std::chrono::seconds(10);
    l.connect = std::chrono::seconds(10);
    return l;
  }();
  std::shared_ptr<UnixTqsIpc> ch = UnixTqsIpc::create(tqs.path(), limits);

  std::shared_ptr<UnixTqsIpc> channel_with(std::chrono::steady_clock::duration ChannelLimits::*limit,
                                           std::chrono::steady_clock::duration value) {
    ChannelLimits l = limits;
    l.*limit = value;
    return UnixTqsIpc::create(tqs.path(), l);
  }

  std::string err(vesk_auth::channel::Result<void> r) {
    return r ? std::string("ok") : r.error().message();
  }
  // Opens the connection: the fake acknowledges the first hand-over.
  Peer connect(const msg::SetSessionContext& ctx) { return connect(*ch, ctx); }
  Peer connect(UnixTqsIpc& on, const msg::SetSessionContext& ctx) {
    auto f = rt.spawn(on.send_session_context(ctx));
    Peer p = tqs.accept();
    auto frame = p.read_frame();
    EXPECT_EQ(frame.type, 16);
    p.send_typed(17);
    EXPECT_EQ(err(Rt::get(std::move(f))), "ok");
    return p;
  }
  // A receive that already holds the link: it and then an empty task are
  // queued on one strand, so once the empty task is done the receive has run
  // up to its wait. Whatever ends the link afterwards is what it reports,
  // never a link that was gone before it looked.
  auto park_receive() {
    auto strand = boost::asio::make_strand(rt.runtime().executor());
    auto parked = boost::asio::co_spawn(strand, ch->recv_ciba_request(), boost::asio::use_future);
    Rt::get(boost::asio::co_spawn(strand, []() -> boost::asio::awaitable<void> { co_return; }(),
                                  boost::asio::use_future));
    return parked;
  }
  void wait_disconnected(UnixTqsIpc& on) { ASSERT_TRUE(test_support::eventually([&] { return !on.connected(); })); }
  void wait_disconnected() { wait_disconnected(*ch); }
};

TEST_F(Channel, EveryOperationButTheHandOverNeedsTheConnection) {
  EXPECT_EQ(err(rt.run(ch->set_mint_policy(policy("a")))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->update_mint_policy(policy("a")))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->send_destination_policy({}))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->suspend_session("a-1"))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->set_intent({}))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->clear_intent({}))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->send_ciba_approval({}))), kNotEstablished);
  EXPECT_EQ(err(rt.run(ch->send_ciba_denied({}))), kNotEstablished);
  EXPECT_EQ(rt.run(ch->mint_token_for_audience(mint_request())).error().message(), kNotEstablished);
  EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(), kNotEstablished);
  EXPECT_FALSE(ch->connected());
  // Each policy push drew its number before it found no connection.
  EXPECT_EQ(ch->next_policy_seq(), 2u);
}

TEST_F(Channel, FirstHandOverThenSendsOnTheWire) {
  auto ctx = context();
  auto f = rt.spawn(ch->send_session_context(ctx));
  Peer p = tqs.accept();
  EXPECT_EQ(p.hello, (Bytes{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 2}));
  auto hand_over = p.read_frame();
  EXPECT_EQ(hand_over.type, 16);
  EXPECT_EQ(hand_over.payload, body_of(ctx));
  p.send_typed(17);
  ASSERT_EQ(err(Rt::get(std::move(f))), "ok");
  EXPECT_TRUE(ch->connected());

  ASSERT_EQ(err(rt.run(ch->set_mint_policy(policy("c-1")))), "ok");
  ASSERT_EQ(err(rt.run(ch->update_mint_policy(policy("c-1")))), "ok");
  ASSERT_EQ(err(rt.run(ch->suspend_session("a-1"))), "ok");
  ASSERT_EQ(err(rt.run(ch->send_destination_policy({}))), "ok");

  auto first = p.read_frame();
  EXPECT_EQ(first.type, 20);
  EXPECT_EQ(policy_seq(first.payload), 0u);
  auto second = p.read_frame();
  EXPECT_EQ(second.type, 22);
  EXPECT_EQ(policy_seq(second.payload), 1u);
  auto suspend = p.read_frame();
  EXPECT_EQ(suspend.type, 23);
  Bytes want{0, 3, 'a', '-', '1', 0, 26};
  std::string reason = "suspended-by-authenticator";
  want.insert(want.end(), reason.begin(), reason.end());
  EXPECT_EQ(suspend.payload, want);
  auto dest = p.read_frame();
  EXPECT_EQ(dest.type, 87);
  EXPECT_EQ(std::string(dest.payload.begin(), dest.payload.end()), R"({"rs_allowlist":[]})");
}

// Each first hand-over failure leaves the channel unconnected, and the next
// hand-over connects afresh.
TEST_F(Channel, FirstHandOverFailures) {
  struct Case {
    const char* name;
    // Scripts the fake TQS. The peer it returns stays open until the
    // hand-over has its answer, so only "closed before ack" ever sees the
    // link close.
    std::function<std::optional<Peer>(FakeTqs&)> peer;
    std::string want;
    bool short_reply = false;  // waits the reply limit out: 300 ms, on a channel of its own
  };
  const std::vector<Case> cases = {
      {"session error", [](FakeTqs& t) -> std::optional<Peer> { Peer p = t.accept(); p.read_frame(); p.send_typed(18, {0, 7, 0, 3, 'b', 'a', 0xff}); return p; },
       "ipc protocol error: session error from TQS: \x00\x07\x00\x03" "ba\xef\xbf\xbd"s},
      {"other reply", [](FakeTqs& t) -> std::optional<Peer> { Peer p = t.accept(); p.read_frame(); p.send_typed(34, ok_reply(1)); return p; },
       "ipc protocol error: unexpected response type: 0x22"},
      {"closed before ack", [](FakeTqs& t) -> std::optional<Peer> { Peer p = t.accept(); p.read_frame(); return std::nullopt; },
       "ipc protocol error: read ack: connection closed"},
      {"silent", [](FakeTqs& t) -> std::optional<Peer> { Peer p = t.accept(); p.read_frame(); return p; },
       "ipc protocol error: read ack: no reply within 300 ms", true},
      {"peer role", [](FakeTqs& t) -> std::optional<Peer> { return t.accept(hello_frame(1)); },
       "ipc protocol error: handshake: handshake failed: peer role Supervisor, expected Tqs"},
      {"version", [](FakeTqs& t) -> std::optional<Peer> { return t.accept(hello_frame(3, 1)); },
       "ipc protocol error: handshake: version mismatch: local 0, remote 1"},
      {"no hello", [](FakeTqs& t) -> std::optional<Peer> { Peer p = t.accept_raw(); p.read_exact(14); p.send_typed(17); return p; },
       "ipc protocol error: expected handshake (0x00), got 0x11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto on = c.short_reply ? channel_with(&ChannelLimits::reply, milliseconds(300)) : ch;
    auto ctx = context();
    auto f = rt.spawn(on->send_session_context(ctx));
    std::optional<Peer> held = c.peer(tqs);
    EXPECT_EQ(err(Rt::get(std::move(f))), std::string(c.want));
    held.reset();
    EXPECT_FALSE(on->connected());
    EXPECT_EQ(err(rt.run(on->set_mint_policy(policy("a")))), kNotEstablished);
  }
  Peer kept = connect(context());
  EXPECT_TRUE(ch->connected());
}

TEST_F(Channel, ConnectFailureAndForeignPeerUid) {
  auto nowhere = UnixTqsIpc::create(tqs.path() + ".absent", limits);
  auto ctx = context();
  EXPECT_EQ(err(rt.run(nowhere->send_session_context(ctx))), "ipc protocol error: connect: No such file or directory (os error 2)");

  // A listener running under another uid than the one required gets no
  // session secrets: the check comes before anything is written.
  const std::uint32_t other = static_cast<std::uint32_t>(::geteuid()) + 1;
  auto strict = UnixTqsIpc::create(tqs.path(), limits, other);
  auto f = rt.spawn(strict->send_session_context(ctx));
  Peer p = tqs.accept_raw();
  EXPECT_EQ(err(Rt::get(std::move(f))),
            "ipc protocol error: handshake: handshake failed: unauthorized peer uid " +
                std::to_string(::geteuid()) + ", expected " + std::to_string(other));
  EXPECT_THROW(p.read_exact(1), std::runtime_error);  // closed without a byte
}

TEST_F(Channel, RenewalSkipsHeartbeatsAndStrayAcknowledgements) {
  Peer p = connect(context("s-1"));
  auto renewed = context("s-2");
  auto f = rt.spawn(ch->send_session_context(renewed));
  auto frame = p.read_frame();
  EXPECT_EQ(frame.type, 16);
  EXPECT_EQ(frame.payload, body_of(renewed));
  p.send_json(kHeartbeat);
  p.send_typed(21);
  p.send_typed(17);
  EXPECT_EQ(err(Rt::get(std::move(f))), "ok");
  // The heartbeat went to the event queue, not to the renewal.
  EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(),
            "ipc protocol error: non-CibaRequest TqsToAuthMessage on CIBA receive path");
}

// The last case waits the reply limit out: 2 s, on a channel of its own,
// still room for the test thread's part in the cases before it.
TEST_F(Channel, RenewalFailuresKeepTheConnection) {
  auto own = channel_with(&ChannelLimits::reply, std::chrono::seconds(2));
  Peer p = connect(*own, context());
  struct Case {
    std::uint8_t type;
    Bytes payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {18, {0, 1, 0, 2, 'n', 'o'}, "ipc protocol error: session error from TQS on renewal: \x00\x01\x00\x02no"s},
      {34, ok_reply(1), "ipc protocol error: unexpected renewal response type: 0x22"},
  };
  for (const auto& c : cases) {
    auto ctx = context("s-2");
    auto f = rt.spawn(own->send_session_context(ctx));
    p.read_frame();
    p.send_typed(c.type, c.payload);
    EXPECT_EQ(err(Rt::get(std::move(f))), c.want);
    EXPECT_TRUE(own->connected());
  }
  auto ctx = context("s-3");
  auto f = rt.spawn(own->send_session_context(ctx));
  p.read_frame();
  EXPECT_EQ(err(Rt::get(std::move(f))), "ipc protocol error: read renewal ack: no reply within 2 s");
  EXPECT_TRUE(own->connected());
}

TEST_F(Channel, MintGetsItsReplyPastAnEvent) {
  Peer p = connect(context());
  auto f = rt.spawn(ch->mint_token_for_audience(mint_request()));
  auto frame = p.read_frame();
  EXPECT_EQ(frame.type, 33);
  auto want = mint_request().encode();
  EXPECT_EQ(frame.payload, Bytes(want->begin(), want->end()));
  p.send_json(kCiba);
  p.send_typed(34, ok_reply(7));
  auto got = Rt::get(std::move(f));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto& minted = std::get<MintedTokenForAudience>(*got);
  EXPECT_EQ(minted.session_id, 7u);
  EXPECT_EQ(minted.expires_at, 99u);
  EXPECT_EQ(minted.token_bytes, (Bytes{1, 2, 3}));
  auto req = rt.run(ch->recv_ciba_request());
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->pending_id, "p-1");
}

TEST_F(Channel, MintRefusalAndUnexpectedReply) {
  Peer p = connect(context());
  auto f = rt.spawn(ch->mint_token_for_audience(mint_request()));
  p.read_frame();
  msg::MintTokenForAudienceErr refusal{0x0102, "audience not allowed"};
  auto rb = refusal.encode();
  p.send_typed(35, Bytes(rb->begin(), rb->end()));
  auto got = Rt::get(std::move(f));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<MintTokenError>(*got).code, 0x0102);
  EXPECT_EQ(std::get<MintTokenError>(*got).message, "audience not allowed");

  f = rt.spawn(ch->mint_token_for_audience(mint_request()));
  p.read_frame();
  p.send_typed(17);
  EXPECT_EQ(Rt::get(std::move(f)).error().message(),
            "ipc protocol error: unexpected response 0x11 for MintTokenForAudience");
  f = rt.spawn(ch->mint_token_for_audience(mint_request()));
  p.read_frame();
  p.send_typed(34, {0, 1});
  EXPECT_EQ(Rt::get(std::move(f)).error().message(),
            "ipc protocol error: decode MintTokenForAudienceOk: message too short: expected at least 20 bytes");
}

TEST_F(Channel, ParkedReceiveHoldsNothingUp) {
  Peer p = connect(context());
  auto parked = rt.spawn(ch->recv_ciba_request());
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto f = rt.spawn(ch->mint_token_for_audience(mint_request()));
    EXPECT_EQ(p.read_frame().type, 33);
    p.send_typed(34, ok_reply(i));
    auto got = Rt::get(std::move(f));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::get<MintedTokenForAudience>(*got).session_id, i);
  }
  ASSERT_EQ(err(rt.run(ch->set_mint_policy(policy("c-1")))), "ok");
  EXPECT_EQ(p.read_frame().type, 20);
  EXPECT_EQ(parked.wait_for(milliseconds(0)), std::future_status::timeout);
  auto before = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  p.send_json(kCiba);
  auto req = Rt::get(std::move(parked));
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->agent_instance_id, "c-1");
  EXPECT_EQ(req->session_id, 42u);
  EXPECT_EQ(req->tool, "mail");
  EXPECT_EQ(req->action, "send");
  EXPECT_EQ(req->resource, "inbox");
  EXPECT_EQ(req->purpose, "reply");
  EXPECT_EQ(req->org_id, "o-1");
  EXPECT_EQ(req->approval_context_digest, "ab");
  EXPECT_GE(req->requested_at_unix, before);
  EXPECT_LE(req->requested_at_unix, before + 5);
}

// The first mint waits the reply limit out; both share one channel whose
// limit (2 s) still leaves the test thread room to answer the second.
TEST_F(Channel, LateReplyIsConsumedNotGivenToTheNextMint) {
  auto own = channel_with(&ChannelLimits::reply, std::chrono::seconds(2));
  Peer p = connect(*own, context());
  brelk::log::Capture logs;
  auto late = rt.spawn(own->mint_token_for_audience(mint_request()));
  p.read_frame();
  EXPECT_EQ(Rt::get(std::move(late)).error().message(),
            "ipc protocol error: read MintToken response: no reply within 2 s");
  auto next = rt.spawn(own->mint_token_for_audience(mint_request()));
  p.read_frame();
  p.send_typed(34, ok_reply(1));  // the first mint's, too late
  p.send_typed(34, ok_reply(2));
  auto got = Rt::get(std::move(next));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::get<MintedTokenForAudience>(*got).session_id, 2u);
  EXPECT_EQ(logs.find("late reply from TQS after its request gave up; discarded").size(), 1u);
}

// A policy drawing its number and then failing to serialise leaves a gap;
// the next policy carries the following number.
TEST_F(Channel, PolicyNumberIsDrawnBeforeSerialising) {
  Peer p = connect(context());
  auto bad = policy("c-1");
  bad.scope_ceiling = vesk_json::Value(std::nan(""));
  EXPECT_EQ(err(rt.run(ch->set_mint_policy(std::move(bad)))),
            "ipc protocol error: serialize MintPolicy: number has no JSON form (NaN or infinite)");
  EXPECT_EQ(ch->next_policy_seq(), 1u);
  ASSERT_EQ(err(rt.run(ch->update_mint_policy(policy("c-1")))), "ok");
  auto frame = p.read_frame();
  EXPECT_EQ(frame.type, 22);
  EXPECT_EQ(policy_seq(frame.payload), 1u);
}

// Approval requests that nobody receives yet are all kept, in order; past
// the queue limit they wait in the socket, and a mint's reply behind them
// still gets through.
TEST_F(Channel, UnreceivedApprovalRequestsAreAllKeptInOrder) {
  Peer p = connect(context());
  brelk::log::Capture logs;
  for (int i = 0; i < 70; ++i) p.send_json(ciba_from("p-" + std::to_string(i)));
  const std::string paused =
      "TQS events are not being received; further frames wait in the socket until a receive takes one";
  EXPECT_TRUE(test_support::eventually([&] { return !logs.find(paused).empty(); }));
  auto mint = rt.spawn(ch->mint_token_for_audience(mint_request()));
  EXPECT_EQ(p.read_frame().type, 33);
  p.send_typed(34, ok_reply(7));
  auto minted = Rt::get(std::move(mint));
  ASSERT_TRUE(minted.has_value()) << minted.error().message();
  EXPECT_EQ(std::get<MintedTokenForAudience>(*minted).session_id, 7u);
  for (int i = 0; i < 70; ++i) {
    auto req = rt.run(ch->recv_ciba_request());
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->pending_id, "p-" + std::to_string(i));
  }
  EXPECT_EQ(logs.find(paused).size(), 1u);
}

// While a reply is awaited the reader reads on only up to the backlog
// limit: a reply behind more unreceived events than that waits, its request
// ends at its deadline, and every event is still received afterwards. The
// case waits the reply limit out: 1 s, on a channel of its own.
TEST_F(Channel, BacklogLimitBoundsWhatIsReadAheadOfAReply) {
  ChannelLimits small = limits;
  small.event_queue = 2;
  small.event_backlog = 4;
  small.reply = std::chrono::seconds(1);
  auto own = UnixTqsIpc::create(tqs.path(), small);
  Peer p = connect(*own, context());
  brelk::log::Capture logs;
  auto mint = rt.spawn(own->mint_token_for_audience(mint_request()));
  EXPECT_EQ(p.read_frame().type, 33);
  for (int i = 0; i < 8; ++i) p.send_json(ciba_from("p-" + std::to_string(i)));
  p.send_typed(34, ok_reply(7));
  EXPECT_EQ(Rt::get(std::move(mint)).error().message(),
            "ipc protocol error: read MintToken response: no reply within 1 s");
  for (int i = 0; i < 8; ++i) {
    auto req = rt.run(own->recv_ciba_request());
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->pending_id, "p-" + std::to_string(i));
  }
  ASSERT_TRUE(test_support::eventually(
      [&] { return !logs.find("late reply from TQS after its request gave up; discarded").empty(); }));
  EXPECT_TRUE(own->connected());
}

// Every approval request read off a link reaches a receive, in order, and
// only then is the link's end reported, once; the receive after that finds
// no connection. Whether a receive already waited when the link ended, and
// whether the TQS closed it or the channel did, makes no difference.
TEST_F(Channel, ApprovalRequestsReadBeforeTheLinkEndsAreAllReceived) {
  struct Case {
    const char* name;
    bool receive_waiting;
    bool too_large;  // the channel ends the link on an oversized frame; else the TQS closes it
    std::string end;
  };
  const std::vector<Case> cases = {
      {"closed, no receive waiting", false, false, "ipc protocol error: read CibaRequest: connection closed"},
      {"closed, one receive waiting", true, false, "ipc protocol error: read CibaRequest: connection closed"},
      {"frame over the limit", false, true,
       "ipc protocol error: read CibaRequest: message too large: 65537 bytes (max 65536)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch = UnixTqsIpc::create(tqs.path(), limits);
    Peer p = connect(context());
    std::optional<std::future<vesk_auth::channel::Result<vesk_auth::channel::CibaRequestReceived>>> parked;
    if (c.receive_waiting) parked = park_receive();
    for (int i = 0; i < 10; ++i) p.send_json(ciba_from("p-" + std::to_string(i)));
    if (c.too_large) {
      p.send_raw(be32(65537));
    } else {
      p.close();
    }
    wait_disconnected();
    int next = 0;
    if (parked) {
      auto req = Rt::get(std::move(*parked));
      ASSERT_TRUE(req.has_value()) << req.error().message();
      EXPECT_EQ(req->pending_id, "p-0");
      next = 1;
    }
    for (; next < 10; ++next) {
      auto req = rt.run(ch->recv_ciba_request());
      ASSERT_TRUE(req.has_value()) << req.error().message();
      EXPECT_EQ(req->pending_id, "p-" + std::to_string(next));
    }
    EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(), c.end);
    EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(), kNotEstablished);
  }
}

// The events of an ended link come before those of the next one, and a
// link the channel ends on a stalled write keeps what it had read.
TEST_F(Channel, EndedLinkEventsComeBeforeTheNextLinks) {
  auto own = channel_with(&ChannelLimits::write, milliseconds(300));
  Peer p = connect(*own, context("s-1"));
  for (int i = 0; i < 3; ++i) p.send_json(ciba_from("old-" + std::to_string(i)));
  // Once the mint has its reply the reader has read the events before it.
  auto mint = rt.spawn(own->mint_token_for_audience(mint_request()));
  EXPECT_EQ(p.read_frame().type, 33);
  p.send_typed(34, ok_reply(1));
  ASSERT_TRUE(Rt::get(std::move(mint)).has_value());
  // The TQS stops reading until a write misses its deadline.
  vesk_auth::channel::RsAllowlistEntry entry{std::string(60000, 'x'), "", std::nullopt, {}};
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) failed = !rt.run(own->send_destination_policy({entry}));
  ASSERT_TRUE(failed);
  wait_disconnected(*own);

  auto ctx = context("s-2");
  auto f = rt.spawn(own->send_session_context(ctx));
  Peer fresh = tqs.accept();
  EXPECT_EQ(fresh.read_frame().type, 16);
  fresh.send_typed(17);
  ASSERT_EQ(err(Rt::get(std::move(f))), "ok");
  fresh.send_json(ciba_from("new-0"));

  for (int i = 0; i < 3; ++i) {
    auto req = rt.run(own->recv_ciba_request());
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->pending_id, "old-" + std::to_string(i));
  }
  EXPECT_EQ(rt.run(own->recv_ciba_request()).error().message(),
            "ipc protocol error: read CibaRequest: io: frame not written within 300 ms");
  auto req = rt.run(own->recv_ciba_request());
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->pending_id, "new-0");
}

// A TQS that hangs up is warned of, unless the daemon's own stop follows
// within the grace (a host's stop signals the TQS just before the
// authenticator): then its end is part of that stop.
TEST_F(Channel, ATqsThatHangsUpJustBeforeTheDaemonStopsIsNotWarnedOf) {
  const std::string ended = "auth-tqs link ended; the next session hand-over reconnects";
  for (bool stop_follows : {true, false}) {
    SCOPED_TRACE(stop_follows ? "the daemon stops" : "the daemon runs on");
    brelk::log::Capture logs;
    ch = UnixTqsIpc::create(tqs.path(), limits);
    brelk::async::ShutdownFlag stopping;
    ch->set_stop_flag(stopping);
    Peer p = connect(context());
    p.close();
    wait_disconnected();
    if (stop_follows) {
      stopping.set();
      std::this_thread::sleep_for(brelk::async::ShutdownFlag::kPeerStopGrace + milliseconds(500));
      EXPECT_TRUE(logs.find(ended).empty());
    } else {
      ASSERT_TRUE(test_support::eventually([&] { return !logs.find(ended).empty(); }));
      EXPECT_EQ(logs.find(ended).front().level, brelk::log::Level::Warn);
    }
  }
}

// Links that keep ending with nobody receiving are kept only up to four;
// the oldest one's requests are then logged and dropped, the others still
// received in order.
TEST_F(Channel, OnlyTheLastFourEndedLinksAreKept) {
  brelk::log::Capture logs;
  for (int link = 0; link < 5; ++link) {
    Peer p = connect(context("s-" + std::to_string(link)));
    p.send_json(ciba_from("link-" + std::to_string(link)));
    p.close();
    wait_disconnected();
  }
  const std::string evicted = "CIBA request from TQS dropped (too many ended TQS links with events nobody received)";
  ASSERT_TRUE(test_support::eventually([&] { return !logs.find(evicted).empty(); }));
  auto dropped = logs.find(evicted);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].get("pending_id"), "link-0");
  for (int link = 1; link < 5; ++link) {
    auto req = rt.run(ch->recv_ciba_request());
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->pending_id, "link-" + std::to_string(link));
    EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(),
              "ipc protocol error: read CibaRequest: connection closed");
  }
  EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(), kNotEstablished);
}

// A mint is answered however many approval requests arrive ahead of its
// reply (more than the backlog limit of 256): with a task that receives and
// approves each one, every request reaches it in order; with no task
// receiving, each one is logged with its pending_id and dropped, those
// already held included.
TEST_F(Channel, MintAnsweredPastThreeHundredApprovalRequests) {
  constexpr int kRequests = 300;
  const std::string dropped = "CIBA request from TQS dropped (no CIBA task receives TQS events)";
  for (bool receiving : {true, false}) {
    SCOPED_TRACE(receiving ? "approving task" : "no task");
    ch = UnixTqsIpc::create(tqs.path(), limits);
    Peer p = connect(context());
    brelk::log::Capture logs;
    std::optional<std::future<std::vector<std::string>>> approver;
    if (receiving) {
      // Like the auto-approve task: each request received is answered with
      // an approval, a write on the same channel.
      approver = rt.spawn([](std::shared_ptr<UnixTqsIpc> on, int n) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        while (static_cast<int>(seen.size()) < n) {
          auto req = co_await on->recv_ciba_request();
          if (!req) break;
          seen.push_back(req->pending_id);
          msg::CibaApproval approval;
          approval.pending_id = req->pending_id;
          approval.agent_instance_id = req->agent_instance_id;
          if (!co_await on->send_ciba_approval(std::move(approval))) break;
        }
        co_return seen;
      }(ch, kRequests + 1));
    } else {
      // Held before the switch, dropped by it.
      p.send_json(ciba_from("held"));
      auto mint = rt.spawn(ch->mint_token_for_audience(mint_request()));
      EXPECT_EQ(p.read_frame().type, 33);
      p.send_typed(34, ok_reply(1));
      ASSERT_TRUE(Rt::get(std::move(mint)).has_value());
      ch->discard_events();
    }
    auto mint = rt.spawn(ch->mint_token_for_audience(mint_request()));
    EXPECT_EQ(p.read_frame().type, 33);
    for (int i = 0; i < kRequests; ++i) p.send_json(ciba_from("p-" + std::to_string(i)));
    p.send_typed(34, ok_reply(7));
    if (receiving) {
      // The approvals are read meanwhile, so the TQS never blocks writing.
      for (int i = 0; i < kRequests; ++i) {
        auto frame = p.read_frame();
        ASSERT_EQ(frame.type, 25);
        EXPECT_EQ(msg::CibaApproval::decode(frame.payload)->pending_id, "p-" + std::to_string(i));
      }
    }
    auto minted = Rt::get(std::move(mint));
    ASSERT_TRUE(minted.has_value()) << minted.error().message();
    EXPECT_EQ(std::get<MintedTokenForAudience>(*minted).session_id, 7u);
    if (receiving) {
      p.send_json(ciba_from("last"));
      auto seen = Rt::get(std::move(*approver));
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests + 1));
      for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[i], "p-" + std::to_string(i));
      EXPECT_TRUE(logs.find(dropped).empty());
    } else {
      auto logged = logs.find(dropped);
      ASSERT_EQ(logged.size(), static_cast<std::size_t>(kRequests + 1));
      EXPECT_EQ(logged.front().get("pending_id"), "held");
      for (int i = 0; i < kRequests; ++i) EXPECT_EQ(logged[i + 1].get("pending_id"), "p-" + std::to_string(i));
      EXPECT_EQ(logged.front().level, brelk::log::Level::Warn);
    }
  }
}

// JSON may begin with white space; a space is also the byte of a ClearIntent
// acknowledgement, which is that byte alone.
TEST_F(Channel, EventPrecededByWhiteSpaceIsReceived) {
  Peer p = connect(context());
  const std::vector<std::string> leads = {" ", "\n", "\t", "\r", "  \n "};
  for (std::size_t i = 0; i < leads.size(); ++i) p.send_json(leads[i] + ciba_from("p-" + std::to_string(i)));
  p.send_typed(32);
  p.send_json(ciba_from("after-ack"));
  for (std::size_t i = 0; i < leads.size(); ++i) {
    auto req = rt.run(ch->recv_ciba_request());
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->pending_id, "p-" + std::to_string(i));
  }
  auto req = rt.run(ch->recv_ciba_request());
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->pending_id, "after-ack");
}

TEST_F(Channel, ReceiveFailures) {
  Peer p = connect(context());
  p.send_json(R"({"type":"Nope"})");
  EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(),
            "ipc protocol error: read CibaRequest: invalid payload: unknown variant `Nope`, expected one of "
            "`CibaRequest`, `SsfEvent`, `SessionHeartbeat`, `CibaExpired`, `ClarificationRequest` at line 1 column 14");
  p.send_json(kHeartbeat);
  EXPECT_EQ(rt.run(ch->recv_ciba_request()).error().message(),
            "ipc protocol error: non-CibaRequest TqsToAuthMessage on CIBA receive path");
  // 65,536 bytes pass the frame bound (and fail as JSON); one more ends the link.
  std::string big(65536, ' ');
  big[0] = '{';
  p.send_json(big);
  EXPECT_NE(rt.run(ch->recv_ciba_request()).error().message().find("read CibaRequest: invalid payload: "),
            std::string::npos);
  auto parked = park_receive();
  p.send_raw(be32(65537));
  EXPECT_EQ(Rt::get(std::move(parked)).error().message(),
            "ipc protocol error: read CibaRequest: message too large: 65537 bytes (max 65536)");
  wait_disconnected();
}

// A TQS that restarted gets the last destination policy and mint policy
// again right after the next hand-over, the policy with the next number.
TEST_F(Channel, RestartedTqsGetsTheLastPoliciesAgain) {
  Peer p = connect(context("s-1"));
  vesk_auth::channel::RsAllowlistEntry entry{"https://rs:443", "", std::nullopt, {"https://rs/"}};
  ASSERT_EQ(err(rt.run(ch->send_destination_policy({entry}))), "ok");
  ASSERT_EQ(err(rt.run(ch->set_mint_policy(policy("c-1")))), "ok");
  auto dest = p.read_frame();
  auto pol = p.read_frame();
  ASSERT_EQ(policy_seq(pol.payload), 0u);

  auto parked = park_receive();
  auto mint = rt.spawn(ch->mint_token_for_audience(mint_request()));
  p.read_frame();
  p.close();  // the TQS goes away
  EXPECT_EQ(Rt::get(std::move(mint)).error().message(),
            "ipc protocol error: read MintToken response: connection closed");
  EXPECT_EQ(Rt::get(std::move(parked)).error().message(), "ipc protocol error: read CibaRequest: connection closed");
  wait_disconnected();
  EXPECT_EQ(err(rt.run(ch->set_mint_policy(policy("c-1")))), kNotEstablished);

  auto ctx = context("s-2");
  auto f = rt.spawn(ch->send_session_context(ctx));
  Peer fresh = tqs.accept();
  EXPECT_EQ(fresh.read_frame().type, 16);
  fresh.send_typed(17);
  ASSERT_EQ(err(Rt::get(std::move(f))), "ok");
  auto again_dest = fresh.read_frame();
  EXPECT_EQ(again_dest.type, 87);
  EXPECT_EQ(again_dest.payload, dest.payload);
  auto again_pol = fresh.read_frame();
  EXPECT_EQ(again_pol.type, 20);
  // 0 went to the old TQS and the refused push above used up 1.
  EXPECT_EQ(policy_seq(again_pol.payload), 2u);
  EXPECT_EQ(policy_json(again_pol.payload), policy_json(pol.payload));
}

TEST_F(Channel, StalledWriteEndsTheLink) {
  // Waits the write limit out. A write that a loaded machine runs past it
  // early fails the same way, so the short limit costs nothing.
  auto own = channel_with(&ChannelLimits::write, milliseconds(300));
  Peer p = connect(*own, context());
  // The TQS stops reading; frames pile up until a write cannot finish.
  vesk_auth::channel::RsAllowlistEntry entry{std::string(60000, 'x'), "", std::nullopt, {}};
  std::string last;
  for (int i = 0; i < 64 && last.empty(); ++i) {
    auto r = rt.run(own->send_destination_policy({entry}));
    if (!r) last = r.error().message();
  }
  EXPECT_EQ(last, "ipc protocol error: write 0x57: io: frame not written within 300 ms");
  wait_disconnected(*own);
}

TEST(AgentRecord, JsonHasSixMembersInOrder) {
  vesk_auth::channel::AgentRecord r{"c-u", "k", "ff", vesk_trust::TrustLevel::PolicyBound, nullptr, "s"};
  EXPECT_EQ(*r.to_json(),
            R"({"agent_instance_id":"c-u","client_id":"k","ik_fingerprint":"ff","trust_level":"PolicyBound",)"
            R"("scope_ceiling":null,"session_id":"s"})");
}

TEST(ChannelError, Texts) {
  EXPECT_EQ(vesk_auth::channel::ChannelError::unavailable().message(), "ipc unavailable");
  EXPECT_EQ(vesk_auth::channel::ChannelError::protocol("x").message(), "ipc protocol error: x");
}

}  // namespace
