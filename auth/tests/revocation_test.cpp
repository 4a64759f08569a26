// A revoke answered ok wins over a renewal or a registration under way:
// nothing either began before it reaches the TQS or the record store after
// the answer. Real peers throughout: the independent fake AS over HTTPS and
// the supervisor relay, the fake precompute on a real socket.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <random>
#include <thread>

#include "../../as-client/tests/support.hpp"
#include "as_client/metadata.hpp"
#include "auth/agent_service.hpp"
#include "auth/renewal_loop.hpp"
#include "common/async_flag.hpp"
#include "common/codec.hpp"
#include "eventually.hpp"
#include "fake_tqs.hpp"
#include "keystore/file_store.hpp"
#include "keystore/memory.hpp"
#include "runtime_fixture.hpp"
#include "trust/policy_decision.hpp"

namespace revocation_test {

using namespace auth_test;
using namespace test_support;
using vesk_auth::agent_service::AgentService;
using vesk_auth::agent_service::AgentState;
using vesk_auth::channel::AgentRecord;
using vesk_auth::channel::UnixTqsIpc;
using vesk_keystore::KeyPurpose;
namespace mp = vesk_auth::metadata_persistence;

constexpr const char* kUser = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";

AgentRecord record(std::string key_id) {
  return AgentRecord{"c-u", std::move(key_id), "ab", vesk_trust::TrustLevel::Enrolled, vesk_json::Value::object(),
                     "s-0"};
}

class Revocation : public ::testing::Test {
 protected:
  Rt rt;
  as_client_test::TempDir dir;
  std::shared_ptr<vesk_keystore::memory::MemoryKeyStore> store = vesk_keystore::memory::MemoryKeyStore::create();

  // What the control socket does for a revoke, up to its answer, `after_ms`
  // from now.
  static boost::asio::awaitable<vesk_auth::agent_service::RevokeOutcome> revoke_and_suspend(
      int after_ms, AgentService& service, std::shared_ptr<vesk_auth::channel::TqsIpc> tqs) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(after_ms));
    co_await t.async_wait(boost::asio::use_awaitable);
    std::optional<vesk_auth::agent_service::Suspension> suspend =
        vesk_auth::agent_service::Suspension{tqs, "c-u"};
    co_return co_await service.revoke("admin-revoked-via-control-socket", std::move(suspend));
  }
  // The agent registered under `key_id`, with its session context stored,
  // as a registration leaves it.
  void registered(AgentService& service, const std::string& key_id) {
    rt.run(service.set_state(AgentState::registered(record(key_id))));
    rt.run(service.registered_key_id()->set(key_id));
    rt.run(store->store_key(mp::session_ctx_key_id(key_id), KeyPurpose::SessionContext,
                            brelk::SecretBytes::from_string("stored context")));
  }
  // The agent Degraded under `key_id`, its session renewed and its stored
  // decision one whose ceiling names OLD-ACTION.
  void degraded_under(AgentService& service, const std::string& key_id, const std::string& instance) {
    AgentRecord r = record(key_id);
    r.agent_instance_id = instance;
    rt.run(service.set_state(AgentState::degraded(r, "TQS policy push failed")));
    rt.run(service.registered_key_id()->set(key_id));
    auto decision = vesk_trust::default_policy_decision();
    decision.scope_ceiling = vesk_json::Value::parse(R"({"actions":["OLD-ACTION"]})");
    rt.run(store->store_key(mp::policy_key_id(key_id), KeyPurpose::PolicyMetadata,
                            brelk::SecretBytes::from_string(*vesk_trust::write_policy_decision(decision))));
  }
  // Holds the status read lock from the moment `holding` is told until
  // `release` is set.
  static boost::asio::awaitable<void> hold_status(AgentService& service, brelk::async::ShutdownFlag release,
                                                  std::promise<void>& holding) {
    auto held = co_await service.status_held();
    holding.set_value();
    co_await release.wait();
  }
  static std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
  bool context_stored(const std::string& key_id) {
    return rt.run(store->load_key(mp::session_ctx_key_id(key_id), KeyPurpose::SessionContext)).has_value();
  }
  // A session on `tqs`, so later frames (the suspend among them) travel on
  // one connection in the order they were written.
  void connect(vesk_auth::channel::TqsIpc& tqs) {
    vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
    ctx.session_id = "s-0";
    ASSERT_TRUE(rt.run(tqs.send_session_context(ctx)).has_value());
  }
};

// Renewals raced against revokes, the authorization server answering after
// 0–30 ms and the revoke coming after 0–60 ms: in every round the revoke is
// answered ok, no hand-over reaches the TQS after its suspend, and no
// session context is left stored. Both orders are reached: some renewals
// commit first, some are superseded by the revoke.
TEST_F(Revocation, ARenewalRacedByARevokeKeepsNothingAfterTheAnswer) {
  as_client_test::FakeRenewalAs fake;
  const std::array<std::uint8_t, 16> org = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  fake.org_id_hex = as_client_test::hex(org);
  std::mt19937 random(std::random_device{}());
  std::mutex mu;
  std::uniform_int_distribution<int> as_delay(0, 30);
  vesk_http::testing::TestServer server(as_client_test::pki().localhost);
  server.route("POST", "/v1/agent/x3dh/prekey", [&](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply{200, {}, fake.prekey_json()};
  });
  server.route("POST", "/v1/agent/x3dh", [&](const vesk_http::testing::RecordedRequest& r) {
    vesk_http::testing::Reply reply{200, {}, fake.renewal_json(r.body)};
    std::lock_guard l(mu);
    reply.delay = std::chrono::milliseconds(as_delay(random));
    return reply;
  });
  AutoTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  AgentService service = AgentService(tqs, std::nullopt, nullptr).with_metadata_store(store);
  rt.run(store->generate_ik("ik-1"));
  vesk_auth::renewal_loop::RenewalLoopConfig config;
  config.auth_server_url = server.base_url();
  config.keystore = store;
  config.renewal_cell = service.registered_key_id();
  config.tqs = tqs;
  config.metadata = store;
  config.pinned_ik_sp = as_client_test::server_ik_sp();
  config.org_id = org;
  config.rex3dh_kid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  config.agent_instance_id = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                              0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
  const vesk_http::Client client =
      vesk_auth::renewal_client::make_renewal_http_client(as_client_test::trusting_test_ca());
  connect(*tqs);
  // Recorded by the stand-in before the rounds count frames.
  ASSERT_EQ(precompute.wait_frames(1).size(), 1u);

  int renewed_first = 0, revoked_first = 0;
  std::uniform_int_distribution<int> revoke_delay(0, 60);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    registered(service, "ik-1");
    const std::size_t before = precompute.wait_frames(0).size();
    auto renewal = rt.spawn(vesk_auth::renewal_loop::renew_once(client, config, "ik-1"));
    int wait = 0;
    {
      std::lock_guard l(mu);
      wait = revoke_delay(random);
    }
    auto revoke = rt.spawn(revoke_and_suspend(wait, service, tqs));
    const auto revoked = Rt::get(std::move(revoke), std::chrono::seconds(30));
    const auto renewed = Rt::get(std::move(renewal), std::chrono::seconds(30));
    ASSERT_TRUE(revoked.revoked);
    EXPECT_FALSE(revoked.not_durable.has_value());
    ASSERT_TRUE(revoked.suspended.has_value());
    EXPECT_TRUE(revoked.suspended->has_value());
    if (renewed) {
      ++renewed_first;
    } else {
      ASSERT_TRUE(renewed.error().superseded) << renewed.error().message();
      ++revoked_first;
    }
    // The suspend, and the renewal's hand-over when it won, and nothing
    // else.
    const auto frames = precompute.wait_frames(before + (renewed ? 2 : 1));
    ASSERT_EQ(frames.size(), before + (renewed ? 2 : 1));
    EXPECT_EQ(frames.back().type, 23) << "a hand-over reached the TQS after the revoke was answered";
    EXPECT_FALSE(context_stored("ik-1")) << "a session context was stored after the revoke was answered";
    EXPECT_FALSE(rt.run(service.registered_key_id()->get()).has_value());
    if (HasFailure()) break;
  }
  RecordProperty("renewal_first", renewed_first);
  RecordProperty("revoke_first", revoked_first);
  // Both orders were reached, or the rounds proved nothing about the race.
  EXPECT_GT(renewed_first, 0) << "no renewal committed before its revoke";
  EXPECT_GT(revoked_first, 0) << "no revoke came before its renewal committed";
}

// A registration runs its whole tail (hand-over, renewal cell, records,
// policies, state) as one commit. A revoke answered before the hand-over
// ends the registration refused with nothing handed over or kept; a revoke
// that comes while the hand-over waits for the TQS waits for the
// registration and then revokes what it registered. Each order is held
// still at its step: the relay holds the authorization server's answer, the
// fake precompute holds its acknowledgement.
TEST_F(Revocation, ARevokeDuringARegistrationEndsItOrWaitsForIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_as = true;
  as_client_test::FakeRelay relay(dir.file("sup.sock"), [&](const as_client_test::FakeRelay::Request& req) {
    auto answer = as_client_test::register_via_fake_as(req);
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release_as; });
    return as_client_test::relayed_registration_reply(answer);
  });
  auto config = [&](std::shared_ptr<vesk_auth::channel::TqsIpc> tqs) {
    vesk_auth::agent_service::RegistrationConfig c;
    c.as_url = "https://unused.invalid";
    c.pinned_ik_sp = {as_client_test::server_ik_sp()};
    c.admin_auth_url = "https://admin.invalid";
    c.as_client = vesk_as_client::ASClient(as_client_test::trusting_test_ca());
    c.tqs = std::move(tqs);
    c.keystore = store;
    c.secure_store = store;
    c.as_relay_socket = dir.file("sup.sock");
    return c;
  };
  const std::string token = brelk::codec::base64url_encode(as_client_test::org_token().encode());
  rt.run(store->generate_ik("ik-new"));
  auto register_new = [&](AgentService& service) {
    vesk_auth::agent_service::RegisterAgentRequest request{"c", kUser, std::string("ik-new"), std::nullopt};
    return rt.spawn(service.register_agent(std::move(request), token));
  };

  {
    SCOPED_TRACE("revoked while the authorization server is asked");
    AutoTqs precompute(dir.file("tqs-a.sock"));
    auto tqs = UnixTqsIpc::create(precompute.path());
    AgentService service(tqs, config(tqs), nullptr);
    registered(service, "ik-old");
    {
      std::lock_guard l(mu);
      release_as = false;
    }
    auto registration = register_new(service);
    ASSERT_TRUE(eventually([&] { return relay.requests().size() == 1; }));
    // Nothing of the registration is under way to commit: answered at once.
    EXPECT_TRUE(rt.run(service.revoke("operator")).revoked);
    {
      std::lock_guard l(mu);
      release_as = true;
    }
    cv.notify_all();
    auto result = Rt::get(std::move(registration), std::chrono::seconds(30));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message().rfind(
                  "admin request invalid: registration refused: the agent was revoked while this registration was "
                  "under way",
                  0),
              0u)
        << result.error().message();
    EXPECT_TRUE(precompute.frames().empty());
    const auto status = rt.run(service.status());
    EXPECT_EQ(status.state.kind, AgentState::Kind::Revoked);
    EXPECT_EQ(status.state.record.client_id, "ik-old");
    EXPECT_FALSE(rt.run(service.registered_key_id()->get()).has_value());
    EXPECT_FALSE(context_stored("ik-new"));
    EXPECT_FALSE(context_stored("ik-old"));
  }
  {
    SCOPED_TRACE("revoked while the hand-over waits for the TQS");
    FakeTqs precompute(dir.file("tqs-b.sock"));
    auto tqs = UnixTqsIpc::create(precompute.path());
    AgentService service(tqs, config(tqs), nullptr);
    registered(service, "ik-old");
    auto registration = register_new(service);
    Peer peer = precompute.accept();
    ASSERT_EQ(peer.read_frame().type, 16);
    auto revoke = rt.spawn(service.revoke("operator"));
    // Held for as long as the registration's commit is.
    EXPECT_EQ(revoke.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(rt.run(service.status()).state.kind, AgentState::Kind::Registered);
    peer.send_typed(17);
    EXPECT_EQ(peer.read_frame().type, 87);
    EXPECT_EQ(peer.read_frame().type, 20);
    auto result = Rt::get(std::move(registration), std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(Rt::get(std::move(revoke)).revoked);
    // The registered agent is the one revoked: no Registered agent with an
    // empty renewal cell, and no context of it left for a restart.
    const auto status = rt.run(service.status());
    EXPECT_EQ(status.state.kind, AgentState::Kind::Revoked);
    EXPECT_EQ(status.state.record.client_id, "ik-new");
    EXPECT_FALSE(rt.run(service.registered_key_id()->get()).has_value());
    EXPECT_FALSE(context_stored("ik-new"));
    EXPECT_TRUE(peer.quiet_for(std::chrono::milliseconds(100)));
  }
}

// A revoke finds every stored session context of the agent, not only its
// record's and its renewal cell's: one left by an earlier registration, or
// an earlier process, under a key this one never heard of would be resumed
// by the next start. The agent's other records stay.
TEST_F(Revocation, ARevokeDeletesTheContextOfEveryKeyTheAgentHad) {
  AgentService service = AgentService(UnixTqsIpc::create(dir.file("none.sock")), std::nullopt, nullptr)
                             .with_metadata_store(store);
  for (const char* earlier : {"00112233-4455-6677-8899-aabbccddeeff", "ik-earlier"})
    rt.run(store->store_key(mp::session_ctx_key_id(earlier), KeyPurpose::SessionContext,
                            brelk::SecretBytes::from_string("an earlier session")));
  rt.run(store->store_key(mp::policy_key_id("ik-earlier"), KeyPurpose::PolicyMetadata,
                          brelk::SecretBytes::from_string("{}")));
  registered(service, "ik-now");
  const auto revoked = rt.run(service.revoke("operator"));
  ASSERT_TRUE(revoked.revoked);
  EXPECT_FALSE(revoked.not_durable.has_value()) << *revoked.not_durable;
  EXPECT_TRUE(rt.run(store->list_keys(KeyPurpose::SessionContext)).value().empty());
  EXPECT_TRUE(rt.run(store->load_key(mp::policy_key_id("ik-earlier"), KeyPurpose::PolicyMetadata)).has_value());
}

// The registration steps shared by the tests below: the supervisor relay
// answering from the fake AS, and a request for the prepared key `key_id`.
class Reregistration : public Revocation {
 protected:
  // Registrations the authorization server has answered, counted as each
  // answer leaves for the authenticator.
  std::atomic<int> as_answers{0};
  as_client_test::FakeRelay relay{dir.file("sup.sock"), [this](const as_client_test::FakeRelay::Request& req) {
                                    auto reply = as_client_test::relayed_registration_reply(
                                        as_client_test::register_via_fake_as(req));
                                    ++as_answers;
                                    return reply;
                                  }};
  vesk_auth::agent_service::RegistrationConfig config(std::shared_ptr<vesk_auth::channel::TqsIpc> tqs,
                                                      std::shared_ptr<vesk_keystore::KeyStore> keys,
                                                      std::shared_ptr<vesk_keystore::SecureKeyStore> records) {
    vesk_auth::agent_service::RegistrationConfig c;
    c.as_url = "https://unused.invalid";
    c.pinned_ik_sp = {as_client_test::server_ik_sp()};
    c.admin_auth_url = "https://admin.invalid";
    c.as_client = vesk_as_client::ASClient(as_client_test::trusting_test_ca());
    c.tqs = std::move(tqs);
    c.keystore = std::move(keys);
    c.secure_store = std::move(records);
    c.as_relay_socket = dir.file("sup.sock");
    return c;
  }
  std::expected<vesk_auth::agent_service::RegisterAgentResult, vesk_auth::error::AdminError> register_key(
      AgentService& service, const std::string& key_id) {
    vesk_auth::agent_service::RegisterAgentRequest request{"c", kUser, key_id, std::nullopt};
    const std::string token = brelk::codec::base64url_encode(as_client_test::org_token().encode());
    return Rt::get(rt.spawn(service.register_agent(std::move(request), token)), std::chrono::seconds(30));
  }
};

// Registered again under a new key, the agent's session at the TQS is the
// new one: once the registration commits, the replaced key's stored context
// goes (a restart never hands the replaced session over again), and so do
// its other records and its identity key, as do those of a key an earlier
// process replaced; a kept key (one recovery looks for) keeps its identity
// key but not its records. Keys only prepared, with no record, stay.
TEST_F(Reregistration, ANewKeyRemovesTheKeysItReplaced) {
  AutoTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  AgentService service = AgentService(tqs, config(tqs, store, store), nullptr).with_kept_keys({"ik-kept", ""});
  for (const char* key : {"ik-new", "ik-old", "ik-kept", "ik-earlier", "ik-prepared"}) rt.run(store->generate_ik(key));
  const auto records = [&](const std::string& key) {
    std::vector<std::string> out;
    for (auto [id, purpose] : {std::pair{mp::session_ctx_key_id(key), KeyPurpose::SessionContext},
                               {mp::identity_key_id(key), KeyPurpose::IdentityMetadata},
                               {mp::policy_key_id(key), KeyPurpose::PolicyMetadata}})
      if (rt.run(store->load_key(id, purpose))) out.push_back(id);
    return out;
  };
  for (const char* key : {"ik-kept", "ik-earlier"}) {
    rt.run(store->store_key(mp::identity_key_id(key), KeyPurpose::IdentityMetadata,
                            brelk::SecretBytes::from_string(R"({"agent_class":"c","subject_user_id":"u"})")));
    rt.run(store->store_key(mp::policy_key_id(key), KeyPurpose::PolicyMetadata, brelk::SecretBytes::from_string("{}")));
  }
  registered(service, "ik-old");
  auto result = register_key(service, "ik-new");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(context_stored("ik-new"));
  EXPECT_EQ(records("ik-new").size(), 3u);
  for (const char* gone : {"ik-old", "ik-kept", "ik-earlier"}) EXPECT_TRUE(records(gone).empty()) << gone;
  for (const auto& [key, kept] : {std::pair{"ik-new", true}, {"ik-kept", true}, {"ik-prepared", true},
                                  {"ik-old", false}, {"ik-earlier", false}})
    EXPECT_EQ(rt.run(store->has_key(key)).value(), kept) << key;
  EXPECT_EQ(rt.run(service.registered_key_id()->get()), std::optional<std::string>("ik-new"));
}

// A revoke and a registration begun just after it, on a runtime of two
// threads, while the revoke deletes 800 stale session contexts
// from a file store. Whichever commits first, an agent left Registered has
// its own session last at the TQS, never the revoke's suspend after it (the
// suspend travels inside the revoke's commit), and an agent left Revoked
// has the suspend last. The race is reached: in some rounds the agent ends
// Registered, and in some the authorization server had answered the
// registration before the revoke was done, so its hand-over came while the
// revoke still held its commit (where a suspend sent after the revoke
// would land after the new session).
TEST_F(Reregistration, ARegistrationBegunAfterARevokeIsNeverLeftSuspended) {
  namespace fs_store = vesk_keystore::file_store;
  const std::filesystem::path keys_dir = dir.file("keys");
  auto files = fs_store::WrappedFileKeyStore::create(keys_dir);
  ASSERT_TRUE(files) << files.error().message();
  auto records = std::make_shared<fs_store::SealedRecordStore>(*files);
  AutoTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  AgentService service = AgentService(tqs, config(tqs, *files, records), nullptr).with_metadata_store(records);
  const std::string token = brelk::codec::base64url_encode(as_client_test::org_token().encode());
  auto register_new = [&](const std::string& key) {
    EXPECT_TRUE(rt.run((*files)->generate_ik(key)));
    vesk_auth::agent_service::RegisterAgentRequest request{"c", kUser, key, std::nullopt};
    return rt.spawn(service.register_agent(std::move(request), token));
  };
  // A sealed record's header as the listing reads it: magic, version,
  // purpose (session context).
  const std::string header = std::string("VSRB") + char(vesk_keystore::sealed_record::kVersion) + char(1);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(0, 3);
  // The revoke as the control socket makes it, and the registrations the
  // authorization server had answered by the time it was done.
  auto revoke_noting_answers = [this, &service, &tqs]() -> boost::asio::awaitable<std::pair<bool, int>> {
    const auto revoked = co_await revoke_and_suspend(0, service, tqs);
    co_return std::pair{revoked.revoked, as_answers.load()};
  };
  int registered_last = 0, revoked_last = 0, answered_while_revoking = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    if (rt.run(service.status()).state.kind != AgentState::Kind::Registered) {
      auto again = Rt::get(register_new("ik-again-" + std::to_string(round)), std::chrono::seconds(30));
      ASSERT_TRUE(again.has_value()) << again.error().message();
    }
    for (int i = 0; i < 800; ++i)
      std::ofstream(keys_dir / ("stale-" + std::to_string(i) + "-session-ctx.vsrb"), std::ios::binary) << header;
    const std::size_t before = precompute.frames().size();
    const int answers_before = as_answers.load();
    auto revoke = rt.spawn(revoke_noting_answers());
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    auto registration = register_new("ik-" + std::to_string(round));
    const auto [revoked, answers_at_revoke_end] = Rt::get(std::move(revoke), std::chrono::seconds(30));
    const auto registered = Rt::get(std::move(registration), std::chrono::seconds(30));
    ASSERT_TRUE(revoked);
    answered_while_revoking += answers_at_revoke_end > answers_before;
    const auto status = rt.run(service.status());
    const auto frames = precompute.wait_frames(before + (registered ? 4 : 1));
    std::optional<std::uint8_t> last;
    for (std::size_t i = before; i < frames.size(); ++i)
      if (frames[i].type == 16 || frames[i].type == 23) last = frames[i].type;
    ASSERT_TRUE(last.has_value());
    if (status.state.kind == AgentState::Kind::Registered) {
      ASSERT_TRUE(registered.has_value()) << registered.error().message();
      ASSERT_EQ(*last, 16) << "registered, yet the revoke's suspend reached the TQS after its session";
      ++registered_last;
    } else {
      ASSERT_EQ(status.state.kind, AgentState::Kind::Revoked);
      ASSERT_EQ(*last, 23);
      ++revoked_last;
    }
  }
  RecordProperty("registered_last", registered_last);
  RecordProperty("revoked_last", revoked_last);
  RecordProperty("answered_while_revoking", answered_while_revoking);
  EXPECT_GT(registered_last, 0) << "no registration begun after a revoke ended registered";
  EXPECT_GT(answered_while_revoking, 0) << "no registration reached its hand-over while a revoke was under way";
}

// A mint-policy retry for an agent left Degraded under its old key, while a
// registration under a new key commits: the retry waits for that commit
// (held here at the TQS's acknowledgement of the hand-over, the status
// read lock held meanwhile so the retry would otherwise be the first writer
// once it is released) and then finds the new registration current, so the
// TQS's last mint policy is the new key's, never the old decision.
TEST_F(Reregistration, ARetriedPushWaitsForARegistrationUnderANewKey) {
  FakeTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  AgentService service(tqs, config(tqs, store, store), nullptr);
  const std::string instance = std::string("c-") + kUser;
  degraded_under(service, "ik-old", instance);
  rt.run(store->generate_ik("ik-new"));
  vesk_auth::agent_service::RegisterAgentRequest request{"c", kUser, std::string("ik-new"), std::nullopt};
  auto registration = rt.spawn(
      service.register_agent(std::move(request), brelk::codec::base64url_encode(as_client_test::org_token().encode())));
  Peer peer = precompute.accept();
  ASSERT_EQ(peer.read_frame().type, 16);
  brelk::async::ShutdownFlag release;
  std::promise<void> holding;
  auto hold = rt.spawn(hold_status(service, release, holding));
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto retry = rt.spawn(service.retry_mint_policy_push(instance));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  peer.send_typed(17);
  EXPECT_EQ(peer.read_frame().type, 87);
  const auto pushed = peer.read_frame();
  EXPECT_EQ(pushed.type, 20);
  EXPECT_EQ(as_text(pushed.payload).find("OLD-ACTION"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set();
  Rt::get(std::move(hold));
  auto registered = Rt::get(std::move(registration), std::chrono::seconds(30));
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  auto retried = Rt::get(std::move(retry), std::chrono::seconds(30));
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->kind, vesk_auth::agent_service::RetryOutcome::Kind::NotDegraded);
  EXPECT_TRUE(peer.quiet_for(std::chrono::milliseconds(300))) << "the retry pushed the replaced key's policy";
  const auto status = rt.run(service.status());
  EXPECT_EQ(status.state.kind, AgentState::Kind::Registered);
  EXPECT_EQ(status.state.record.client_id, "ik-new");
}

// The same race left to chance, hundreds of rounds: the retry sent 0–40 ms
// after the registration began. Whichever commits first, the agent ends
// Registered under the new key and the TQS's last mint policy is the new
// registration's. Both orders are reached: a retry that came first pushed
// the old decision, and one that came after found the agent registered.
TEST_F(Reregistration, ARetriedPushRacedWithARegistrationLeavesTheNewKeysPolicy) {
  AutoTqs precompute(dir.file("tqs.sock"));
  auto tqs = UnixTqsIpc::create(precompute.path());
  AgentService service(tqs, config(tqs, store, store), nullptr);
  const std::string instance = std::string("c-") + kUser;
  // The TQS connection stands before the first round, so a retry that comes
  // first has a channel to push on.
  connect(*tqs);
  ASSERT_EQ(precompute.wait_frames(1).size(), 1u);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 40);
  int pushed = 0, found_registered = 0, during_commit = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::string old_key = "ik-old-" + std::to_string(round), new_key = "ik-new-" + std::to_string(round);
    degraded_under(service, old_key, instance);
    rt.run(store->generate_ik(new_key));
    const std::size_t before = precompute.frames().size();
    vesk_auth::agent_service::RegisterAgentRequest request{"c", kUser, new_key, std::nullopt};
    auto registration = rt.spawn(service.register_agent(
        std::move(request), brelk::codec::base64url_encode(as_client_test::org_token().encode())));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    // Seen just before the retry is sent: the registration's hand-over at
    // the TQS and not yet its mint policy, so the retry most likely comes
    // while the registration's commit is open (a count kept for the record:
    // that window is a few milliseconds wide).
    const std::size_t seen = precompute.frames().size() - before;
    auto retry = rt.spawn(service.retry_mint_policy_push(instance));
    auto registered = Rt::get(std::move(registration), std::chrono::seconds(30));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    auto retried = Rt::get(std::move(retry), std::chrono::seconds(30));
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    const bool retry_pushed = retried->kind == vesk_auth::agent_service::RetryOutcome::Kind::Pushed;
    ASSERT_TRUE(retry_pushed || retried->kind == vesk_auth::agent_service::RetryOutcome::Kind::NotDegraded)
        << retried->reason;
    pushed += retry_pushed;
    found_registered += !retry_pushed;
    during_commit += seen >= 1 && seen < 3;
    const auto status = rt.run(service.status());
    ASSERT_EQ(status.state.kind, AgentState::Kind::Registered);
    ASSERT_EQ(status.state.record.client_id, new_key);
    // The registration's three frames, and the retry's policy if it pushed.
    const auto frames = precompute.wait_frames(before + 3 + (retry_pushed ? 1 : 0));
    auto last = std::find_if(frames.rbegin(), frames.rend(), [](const RawFrame& f) { return f.type == 20; });
    ASSERT_NE(last, frames.rend());
    ASSERT_EQ(as_text(last->payload).find("OLD-ACTION"), std::string::npos) << "the replaced key's policy was last";
  }
  RecordProperty("retry_pushed_first", pushed);
  RecordProperty("retry_found_registered", found_registered);
  RecordProperty("retry_during_commit", during_commit);
  EXPECT_GT(pushed, 0) << "no retry came before the registration";
  EXPECT_GT(found_registered, 0) << "no retry came after the registration";
}

// A registration whose session context cannot be stored (a directory holds
// the record's place) fails after the TQS has its session and the renewal
// cell its key. It withdraws both: the TQS is told to suspend the session,
// the cell is emptied, and the agent is left Degraded, which a revoke
// accepts. When the TQS cannot be told, the reason says so and the revoke
// is what ends it.
TEST_F(Reregistration, AFailureAfterTheHandOverWithdrawsTheSession) {
  namespace fs_store = vesk_keystore::file_store;
  for (const bool tqs_gone : {false, true}) {
    SCOPED_TRACE(tqs_gone ? "the TQS gone after the hand-over" : "the TQS up");
    const std::string keys_dir = dir.file(tqs_gone ? "keys-b" : "keys-a");
    auto files = fs_store::WrappedFileKeyStore::create(keys_dir);
    ASSERT_TRUE(files) << files.error().message();
    auto records = std::make_shared<fs_store::SealedRecordStore>(*files);
    ASSERT_TRUE(rt.run((*files)->generate_ik("ik-new")));
    std::filesystem::create_directories(std::filesystem::path(keys_dir) / "ik-new-session-ctx.vsrb" / "held");
    FakeTqs precompute(dir.file(tqs_gone ? "tqs-b.sock" : "tqs-a.sock"));
    auto tqs = UnixTqsIpc::create(precompute.path());
    AgentService service = AgentService(tqs, config(tqs, *files, records), nullptr).with_metadata_store(records);
    vesk_auth::agent_service::RegisterAgentRequest request{"c", kUser, std::string("ik-new"), std::nullopt};
    auto registration = rt.spawn(
        service.register_agent(std::move(request), brelk::codec::base64url_encode(as_client_test::org_token().encode())));
    Peer peer = precompute.accept();
    ASSERT_EQ(peer.read_frame().type, 16);
    peer.send_typed(17);
    if (tqs_gone) peer.close();
    else EXPECT_EQ(peer.read_frame().type, 23);
    auto result = Rt::get(std::move(registration), std::chrono::seconds(30));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "admin backend error: session context persistence failed for ik-new: io: Is a directory (os error 21)");
    EXPECT_FALSE(rt.run(service.registered_key_id()->get()).has_value());
    const auto status = rt.run(service.status());
    ASSERT_EQ(status.state.kind, AgentState::Kind::Degraded);
    EXPECT_EQ(status.state.record.client_id, "ik-new");
    const std::string failed =
        "registration failed after its session was handed to the TQS (session context persistence failed for "
        "ik-new: io: Is a directory (os error 21)); ";
    EXPECT_EQ(status.state.reason.rfind(failed, 0), 0u) << status.state.reason;
    if (tqs_gone)
      EXPECT_NE(status.state.reason.find("; withdrawing the session from the TQS failed (ipc protocol error: "),
                std::string::npos)
          << status.state.reason;
    else
      EXPECT_NE(status.state.reason.find("; the session was withdrawn (suspended at the TQS, no longer renewed)"),
                std::string::npos)
          << status.state.reason;
    EXPECT_TRUE(status.state.reason.ends_with(": register the agent again, or revoke it")) << status.state.reason;
    // A mint-policy retry finds a decision to push, but nothing renews the
    // session any more: the agent stays Degraded rather than reading
    // registered while nothing can mint for it.
    rt.run(records->store_key(mp::policy_key_id("ik-new"), KeyPurpose::PolicyMetadata,
                              brelk::SecretBytes::from_string(
                                  *vesk_trust::write_policy_decision(vesk_trust::default_policy_decision()))));
    const auto retried = rt.run(service.retry_mint_policy_push(status.state.record.agent_instance_id));
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(retried->kind, vesk_auth::agent_service::RetryOutcome::Kind::StillDegraded);
    EXPECT_EQ(retried->reason.rfind("no session of this agent is being renewed", 0), 0u) << retried->reason;
    EXPECT_EQ(rt.run(service.status()).state.kind, AgentState::Kind::Degraded);
    // What could not be withdrawn is the revoke's to end.
    const auto revoked = rt.run(service.revoke("operator"));
    EXPECT_TRUE(revoked.revoked);
    EXPECT_EQ(rt.run(service.status()).state.kind, AgentState::Kind::Revoked);
    EXPECT_FALSE(rt.run(service.registered_key_id()->get()).has_value());
    std::filesystem::remove_all(std::filesystem::path(keys_dir) / "ik-new-session-ctx.vsrb");
    EXPECT_TRUE(rt.run(records->list_keys(KeyPurpose::SessionContext)).value().empty());
  }
}

}  // namespace revocation_test
