#include "auth/renewal_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "as_client/metadata.hpp"
#include "common/async_oneshot.hpp"
#include "common/durations.hpp"
#include "common/log.hpp"
#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace vesk_auth::renewal_loop {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace rc = vesk_auth::renewal_client;

namespace {
constexpr std::string_view kTarget = "vesk_auth::renewal_loop";

std::unexpected<RenewFailure> fail(std::string text) {
  return std::unexpected(RenewFailure(brelk::Error(std::move(text))));
}

using Outcome = std::expected<InstalledSession, RenewFailure>;

// What a renewal still has to do once the authorization server has
// answered it, and everything it needs, owned: it may outlive the loop that
// began it.
struct Answered {
  std::shared_ptr<vesk_keystore::KeyStore> keystore;
  std::shared_ptr<RenewalCell> cell;
  std::shared_ptr<channel::TqsIpc> tqs;
  std::shared_ptr<vesk_keystore::SecureKeyStore> metadata;
  std::string key_id;
  qk_crypto_signcrypt::scalar::Scalar ek;
  rc::Key32 ik_i{};
  rc::Key32 pinned_ik_sp{};
  rc::Bytes16 agent_instance_id{};
  rc::AgentRenewalResponse renewed;
  RenewalCell::Epoch began = 0;
};

// The session installed and, under the renewal's commit, stored and handed
// over. The server has superseded the previous session by now, so the
// stored context is replaced before the hand-over: whatever becomes of the
// hand-over (the TQS gone, the daemon stopping), a restart hands over the
// session the server knows, never the superseded one.
asio::awaitable<Outcome> finish_renewal(Answered in) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    in.ek.wipe();
    co_return fail("clock before unix epoch: the system clock reads before 1970");
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto installed = co_await rc::install_renewed_session_ks(*in.keystore, in.key_id, in.ek, in.ik_i, in.pinned_ik_sp,
                                                           in.agent_instance_id, in.renewed, now);
  in.ek.wipe();
  if (!installed) co_return fail("install_renewed_session_ks: " + installed.error().message());

  // The hand-over and the stored context are this renewal's commit. A revoke
  // that landed while it waited on the authorization server wins: a new
  // session at the TQS would lift its suspension, and a stored one would
  // resume the agent after a restart. A revoke arriving now waits until
  // both are done, and then undoes them.
  auto commit = co_await in.cell->open_commit(in.began, in.key_id);
  if (!commit)
    co_return std::unexpected(RenewFailure(
        brelk::Error("superseded: the agent was revoked, or registered again under another key, while this renewal "
                     "was under way; its session was neither handed to the TQS nor kept"),
        true));
  // Two owners: the context goes to the TQS, the installed session back to
  // the caller.
  auto ctx = rc::session_context(installed->clone(), in.key_id);
  // A failed write leaves the renewal to go on: the TQS still gets the
  // session, and the next renewal writes again.
  if (in.metadata) {
    auto body = ctx.encode();
    std::string failure;
    if (!body) {
      failure = "encode session context: " + body.error().message();
    } else {
      auto stored = co_await in.metadata->store_key(vesk_auth::metadata_persistence::session_ctx_key_id(in.key_id),
                                                    vesk_keystore::KeyPurpose::SessionContext, std::move(*body));
      if (!stored) failure = stored.error().message();
    }
    if (!failure.empty())
      log::warn(kTarget, "renewed session context not persisted; a restart would hand over the previous one",
                {log::field("key_id", in.key_id), log::field("error", failure)});
  }
  auto sent = co_await in.tqs->send_session_context(ctx);
  if (!sent) co_return fail("send_session_context: " + sent.error().message());
  co_return std::move(*installed);
}

// The renewal up to the server's answer, then finish_renewal: in
// `config.finishing` when there is one, so the daemon's stop does not cut
// short a renewal the server has already answered.
asio::awaitable<Outcome> renew_steps(const vesk_http::Client& client, const RenewalLoopConfig& config,
                                     const std::string& key_id) {
  using qk_crypto_signcrypt::scalar::Scalar;
  // Taken before anything is asked: a revoke answered from here on wins
  // over this renewal, however long the authorization server takes.
  const RenewalCell::Epoch began = config.renewal_cell->epoch();
  Scalar ek = Scalar::random_nonzero(qk_crypto_signcrypt::random::os_random());
  const auto ek_c = qk_crypto_signcrypt::ristretto::Point::mul_base(ek).compress();

  auto ik = co_await config.keystore->load_ik_public(key_id);
  if (!ik) co_return fail(fmt::format("load_ik_public({}): {}", key_id, ik.error().message()));
  const auto ik_i = ik->compress();

  auto prekey = co_await rc::fetch_prekey(client, config.auth_server_url, config.relay_socket, config.rex3dh_kid, ik_i);
  if (!prekey) co_return fail("fetch_prekey: " + prekey.error().message());
  log::info(kTarget, "§7.6.1 Phase 1: prekey fetched",
            {log::field("issued_at", prekey->issued_at), log::field("current_epoch_id", prekey->current_epoch_id)});

  auto transcript = rc::build_agent_rex3dh_pop_transcript(config.org_id, ik_i, prekey->ik_sp, ek_c,
                                                          config.agent_instance_id, prekey->issued_at);
  auto sig = co_await rc::sign_agent_rex3dh_pop_ks(*config.keystore, key_id, std::move(transcript));
  if (!sig) co_return fail("sign_agent_rex3dh_pop_ks: " + sig.error().message());

  rc::AgentRenewalRequest request;
  request.challenge = prekey->challenge;
  request.kid = config.rex3dh_kid;
  request.ik_i = ik_i;
  request.ek_c = ek_c;
  request.agent_instance_id = config.agent_instance_id;
  request.pop_sig = *sig;
  request.issued_at = prekey->issued_at;
  request.re_enroll = true;
  auto renewed = co_await rc::complete_renewal(client, config.auth_server_url, config.relay_socket, request);
  if (!renewed) co_return fail("complete_renewal: " + renewed.error().message());
  log::info(kTarget, "§7.6.1 Phase 2: renewal completed by AS",
            {log::field("session_id", renewed->session_id), log::field("current_epoch_id", renewed->current_epoch_id)});

  Answered answered{config.keystore,        config.renewal_cell,      config.tqs,  config.metadata, key_id,
                    std::move(ek),          ik_i,                     config.pinned_ik_sp,
                    config.agent_instance_id, std::move(*renewed),    began};
  if (!config.finishing) co_return co_await finish_renewal(std::move(answered));
  const auto ex = co_await asio::this_coro::executor;
  auto result = brelk::async::oneshot<Outcome>(ex);
  config.finishing->spawn([](Answered in, brelk::async::OneshotSender<Outcome> out) -> asio::awaitable<void> {
    auto done = co_await finish_renewal(std::move(in));
    out.send(std::move(done));
  }(std::move(answered), std::move(result.first)));
  auto done = co_await result.second.receive();
  if (!done) co_return fail("the renewal's completion ended before it finished (the daemon is stopping)");
  co_return std::move(*done);
}

}  // namespace

asio::awaitable<std::expected<InstalledSession, RenewFailure>> renew_once(const vesk_http::Client& client,
                                                                          const RenewalLoopConfig& config,
                                                                          std::string key_id) {
  if (!config.renewal_cell) co_return fail("no renewal cell to commit under");
  const auto named = co_await config.renewal_cell->get();
  auto outcome = co_await renew_steps(client, config, key_id);
  // A renewal whose key the cell named when it began, and names no longer,
  // failed because it was replaced under it (a registration under a new key
  // removes the key it replaced): superseded, not a failure of the renewal.
  if (!outcome && !outcome.error().superseded && named == key_id) {
    auto current = co_await config.renewal_cell->get();
    if (current != key_id)
      co_return std::unexpected(RenewFailure(
          brelk::Error("superseded: the agent was revoked, or registered again under another key, while this "
                       "renewal was under way (" + outcome.error().message() + ")"),
          true));
  }
  co_return outcome;
}

asio::awaitable<void> run_loop(std::shared_ptr<RenewalCell> cell, LoopParts parts) {
  using namespace std::chrono;
  namespace dur = brelk::durations;
  const auto period = std::max(parts.interval, steady_clock::duration(milliseconds(1)));
  // G = 4/5 of the period in whole milliseconds, at least 1, worked out so
  // that no interval the clock holds overflows it.
  const auto p_ms = duration_cast<milliseconds>(period).count();
  const auto gate = std::max(milliseconds(p_ms / 5 * 4 + p_ms % 5 * 4 / 5), milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_attempt = parts.clock();
  // The first tick fires at once and is skipped, so no renewal starts before
  // one whole interval has passed. Ticks saturate at the clock's end: an
  // interval longer than the clock holds never ticks, rather than wrapping
  // into a tick that is always due.
  auto next = dur::deadline_after(steady_clock::now(), period);
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto fired = steady_clock::now();
    // A late tick schedules the next one a full period after it fired, so
    // late ticks never come in a burst.
    next = dur::deadline_after(fired - next > milliseconds(5) ? fired : next, period);

    if (parts.clock() - last_attempt < gate) continue;
    auto key_id = co_await cell->get();
    if (!key_id) {
      log::debug(kTarget, "§7.6.1 renewal tick skipped: no registered IK_i yet (awaiting enrollment)");
      continue;
    }
    auto result = co_await parts.renew(std::move(*key_id));
    last_attempt = parts.clock();
    if (result) {
      log::info(kTarget, "§7.6.1 renewal complete; SetSessionContext delivered to TQS",
                {log::field("session_id", result->session_id), log::field("policy_epoch", result->policy_epoch)});
    } else if (result.error().superseded) {
      // Revoked, or registered anew, mid-renewal: the loop follows the cell
      // from the next tick on; nothing failed.
      log::info(kTarget, "§7.6.1 renewal dropped: the renewal cell changed while it was under way",
                {log::field("reason", result.error().message())});
    } else {
      log::warn(kTarget, "§7.6.1 renewal tick failed; will retry next interval", {log::field("error", result.error().message())});
    }
  }
}

void spawn_renewal_loop(brelk::async::TaskGroup& group, RenewalLoopConfig config) {
  auto shared = std::make_shared<RenewalLoopConfig>(std::move(config));
  // One client for every direct request of every renewal.
  auto client = std::make_shared<vesk_http::Client>(rc::make_renewal_http_client(shared->tls));
  log::info(kTarget, "§7.6.1 autonomous renewal loop started (awaiting registration to learn the IK_i key_id)",
            {log::field("auth_server_url", shared->auth_server_url),
             log::field("interval_secs", shared->interval.count())});
  LoopParts parts;
  parts.interval = brelk::durations::from_secs(shared->interval.count());
  parts.renew = [shared, client](std::string key_id) { return renew_once(*client, *shared, std::move(key_id)); };
  // The loop only ends by cancellation at shutdown (quiet); anything else
  // would stop renewal for good, so it must at least be seen.
  group.spawn(run_loop(shared->renewal_cell, std::move(parts)), [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::error(kTarget, "renewal loop stopped", {log::field("error", std::string(err.what()))});
    } catch (...) {
      log::error(kTarget, "renewal loop stopped", {log::field("error", "unknown failure")});
    }
  });
}

}  // namespace vesk_auth::renewal_loop
