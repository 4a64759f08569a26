#include "auth/renewal_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "as_client/metadata.hpp"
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
}

asio::awaitable<std::expected<InstalledSession, RenewFailure>> renew_once(const vesk_http::Client& client,
                                                                          const RenewalLoopConfig& config,
                                                                          std::string key_id) {
  using qk_crypto_signcrypt::scalar::Scalar;
  if (!config.renewal_cell) co_return fail("no renewal cell to commit under");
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

  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0)
    co_return fail("clock before unix epoch: the system clock reads before 1970");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto installed = co_await rc::install_renewed_session_ks(*config.keystore, key_id, ek, ik_i, config.pinned_ik_sp,
                                                           config.agent_instance_id, *renewed, now);
  ek.wipe();
  if (!installed) co_return fail("install_renewed_session_ks: " + installed.error().message());

  // The hand-over and the stored context are this renewal's commit. A revoke
  // that landed while it waited on the authorization server wins: a new
  // session at the TQS would lift its suspension, and a stored one would
  // resume the agent after a restart. A revoke arriving now waits until
  // both are done, and then undoes them.
  auto commit = co_await config.renewal_cell->open_commit(began, key_id);
  if (!commit)
    co_return std::unexpected(RenewFailure(
        brelk::Error("superseded: the agent was revoked, or registered again under another key, while this renewal "
                     "was under way; its session was neither handed to the TQS nor kept"),
        true));
  // Two owners: the context goes to the TQS, the installed session back to
  // the caller.
  auto ctx = rc::session_context(installed->clone(), key_id);
  auto sent = co_await config.tqs->send_session_context(ctx);
  if (!sent) co_return fail("send_session_context: " + sent.error().message());
  // The TQS now mints on the new session; a restart must hand over this
  // one, not the superseded one. A failed write leaves the renewal done.
  if (config.metadata) {
    auto body = ctx.encode();
    std::string failure;
    if (!body) {
      failure = "encode session context: " + body.error().message();
    } else {
      auto stored = co_await config.metadata->store_key(vesk_auth::metadata_persistence::session_ctx_key_id(key_id),
                                                        vesk_keystore::KeyPurpose::SessionContext, std::move(*body));
      if (!stored) failure = stored.error().message();
    }
    if (!failure.empty())
      log::warn(kTarget, "renewed session context not persisted; a restart would hand over the previous one",
                {log::field("key_id", key_id), log::field("error", failure)});
  }
  co_return std::move(*installed);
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
