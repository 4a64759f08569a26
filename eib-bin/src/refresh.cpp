/*
 * Renews stored OAuth grants in the background once more than half of their lifetime has passed.
 * The loop sleeps until a tick or a shutdown, and each tick runs one pass that snapshots the
 * grants, collects the keys that are due and refreshes them one after another. Each refresh reads
 * its grant again together with a stamp, asks the provider, then stores or deletes on condition
 * that the stamp still matches. The runtime state is shared with other tasks and may change at any
 * suspension, so the snapshot only selects candidates and never supplies the grant that is sent.
 */
#include "eib_bin/refresh.hpp"

#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_select.hpp"
#include "common/log.hpp"

namespace vesk_eib_bin::refresh {

namespace asio = boost::asio;
namespace log = brelk::log;

namespace {

constexpr std::string_view kTarget = "vesk_eib_bin::refresh";

// Clamps instead of overflowing, which would be undefined for signed integers. The sign of b tells
// the direction: subtracting a negative can only overflow upwards, so INT64_MAX minus -1 stays
// INT64_MAX.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Takes references, so the caller must keep both the state and the key alive until the awaited
// coroutine completes. Failures are logged and not passed on as a result, which lets the pass go
// on to the next key.
asio::awaitable<void> refresh_one_grant(state::EibRuntimeState& st, const vesk_eib::GrantKey& key) {
  const std::vector<log::Field> who = {log::field("auth_uuid", key.auth_uuid.to_string()),
                                       log::field("provider", key.provider)};
  auto with = [&who](std::vector<log::Field> more) {
    auto all = who;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The stamp says which grant this refresh answers for: whatever a Revoke
  // or a supervisor command stores or deletes while the provider is asked
  // wins over this pass's result.
  auto read = co_await st.lookup_stamped(key.auth_uuid, key.provider);
  if (!read) {
    log::debug(kTarget, "grant disappeared between scan and refresh; skipping", who);
    co_return;
  }
  auto config = co_await st.provider_config(key.auth_uuid, key.provider);
  if (!config) {
    log::debug(kTarget, "no provider config registered; skipping auto-refresh", who);
    co_return;
  }
  auto client = vesk_eib::EibOAuthClient::create(std::move(*config), st.endpoint_allowlist().origins, st.tls_trust_anchors());
  if (!client) {
    log::warn(kTarget, "auto-refresh: client construction failed: " + client.error().text(), who);
    co_return;
  }
  auto renewed = co_await client->refresh_grant(read->grant);
  using Landed = state::EibRuntimeState::Landed;
  if (renewed) {
    // Read before the grant is moved into the store call below, because the success log still
    // needs it afterwards.
    const std::int64_t expires = renewed->expires_at;
    auto saved = co_await st.upsert_grant_if_and_save(key.auth_uuid, key.provider, read->stamp,
                                                      state::StoreIf::Unchanged, std::move(*renewed));
    if (!saved)
      log::warn(kTarget, "auto-refresh: state persist failed: " + saved.error().text(), who);
    else if (*saved == Landed::Stored)
      log::info(kTarget, "auto-refresh: grant refreshed", with({log::field("new_expires_at", expires)}));
    else
      log::debug(kTarget, "auto-refresh: grant revoked, replaced or deleted while refreshing; result dropped", who);
    co_return;
  }
  // Only this error kind removes the grant. Any other failure falls through to the last warning
  // and leaves the stored grant alone, so a later pass can try again.
  if (renewed.error().kind == vesk_eib::ClientError::Kind::RefreshRejected) {
    // A grant stored meanwhile (a renewal that spent this refresh token
    // first, a new delivery) is not the one the provider refused: it stays.
    auto deleted = co_await st.delete_grant_if_unchanged_and_save(key.auth_uuid, key.provider, read->stamp);
    if (deleted && *deleted == Landed::Superseded) {
      log::debug(kTarget, "auto-refresh: grant revoked, replaced or deleted while refreshing; kept as it now is", who);
      co_return;
    }
    log::warn(kTarget, "auto-refresh: provider rejected refresh token; deleting grant", who);
    if (!deleted) log::warn(kTarget, "auto-refresh: failed to delete dead grant: " + deleted.error().text(), who);
    co_return;
  }
  log::warn(kTarget, "auto-refresh: refresh failed: " + renewed.error().text(), who);
}

}  // namespace

// Due strictly after the midpoint: obtained at 1000 and expiring at 4600 gives 1000 + 3600 / 2 =
// 2800, so 2800 is not yet due and 2801 is. An expiry at or before the obtained time has no usable
// lifetime and counts as due at once.
bool is_due(std::int64_t obtained_at, std::int64_t expires_at, std::int64_t now) {
  if (expires_at <= obtained_at) return true;
  return now > sat_add(obtained_at, sat_sub(expires_at, obtained_at) / 2);
}

asio::awaitable<void> refresh_due_grants_once(std::shared_ptr<state::EibRuntimeState> st,
                                              std::optional<brelk::async::ShutdownFlag> stop) {
  if (st->revoked.load()) {
    log::debug(kTarget, "EIB revoked; skipping half-lifetime auto-refresh tick");
    co_return;
  }
  // Read once, so the whole snapshot is judged against the same instant.
  const std::int64_t now = vesk_eib::now_unix_seconds();
  auto snapshot = co_await st->snapshot_grants();
  std::vector<vesk_eib::GrantKey> due;
  for (const auto& e : snapshot.grants)
    if (is_due(e.grant.obtained_at, e.grant.expires_at, now)) due.push_back(e.key);
  if (due.empty()) {
    log::trace(kTarget, "no grants past half-lifetime", {log::field("total_grants", std::uint64_t{snapshot.grants.size()})});
    co_return;
  }
  log::debug(kTarget, "refreshing grants past half-lifetime",
             {log::field("due", std::uint64_t{due.size()}), log::field("total", std::uint64_t{snapshot.grants.size()})});
  for (const auto& key : due) {
    // A stop lets the refresh under way finish (the provider may have spent
    // the old refresh token already) but sends no other.
    if (stop && (stop->is_set() || stop->closed())) co_return;
    co_await refresh_one_grant(*st, key);
  }
}

asio::awaitable<void> refresh_loop(std::shared_ptr<state::EibRuntimeState> st, std::chrono::steady_clock::duration period,
                                   brelk::async::ShutdownFlag flag) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kTarget, "half-lifetime auto-refresh task started",
            {log::field("interval_secs", std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(period).count()))});
  asio::steady_timer timer(ex);
  // The first pass runs one full period after the start, not immediately.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    auto r = co_await brelk::async::select(flag.wait(), timer.async_wait(asio::use_awaitable));
    // Index 0 is the flag wait, the first argument to select; otherwise the timer ended the wait.
    if (r.first == 0) {
      log::info(kTarget, "half-lifetime auto-refresh task received shutdown");
      co_return;
    }
    co_await refresh_due_grants_once(st, flag);
    if (flag.is_set() || flag.closed()) {
      log::info(kTarget, "the refresh pass under way at the stop has finished; auto-refresh task ends");
      co_return;
    }
    // Keeps a fixed cadence without piling up missed ticks. With a 60 s period, a tick at 60 whose
    // pass ends at 70 is followed by one at 120; if it ends at 200, the next is due at 200,
    // straight away, and later ticks count from there.
    next = std::max(next + period, std::chrono::steady_clock::now());
  }
}

}  // namespace vesk_eib_bin::refresh
