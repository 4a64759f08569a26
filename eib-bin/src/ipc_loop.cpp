#include "eib_bin/ipc_loop.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/async_lock.hpp"
#include "common/async_select.hpp"
#include "common/async_task_group.hpp"
#include "common/durations.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "ipc/framing.hpp"
#include "ipc/peer_auth.hpp"
#include "ipc/server.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_eib_bin::ipc_loop {

namespace asio = boost::asio;
namespace log = brelk::log;
namespace framing = vesk_ipc::framing;
namespace ph = vesk_proc_hardening;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using vesk_eib::ipc::AssemblerRequest;
using vesk_eib::ipc::AssemblerResponse;
using vesk_eib::ipc::SupervisorRequest;
using vesk_eib::ipc::SupervisorResponse;
using vesk_ipc::peer_auth::PeerAuthError;
using vesk_ipc::peer_auth::PeerGate;

namespace {

constexpr std::string_view kTarget = "vesk_eib_bin::ipc_loop";
constexpr std::string_view kPeerTarget = "vesk_eib_bin::peer_auth";

// A socket another uid connects to needs write permission on its file: bound
// under umask 0111 (mode 0666), the uid gate is the guard. One only we use
// keeps the process umask. Only a stale socket file is replaced.
std::expected<Acceptor, std::string> bind_listener(const asio::any_io_executor& ex, const std::string& path,
                                                   std::span<const std::uint32_t> peers) {
  bool foreign = false;
  for (auto uid : peers) foreign |= uid != ph::own_euid();
  auto bound = ph::bind_unix_listener(path, foreign ? std::optional<mode_t>(0111) : std::nullopt,
                                      ph::ExistingSocketFile::ReplaceStale);
  if (!bound) return std::unexpected(bound.error().message());
  auto a = ph::into_asio_acceptor(ex, std::move(*bound));
  if (!a) return std::unexpected(a.error().message());
  return std::move(*a);
}

void log_admitted(const vesk_ipc::peer_auth::PeerCredentials& peer, std::uint32_t expected) {
  log::debug(kPeerTarget, "EIB peer authenticated",
             {log::field("peer_uid", std::uint64_t{peer.uid}), log::field("peer_pid", std::int64_t{peer.pid}),
              log::field("expected_uid", std::uint64_t{expected})});
}

void log_admitted_any(const vesk_ipc::peer_auth::PeerCredentials& peer, std::span<const std::uint32_t> accepted) {
  log::debug(kPeerTarget, "EIB peer authenticated (accepted-set gate)",
             {log::field("peer_uid", std::uint64_t{peer.uid}), log::field("peer_pid", std::int64_t{peer.pid}),
              log::field("expected_uids", vesk_ipc::peer_auth::uid_list_text(accepted))});
}

// The next request frame: the peer has the idle limit to begin it and the
// frame limit to complete it.
asio::awaitable<framing::Result<brelk::SecretBytes>> read_request(Socket& s) {
  co_return co_await framing::read_json_text(s, framing::ReadDeadlines{kIdleLimit, kFrameDeadline});
}

asio::awaitable<framing::Result<void>> write_reply(Socket& s, const brelk::SecretBytes& json) {
  auto done = co_await brelk::async::with_timeout(framing::write_json_frame(s, json.view()), kFrameDeadline);
  if (!done) co_return std::unexpected(vesk_ipc::IpcError::io(std::make_error_code(std::errc::timed_out), "timed out"));
  co_return std::move(*done);
}

bool closed(const vesk_ipc::IpcError& e) { return e.kind() == vesk_ipc::IpcError::Kind::ConnectionClosed; }

// The skeleton's options and hooks shared by the two long-lived sockets.
vesk_ipc::server::ServerOptions socket_options(PeerGate gate) {
  vesk_ipc::server::ServerOptions options(std::move(gate));
  options.permit_cap = kMaxConnections;
  return options;
}

vesk_ipc::server::ServerHooks socket_hooks(const std::string& label) {
  auto hooks = vesk_ipc::server::logged_hooks({std::string(kTarget), label, "", kMaxConnections});
  hooks.refused = [label](const PeerAuthError& e) {
    log::warn(kTarget, label + " connection REJECTED", {log::field("reason", e.message())});
  };
  return hooks;
}

// What a socket's open connections do when the shutdown flag is set.
enum class AtShutdown {
  // Cancelled where they are (a request of this socket changes nothing
  // that must outlive the daemon).
  Cancel,
  // Left to end by themselves: each watches the flag between its requests,
  // so an idle one ends at once and one whose request was read ends after
  // its reply.
  Finish,
};

// Runs `serving` until it ends or the flag is set. True when the flag ended
// it. Shutdown then ends the connections still open as `at_shutdown` says
// and awaits them. A failed accept ends only the listening (`serve` has
// closed the listener): the connections already admitted are served to
// their end, each bounded by its own deadlines, so a peer waiting on an
// answer still gets it; should shutdown come first, they end as at any
// shutdown.
asio::awaitable<bool> serve_until_shutdown(asio::awaitable<vesk_ipc::server::ServeEnd> serving,
                                           brelk::async::TaskGroup& connections,
                                           const brelk::async::ShutdownFlag& flag, AtShutdown at_shutdown) {
  auto first = co_await brelk::async::select(flag.wait(), std::move(serving));
  if (first.first != 0) {
    auto rest = co_await brelk::async::select(flag.wait(), connections.wait());
    if (rest.first == 1) co_return false;
  }
  if (at_shutdown == AtShutdown::Cancel) connections.cancel_all();
  co_await connections.wait();
  co_return first.first == 0;
}

}  // namespace

// ---- key hand-over ------------------------------------------------------------

asio::awaitable<std::expected<vesk_eib::StateKey, brelk::Error>> await_state_encryption_key(
    std::string path, std::uint32_t expected_uid, std::uint64_t timeout_secs) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint32_t peers[] = {expected_uid};
  auto listener = bind_listener(ex, path, peers);
  if (!listener) co_return std::unexpected(brelk::Error(fmt::format("bind {}: {}", path, listener.error())));
  log::info(kTarget, "auth-to-eib socket bound; awaiting ProvideStateEncryptionKey",
            {log::field("path", path), log::field("expected_uid", std::uint64_t{expected_uid})});

  auto receive = [&]() -> asio::awaitable<std::expected<vesk_eib::StateKey, std::string>> {
    // Refused peers are closed unread and the wait goes on; the first
    // authentic peer closes the listener, so later attempts are refused.
    vesk_ipc::server::ServerOptions options(PeerGate::uid(expected_uid));
    options.one_shot = vesk_ipc::server::OneShot::FirstAdmitted;
    // An accept failure ends the wait and is told by the caller.
    auto hooks = vesk_ipc::server::logged_hooks({std::string(kTarget), "auth-to-eib", "", 0});
    hooks.accept_failed = nullptr;
    hooks.refused = [](const PeerAuthError& e) {
      log::warn(kTarget, "auth-to-eib connection REJECTED (peer auth); awaiting authentic peer",
                {log::field("reason", e.message())});
    };
    auto first = co_await vesk_ipc::server::accept_first(std::move(*listener), std::move(options), std::move(hooks));
    if (!first) {
      if (first.error().reason == vesk_ipc::server::ServeEnd::Reason::AcceptFailed)
        co_return std::unexpected("accept: " + brelk::os_error_text(first.error().error));
      co_return std::unexpected(std::string("accept: cancelled"));
    }
    log_admitted(first->peer, expected_uid);
    auto record = co_await framing::read_json_frame(first->socket, framing::ReadDeadlines{std::nullopt, kFrameDeadline},
                                                    vesk_eib::ipc::ProvideStateEncryptionKey::from_json);
    if (!record) co_return std::unexpected("read frame: " + record.error().message());
    co_return record->key.clone();
  };
  // A timeout longer than the clock holds saturates: a deadline that never
  // passes.
  const auto limit = brelk::durations::from_secs(timeout_secs);
  const auto deadline = brelk::durations::deadline_after(std::chrono::steady_clock::now(), limit);
  auto got = co_await brelk::async::with_timeout(receive(), limit);
  // A wait cut short by the deadline may end as its own error (a cancelled
  // accept or read); it is the time-out all the same.
  if (!got || (!*got && std::chrono::steady_clock::now() >= deadline))
    co_return std::unexpected(brelk::Error("authenticator did not deliver state-encryption key within timeout"));
  if (!*got) co_return std::unexpected(brelk::Error(std::move(got->error())));
  log::info(kTarget, "ProvideStateEncryptionKey received; auth-to-eib socket closed");
  ph::remove_socket_file(path);
  co_return std::move(**got);
}

// ---- assembler socket ---------------------------------------------------------

asio::awaitable<AssemblerResponse> handle_assembler_request(const AssemblerRequest& req,
                                                            const state::EibRuntimeState& st) {
  auto unavailable = [](std::string reason) { return AssemblerResponse{AssemblerResponse::Unavailable{std::move(reason)}}; };
  if (st.revoked.load()) co_return unavailable("revoked");
  if (st.suspended.load()) co_return unavailable("suspended");
  if (!st.is_bound_auth_uuid(req.auth_uuid)) {
    log::warn(kTarget, "assembler request REJECTED: auth_uuid not bound to this EIB",
              {log::field("requested_auth_uuid", req.auth_uuid.to_string())});
    co_return unavailable("auth_uuid not served by this broker");
  }
  auto grant = co_await st.lookup_grant(req.auth_uuid, req.provider);
  if (!grant) co_return unavailable("no grant for provider '" + req.provider + "'");
  if (grant->expires_at <= vesk_eib::now_unix_seconds()) co_return unavailable("token expired, awaiting refresh");
  if (!grant->allowed_tools.empty() &&
      std::find(grant->allowed_tools.begin(), grant->allowed_tools.end(), req.requesting_tool) ==
          grant->allowed_tools.end()) {
    log::warn(kTarget, "assembler bearer request REJECTED: requesting_tool not in grant allowed_tools",
              {log::field("provider", req.provider), log::field("requesting_tool", req.requesting_tool)});
    co_return unavailable("requesting tool not authorized for this grant");
  }
  const auto mode = st.binding_mode();
  const bool applies = mode == state::DestinationBindingMode::Required ||
                       (mode == state::DestinationBindingMode::EnforceWhenBound && grant->destination);
  if (applies && !vesk_eib::binding_permits(grant->destination, req.destination)) {
    log::warn(kTarget, "assembler bearer request REJECTED: destination binding not satisfied",
              {log::field("provider", req.provider), log::field("mode", state::mode_name(mode)),
               log::field("grant_is_bound", grant->destination.has_value()),
               log::field("candidate_supplied", req.destination.has_value())});
    co_return unavailable("destination not authorized for this grant");
  }
  // A bearer answer too large for one frame is refused here, with an
  // answer, so the connection goes on; the query says the same, as no
  // bearer can follow it.
  if (auto fits = vesk_eib::bearer_answer_fits(*grant); !fits) {
    log::warn(kTarget, "assembler bearer request REJECTED: " + fits.error().message(),
              {log::field("provider", req.provider)});
    co_return unavailable("token too large to hand over");
  }
  if (req.kind == AssemblerRequest::Kind::BearerTokenAvailabilityQuery)
    co_return AssemblerResponse{AssemblerResponse::Available{grant->expires_at}};
  co_return AssemblerResponse{AssemblerResponse::BearerTokenResponse{std::move(grant->access_token), grant->expires_at,
                                                                    std::move(grant->scopes),
                                                                    std::move(grant->account_ref)}};
}

namespace {

asio::awaitable<void> handle_assembler_connection(Socket s, std::shared_ptr<state::EibRuntimeState> st) {
  for (;;) {
    auto text = co_await read_request(s);
    if (!text) {
      if (framing::missed_deadline(text.error()))
        log::warn(kTarget, "assembler connection closed: " + text.error().message());
      else if (!closed(text.error()))
        log::warn(kTarget, "assembler request decode failed: " + text.error().message());
      co_return;
    }
    auto req = framing::parse_json_text(*text, AssemblerRequest::from_json);
    if (!req) {
      log::warn(kTarget, "assembler request decode failed: " + req.error().message());
      co_return;
    }
    auto answer = co_await handle_assembler_request(*req, *st);
    auto written = co_await write_reply(s, answer.to_json());
    if (!written) {
      log::warn(kTarget, "assembler response write failed: " + written.error().message());
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_assembler_loop(std::string path, std::uint32_t expected_uid,
                                         std::shared_ptr<state::EibRuntimeState> st, brelk::async::ShutdownFlag flag) {
  log::info(kTarget, "eib-assembler accept loop running",
            {log::field("endpoint", path), log::field("expected_uid", std::uint64_t{expected_uid}),
             log::field("peer_gate", kPeerGate)});
  auto ex = co_await asio::this_coro::executor;
  const std::uint32_t peers[] = {expected_uid};
  auto listener = bind_listener(ex, path, peers);
  if (!listener) {
    log::error(kTarget, "eib-assembler bind failed: " + listener.error(), {log::field("path", path)});
    co_return;
  }
  brelk::async::TaskGroup connections(ex);
  vesk_ipc::server::ConnectionHandler handler = [st, expected_uid](vesk_ipc::server::Admitted admitted) {
    log_admitted(admitted.peer, expected_uid);
    return handle_assembler_connection(std::move(admitted.socket), st);
  };
  auto serving = vesk_ipc::server::serve(std::move(*listener), socket_options(PeerGate::uid(expected_uid)),
                                         socket_hooks("assembler"), std::move(handler), connections);
  if (co_await serve_until_shutdown(std::move(serving), connections, flag, AtShutdown::Cancel))
    log::info(kTarget, "eib-assembler loop received shutdown");
}

// ---- supervisor socket --------------------------------------------------------

namespace {

SupervisorResponse ok() { return SupervisorResponse{SupervisorResponse::Ok{}}; }
SupervisorResponse refuse(std::string reason) { return SupervisorResponse{SupervisorResponse::Error{std::move(reason)}}; }

// A reply that names a grant must fit its frame before the grant is stored:
// stored and unanswerable, the supervisor would never learn of it.
std::expected<void, brelk::Error> reply_fits(const SupervisorResponse& reply) {
  const std::size_t size = reply.to_json().size();
  if (framing::fits_json_frame(size)) return {};
  return std::unexpected(brelk::Error(
      fmt::format("grant not stored: the reply naming it would be {} bytes, more than one frame holds ({}); use a "
                  "shorter provider name or fewer scopes",
                  size, framing::kMaxFrameLen)));
}

std::string mismatch(const std::string& req, const std::string& cfg) {
  return "provider mismatch: request='" + req + "' config='" + cfg + "'";
}

// The request's account reference, else the configuration's.
std::optional<std::string> account_ref_of(const std::optional<std::string>& request,
                                          const vesk_eib::ipc::SerializableProviderConfig* config) {
  if (request) return request;
  if (config) return config->account_ref;
  return std::nullopt;
}

asio::awaitable<SupervisorResponse> initiate(SupervisorRequest::InitiateOAuthGrant& r, state::EibRuntimeState& st,
                                             const SupervisorOptions& o) {
  auto config = vesk_eib::ProviderConfig::from(r.provider_config);
  if (r.provider != config.provider) co_return refuse(mismatch(r.provider, config.provider));
  if (!st.is_bound_auth_uuid(r.auth_uuid)) co_return refuse("auth_uuid not bound to this broker");
  auto account = account_ref_of(r.account_ref, &r.provider_config);
  auto client = vesk_eib::EibOAuthClient::create(config.clone(), st.endpoint_allowlist().origins,
                                                 st.tls_trust_anchors(), o.token_deadline);
  if (!client) co_return refuse("client construction failed: " + client.error().text());
  auto grant = co_await client->complete_grant(r.authorization_code, r.pkce_verifier);
  if (!grant) co_return refuse("oauth exchange failed: " + grant.error().text());
  grant->account_ref = std::move(account);
  grant->allowed_tools = r.allowed_tools;
  // The client judged the answer without the account reference: with it,
  // the bearer must still fit, and so must this reply, or nothing is stored.
  if (auto fits = vesk_eib::bearer_answer_fits(*grant); !fits)
    co_return refuse("oauth exchange failed: " +
                     vesk_eib::ClientError{vesk_eib::ClientError::Kind::Protocol, fits.error().message(), {}}.text());
  SupervisorResponse::GrantInitiated reply{grant->provider, grant->expires_at, grant->scopes};
  if (auto fits = reply_fits(SupervisorResponse{reply}); !fits) co_return refuse(fits.error().message());
  if (auto saved = co_await st.upsert_grant_and_save(r.auth_uuid, r.provider, std::move(*grant)); !saved)
    co_return refuse("state persist failed: " + saved.error().text());
  co_await st.register_provider_config(r.auth_uuid, r.provider, std::move(config));
  co_return SupervisorResponse{std::move(reply)};
}

asio::awaitable<SupervisorResponse> deliver(SupervisorRequest::DeliverExchangedGrant& r, state::EibRuntimeState& st) {
  if (brelk::env::trim_whitespace(r.provider).empty()) co_return refuse("provider must not be empty");
  if (r.access_token.empty()) co_return refuse("access_token must not be empty");
  if (r.provider_config && r.provider_config->provider != r.provider)
    co_return refuse("provider_config.provider " + brelk::quoted(r.provider_config->provider) +
                     " does not match provider " + brelk::quoted(r.provider));
  // Unlike the other two grant commands, delivery files the grant under
  // whatever auth UUID the supervisor names; the assembler side still
  // serves only the bound one.
  vesk_eib::OAuthGrant g;
  g.provider = r.provider;
  g.access_token = std::move(r.access_token);
  if (r.refresh_token) g.refresh_token = std::move(*r.refresh_token);
  g.expires_at = r.expires_at;
  g.scopes = r.scopes;
  g.obtained_at = vesk_eib::now_unix_seconds();
  g.account_ref = account_ref_of(r.account_ref, r.provider_config ? &*r.provider_config : nullptr);
  g.allowed_tools = r.allowed_tools;
  g.destination = r.destination;
  if (auto fits = vesk_eib::bearer_answer_fits(g); !fits) co_return refuse(fits.error().message());
  const std::vector<log::Field> fields = {log::field("auth_uuid", r.auth_uuid.to_string()),
                                          log::field("provider", r.provider)};
  if (g.refresh_token.empty())
    log::info(kTarget,
              "Z3 grant delivered with no STS refresh token — not auto-refreshable; re-exchange on expiry is the "
              "Manager's responsibility (D-66-3)",
              fields);
  else if (!r.provider_config)
    log::warn(kTarget,
              "Z3 grant delivered WITH a refresh token but no provider_config — the §45.6 auto-refresh task skips "
              "grants with no registered config, so this grant will never refresh. Send provider_config alongside a "
              "refresh token.",
              fields);
  if (auto saved = co_await st.upsert_grant_and_save(r.auth_uuid, r.provider, std::move(g)); !saved)
    co_return refuse("state persist failed: " + saved.error().text());
  if (r.provider_config)
    co_await st.register_provider_config(r.auth_uuid, r.provider, vesk_eib::ProviderConfig::from(*r.provider_config));
  co_return SupervisorResponse{SupervisorResponse::GrantInitiated{r.provider, r.expires_at, r.scopes}};
}

asio::awaitable<SupervisorResponse> refresh(SupervisorRequest::RefreshGrant& r, state::EibRuntimeState& st,
                                            const SupervisorOptions& o) {
  auto config = vesk_eib::ProviderConfig::from(r.provider_config);
  if (r.provider != config.provider) co_return refuse(mismatch(r.provider, config.provider));
  if (!st.is_bound_auth_uuid(r.auth_uuid)) co_return refuse("auth_uuid not bound to this broker");
  auto current = co_await st.lookup_stamped(r.auth_uuid, r.provider);
  if (!current) co_return refuse("no grant for provider '" + r.provider + "'");
  auto client = vesk_eib::EibOAuthClient::create(config.clone(), st.endpoint_allowlist().origins,
                                                 st.tls_trust_anchors(), o.token_deadline);
  if (!client) co_return refuse("client construction failed: " + client.error().text());
  auto renewed = co_await client->refresh_grant(current->grant);
  if (!renewed) co_return refuse("oauth refresh failed: " + renewed.error().text());
  // The renewal is stored over whatever the key holds now (a refresh pass
  // that lost the race to the provider may even have deleted it), but never
  // over a revocation made while the provider was asked.
  auto saved = co_await st.upsert_grant_if_and_save(r.auth_uuid, r.provider, current->stamp,
                                                    state::StoreIf::NotRevoked, std::move(*renewed));
  if (!saved) co_return refuse("state persist failed: " + saved.error().text());
  if (*saved == state::EibRuntimeState::Landed::Superseded)
    co_return refuse("grant revoked while its refresh was under way; the renewed grant was not stored");
  co_await st.register_provider_config(r.auth_uuid, r.provider, std::move(config));
  co_return ok();
}

}  // namespace

asio::awaitable<SupervisorResponse> handle_supervisor_request(SupervisorRequest req, state::EibRuntimeState& st,
                                                              const SupervisorOptions& o, bool& shutdown_requested) {
  using R = SupervisorRequest;
  if (auto* r = std::get_if<R::InitiateOAuthGrant>(&req.value)) co_return co_await initiate(*r, st, o);
  if (auto* r = std::get_if<R::DeliverExchangedGrant>(&req.value)) co_return co_await deliver(*r, st);
  if (auto* r = std::get_if<R::RefreshGrant>(&req.value)) co_return co_await refresh(*r, st, o);
  if (std::holds_alternative<R::Suspend>(req.value)) {
    st.suspended.exchange(true);
    co_return ok();
  }
  if (std::holds_alternative<R::Resume>(req.value)) {
    st.suspended.exchange(false);
    co_return ok();
  }
  if (std::holds_alternative<R::Revoke>(req.value)) {
    if (auto saved = co_await st.revoke(); !saved) {
      log::error(kTarget, "revoke persist failed: " + saved.error().text());
      co_return refuse("revoke persist failed: " + saved.error().text());
    }
    co_return ok();
  }
  shutdown_requested = true;
  if (auto saved = co_await st.save(); !saved) {
    log::error(kTarget, "shutdown-save failed: " + saved.error().text());
    co_return refuse("shutdown save failed: " + saved.error().text());
  }
  co_return ok();
}

namespace {

// Ends when the peer closes, on an unreadable request, a missed deadline or a
// failed write, after the reply to Shutdown, or at shutdown. Requests of all
// connections are read at once, each under its deadlines, but carried out one
// at a time (`turn`), in the order they arrived, as one task would.
//
// The shutdown flag is looked at between requests only: a connection waiting
// for its next request ends when the flag is set (a frame begun but not
// complete is dropped with it), while a request already read runs to its
// reply, saved as it says, even when the flag is set meanwhile. A provider
// may already have redeemed the one-time code of an InitiateOAuthGrant: the
// grant it answers is kept and the supervisor told, never dropped.
asio::awaitable<void> handle_supervisor_connection(Socket s, std::shared_ptr<state::EibRuntimeState> st,
                                                   std::shared_ptr<const SupervisorOptions> o,
                                                   std::shared_ptr<brelk::async::Mutex> turn,
                                                   std::shared_ptr<brelk::async::ShutdownFlag::Writer> writer,
                                                   brelk::async::ShutdownFlag flag) {
  for (;;) {
    if (flag.is_set() || flag.closed()) co_return;
    auto next = co_await brelk::async::select(flag.wait_or_cancelled(), read_request(s));
    // The flag came first and no request had been read in that instant.
    if (!next.get<1>()) co_return;
    auto& text = *next.get<1>();
    if (!text) {
      if (framing::missed_deadline(text.error())) {
        log::warn(kTarget, "supervisor connection closed: " + text.error().message());
      } else if (!closed(text.error())) {
        log::warn(kTarget, "supervisor request decode failed: " + text.error().message());
      }
      co_return;
    }
    // An unreadable request gets no reply, only the close: each reply on this
    // socket answers a request that was read. Our log says what was wrong.
    auto req = framing::parse_json_text(*text, SupervisorRequest::from_json);
    if (!req) {
      log::warn(kTarget, "supervisor request decode failed: " + req.error().message());
      co_return;
    }
    bool shutdown_requested = false;
    SupervisorResponse reply = refuse("");
    {
      auto guard = co_await turn->lock();
      reply = co_await handle_supervisor_request(std::move(*req), *st, *o, shutdown_requested);
    }
    auto written = co_await write_reply(s, reply.to_json());
    if (!written) {
      log::warn(kTarget, "supervisor response write failed: " + written.error().message());
      co_return;
    }
    if (shutdown_requested) {
      log::info(kTarget, "supervisor sent Shutdown; signaling exit");
      writer->set();
      co_return;
    }
  }
}

std::string uid_debug(const std::optional<std::uint32_t>& u) { return u ? fmt::format("Some({})", *u) : "None"; }

}  // namespace

asio::awaitable<std::expected<void, brelk::Error>> run_supervisor_loop(SupervisorOptions o,
                                                                      std::shared_ptr<state::EibRuntimeState> st,
                                                                      brelk::async::ShutdownFlag flag,
                                                                      brelk::async::ShutdownFlag::Writer writer) {
  // The control plane's uid is a second entry only when it is another uid.
  std::vector<std::uint32_t> accepted{o.supervisor_uid};
  if (o.control_plane_uid && *o.control_plane_uid != o.supervisor_uid) accepted.push_back(*o.control_plane_uid);
  log::info(kTarget,
            "eib-supervisor accept loop running (peer set: the supervisor's relay and, when control_plane_uid is "
            "configured, the Manager's ADR-0066 Z3 direct dial — both are uncontained shared infra, so account-level "
            "DACL is the control here by design)",
            {log::field("endpoint", o.path), log::field("expected_supervisor_uid", std::uint64_t{o.supervisor_uid}),
             log::field("control_plane_uid", uid_debug(o.control_plane_uid)),
             log::field("accepted_uids", vesk_ipc::peer_auth::uid_list_text(accepted)),
             log::field("peer_gate", kPeerGate)});
  auto ex = co_await asio::this_coro::executor;
  std::expected<Acceptor, std::string> listener = std::unexpected(std::string());
  auto inherited = ph::adopt_inherited_unix_listener(brelk::vars::VESK_EIB_SUPERVISOR_LISTEN_FD);
  if (!inherited) {
    listener = std::unexpected(inherited.error().message());
  } else if (*inherited) {
    auto a = ph::into_asio_acceptor(ex, std::move(**inherited));
    if (!a) {
      listener = std::unexpected(a.error().message());
    } else {
      log::info(kTarget, "eib-supervisor: adopted the root-bound inherited listener");
      listener = std::move(*a);
    }
  } else {
    listener = bind_listener(ex, o.path, accepted);
  }
  if (!listener) {
    log::error(log::kAuditTarget,
               "eib-supervisor bind failed (" + listener.error() +
                   "); signalling fatal shutdown rather than silently running with this channel missing",
               {log::field("path", o.path)});
    writer.set();
    co_return std::unexpected(brelk::Error("eib-supervisor listener unavailable: " + listener.error()));
  }
  brelk::async::TaskGroup connections(ex);
  auto shared_options = std::make_shared<const SupervisorOptions>(o);
  auto turn = std::make_shared<brelk::async::Mutex>();
  auto shared_writer = std::make_shared<brelk::async::ShutdownFlag::Writer>(std::move(writer));
  vesk_ipc::server::ConnectionHandler handler = [st, shared_options, turn, shared_writer, accepted,
                                                 flag](vesk_ipc::server::Admitted admitted) {
    log_admitted_any(admitted.peer, accepted);
    return handle_supervisor_connection(std::move(admitted.socket), st, shared_options, turn, shared_writer, flag);
  };
  auto serving = vesk_ipc::server::serve(std::move(*listener), socket_options(PeerGate::any_of(accepted)),
                                         socket_hooks("supervisor"), std::move(handler), connections);
  if (co_await serve_until_shutdown(std::move(serving), connections, flag, AtShutdown::Finish))
    log::info(kTarget, "eib-supervisor loop received shutdown");
  co_return std::expected<void, brelk::Error>{};
}

}  // namespace vesk_eib_bin::ipc_loop
