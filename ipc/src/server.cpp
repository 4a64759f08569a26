#include "ipc/server.hpp"

#include "common/async_permits.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_contain.hpp"
#include "common/async_select.hpp"
#include "common/async_strand.hpp"
#include "common/cloexec.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"

namespace vesk_ipc::server {

namespace detail {
std::atomic<int (*)()> accept_fault{nullptr};
}  // namespace detail

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How a listener waits out such a failure: it sleeps between attempts (no
// busy loop, which would only burn the core the closing connections need)
// and tells it once per pause, not once per attempt.
struct ExhaustionPause {
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  // The first failure of a pause; not called again before an accept succeeded.
  std::function<void(const boost::system::error_code&)> paused;
  // The first accept that succeeded after a pause.
  std::function<void()> resumed;
  // Whether the listener is in a pause now (kept between attempts).
  bool in_pause = false;
};

// Everything one loop's connection tasks share; they may outlive the loop.
struct Shared {
  ServerOptions options;
  ServerHooks hooks;
  ConnectionHandler handler;
};

// Whether this coroutine was cancelled. Read in place, not through a nested
// awaitable: awaiting anything after a cancellation throws.
#define SERVER_CANCELLED() \
  ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)

// Accepts on a close-on-exec descriptor (an accepted connection must not
// leak into a process we spawn later), as a socket on `ex`.
asio::awaitable<std::pair<boost::system::error_code, Socket>> accept_on(Acceptor& acceptor,
                                                                        asio::any_io_executor ex) {
  auto [ec, socket] = co_await brelk::async_accept_cloexec(acceptor, std::move(ex));
  if (!ec) {
    if (const auto fault = detail::accept_fault.load()) {
      if (const int err = fault(); err != 0) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ec = boost::system::error_code(err, boost::system::system_category());
      }
    }
  }
  co_return std::pair{ec, std::move(socket)};
}

// One accept, waiting out a lack of descriptors or memory as `pause` says.
// A cancellation during the pause is returned as its error.
asio::awaitable<std::pair<boost::system::error_code, Socket>> accept_pacing(Acceptor& acceptor,
                                                                            asio::any_io_executor ex,
                                                                            ExhaustionPause& pause) {
  for (;;) {
    auto [ec, socket] = co_await accept_on(acceptor, ex);
    if (!ec) {
      if (pause.in_pause) {
        pause.in_pause = false;
        if (pause.resumed) pause.resumed();
      }
      co_return std::pair{ec, std::move(socket)};
    }
    if (!out_of_resources(ec)) co_return std::pair{ec, std::move(socket)};
    if (!pause.in_pause) {
      pause.in_pause = true;
      if (pause.paused) pause.paused(ec);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, pause.pause);
    auto [waited] = co_await timer.async_wait(kNoThrow);
    if (waited) co_return std::pair{waited, std::move(socket)};
  }
}

// The gate. A refused peer gets the configured reply, if any, and is closed
// without a byte read from it.
asio::awaitable<std::optional<PeerCredentials>> gate(Socket& socket, const Shared& s) {
  // Decided from the kernel's record before any byte is read, so a process
  // of another principal never reaches our parsers.
  auto peer = s.options.gate.check(socket);
  if (peer) co_return *peer;
  if (s.hooks.refused) s.hooks.refused(peer.error());
  if (!s.options.refusal_reply.empty()) {
    co_await asio::async_write(socket, asio::buffer(s.options.refusal_reply), kNoThrow);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::nullopt;
}

// The hello, when the options ask for one; nothing when the peer was dropped.
asio::awaitable<std::optional<std::optional<IpcHandshake>>> hello(Socket& socket, const PeerCredentials& peer,
                                                                  const Shared& s) {
  if (!s.options.handshake) co_return std::optional<IpcHandshake>{};
  auto h = co_await run_handshake(socket, *s.options.handshake);
  if (h) co_return std::optional<IpcHandshake>(*h);
  if (h.error().timed_out()) {
    if (s.hooks.handshake_timed_out) s.hooks.handshake_timed_out(peer);
  } else if (s.hooks.handshake_failed) {
    s.hooks.handshake_failed(peer, *h.error().error);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::nullopt;
}

// Who a connection's peer is, once the gate has read it: for the line that
// tells the connection failed.
using Who = std::shared_ptr<std::optional<PeerCredentials>>;

// Gate, hello and handler of one connection, in its own task or inline.
asio::awaitable<void> run_connection(Socket socket, std::shared_ptr<const Shared> s,
                                     std::optional<brelk::async::Permit> permit, Who who) {
  auto peer = co_await gate(socket, *s);
  if (!peer) co_return;
  *who = *peer;
  auto h = co_await hello(socket, *peer, *s);
  if (!h) co_return;
  Admitted admitted{std::move(socket), *peer, std::move(*h)};
  co_await s->handler(std::move(admitted));
  (void)permit;  // held until the connection's work is done
}

// The peer's uid and pid, once the gate has read them.
std::vector<brelk::log::Field> peer_fields(const std::optional<PeerCredentials>& who) {
  std::vector<brelk::log::Field> fields;
  if (who) {
    fields.push_back(brelk::log::field("peer_uid", std::uint64_t{who->uid}));
    fields.push_back(brelk::log::field("peer_pid", std::int64_t{who->pid}));
  }
  return fields;
}

// Tells that a connection's task ended by an exception (its socket is
// closed with it): the daemon's hook, else an ERROR line of the skeleton's
// own, so that no failure goes untold.
void connection_failed(const Shared& s, const std::optional<PeerCredentials>& who, std::exception_ptr e) {
  const std::string error = brelk::async::describe_failure(e);
  if (s.hooks.connection_failed) {
    s.hooks.connection_failed(who, error);
    return;
  }
  auto fields = peer_fields(who);
  fields.insert(fields.begin(), brelk::log::field("error", error));
  brelk::log::error("vesk_ipc::server", "connection failed; connection closed", std::move(fields));
}

// A connection served before the next accept. Its own task all the same,
// so that its failure ends the connection and not the loop; a cancellation
// of the loop still ends the loop.
asio::awaitable<void> run_inline(Socket socket, std::shared_ptr<const Shared> s) {
  auto who = std::make_shared<std::optional<PeerCredentials>>();
  std::exception_ptr failure;
  try {
    co_await brelk::async::contained(run_connection(std::move(socket), s, std::nullopt, who));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Read apart from the test of the failure: GCC 12 cannot compile an await
  // on the right of ||.
  const bool cancelled = SERVER_CANCELLED();
  if (cancelled || brelk::async::is_cancellation(failure)) std::rethrow_exception(failure);
  connection_failed(*s, *who, failure);
}

// After a failed accept (not a cancellation): the hook, then the end of the
// loop or the pause before the next accept.
asio::awaitable<std::optional<ServeEnd>> after_accept_failure(boost::system::error_code ec, const Shared& s) {
  if (s.hooks.accept_failed) s.hooks.accept_failed(ec);
  if (s.options.on_accept_failure == AcceptFailure::EndLoop) co_return ServeEnd{ServeEnd::Reason::AcceptFailed, ec};
  asio::steady_timer pause(co_await asio::this_coro::executor, s.options.accept_retry_pause);
  co_await pause.async_wait(kNoThrow);
  co_return std::nullopt;
}

// How the loop of `s` waits out a lack of descriptors: its pause and its
// hooks (the accept-failure hook when it has no exhaustion hook).
ExhaustionPause exhaustion_pause(const Shared& s) {
  ExhaustionPause pause;
  pause.pause = s.options.accept_retry_pause;
  pause.paused = s.hooks.exhausted ? s.hooks.exhausted : s.hooks.accept_failed;
  pause.resumed = s.hooks.resumed;
  return pause;
}

// Closes the listener however its loop ends.
struct CloseOnExit {
  Acceptor& a;
  ~CloseOnExit() {
    boost::system::error_code ignored;
    a.close(ignored);
  }
};

// One-shot: a single connection is served inline, and the listener closed as
// soon as the options say.
asio::awaitable<ServeEnd> serve_one(Acceptor& acceptor, std::shared_ptr<const Shared> s, ExhaustionPause& pause) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (SERVER_CANCELLED()) co_return ServeEnd{ServeEnd::Reason::Cancelled, {}};
    auto [ec, socket] = co_await accept_pacing(acceptor, ex, pause);
    if (ec) {
      if (SERVER_CANCELLED()) co_return ServeEnd{ServeEnd::Reason::Cancelled, {}};
      if (auto end = co_await after_accept_failure(ec, *s)) co_return *end;
      continue;
    }
    boost::system::error_code ignored;
    if (s->options.one_shot == OneShot::FirstConnection) acceptor.close(ignored);
    auto peer = co_await gate(socket, *s);
    if (!peer) {
      if (s->options.one_shot == OneShot::FirstConnection) co_return ServeEnd{ServeEnd::Reason::OneShotDone, {}};
      continue;
    }
    // From here on other peers are refused by the kernel, not queued.
    acceptor.close(ignored);
    auto h = co_await hello(socket, *peer, *s);
    if (h) {
      Admitted admitted{std::move(socket), *peer, std::move(*h)};
      co_await s->handler(std::move(admitted));
    }
    co_return ServeEnd{ServeEnd::Reason::OneShotDone, {}};
  }
}

}  // namespace

asio::awaitable<std::expected<IpcHandshake, HandshakeRefusal>> run_handshake(Socket& socket,
                                                                             const HandshakeStep& step) {
  std::expected<IpcHandshake, IpcError> h = std::unexpected(IpcError::connection_closed());
  if (step.deadline) {
    // On expiry the hello is cancelled and awaited, so no read of the
    // peer's hello is left pending on the socket; cut short, it reports its
    // own cancellation, which past the deadline is the deadline.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = co_await brelk::async::with_timeout(handshake::perform_handshake(socket, step.own_role), *step.deadline);
    if (!outcome || (!*outcome && std::chrono::steady_clock::now() - started >= *step.deadline))
      co_return std::unexpected(HandshakeRefusal{});
    h = std::move(*outcome);
  } else {
    h = co_await handshake::perform_handshake(socket, step.own_role);
  }
  if (!h) co_return std::unexpected(HandshakeRefusal{std::move(h.error())});
  if (step.required_peer_role) {
    if (auto role = handshake::require_peer_role(*h, *step.required_peer_role); !role)
      co_return std::unexpected(HandshakeRefusal{std::move(role.error())});
  }
  co_return *h;
}

ServerHooks logged_hooks(ListenerLog l) {
  auto what = std::make_shared<const ListenerLog>(std::move(l));
  ServerHooks hooks;
  hooks.accept_failed = [what](const boost::system::error_code& ec) {
    brelk::log::error(what->target, what->label + " accept error: " + brelk::os_error_text(ec));
  };
  hooks.exhausted = [what](const boost::system::error_code& ec) {
    brelk::log::warn(what->target, what->label + " accept paused: " + brelk::os_error_text(ec) +
                                       "; retrying every 100 ms until descriptors free up");
  };
  hooks.resumed = [what] {
    brelk::log::info(what->target, (what->resumed_as.empty() ? what->label : what->resumed_as) + " accepting again");
  };
  hooks.connection_failed = [what](const std::optional<PeerCredentials>& peer, const std::string& error) {
    brelk::log::error(what->target, what->label + " connection failed: " + error + "; connection closed",
                      peer_fields(peer));
  };
  hooks.throttled = [what] {
    brelk::log::warn(what->target, what->label + " connection refused: connection limit reached",
                     {brelk::log::field("limit", std::uint64_t{what->limit})});
  };
  return hooks;
}

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// GCC 12 pairs the coroutine frame's class-specific operator new with the
// wrong delete when it inlines this frame's allocation (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ServeEnd> serve(Acceptor acceptor, ServerOptions options, ServerHooks hooks,
                                ConnectionHandler handler, TaskGroup& connections) {
  auto s = std::make_shared<const Shared>(Shared{std::move(options), std::move(hooks), std::move(handler)});
  CloseOnExit close_on_exit{acceptor};
  ExhaustionPause pause = exhaustion_pause(*s);
  if (s->options.one_shot != OneShot::Off) co_return co_await serve_one(acceptor, s, pause);

  const auto ex = co_await asio::this_coro::executor;
  std::optional<brelk::async::Permits> permits;
  if (s->options.permit_cap > 0) permits.emplace(s->options.permit_cap);
  for (;;) {
    if (SERVER_CANCELLED()) co_return ServeEnd{ServeEnd::Reason::Cancelled, {}};
    // Each connection runs on a strand (its own, or the daemon's one
    // strand): its reader and writer tasks may then share the socket on a
    // multi-threaded pool.
    const asio::any_io_executor strand = brelk::async::strand_for(acceptor.get_executor());
    // Named: GCC 12 mishandles a temporary bound to a reference parameter of
    // an awaited coroutine.
    const asio::any_io_executor socket_ex = s->options.serve_inline ? ex : strand;
    auto [ec, socket] = co_await accept_pacing(acceptor, socket_ex, pause);
    if (ec) {
      if (SERVER_CANCELLED()) co_return ServeEnd{ServeEnd::Reason::Cancelled, {}};
      if (auto end = co_await after_accept_failure(ec, *s)) co_return *end;
      continue;
    }
    if (s->options.serve_inline) {
      co_await run_inline(std::move(socket), s);
      continue;
    }
    std::optional<brelk::async::Permit> permit;
    if (permits) {
      permit = permits->try_acquire();
      if (!permit) {
        // Dropping beats queueing: a flood costs one descriptor for an
        // instant and never builds a backlog of waiting tasks.
        if (s->hooks.throttled) s->hooks.throttled();
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    auto who = std::make_shared<std::optional<PeerCredentials>>();
    connections.spawn_on(strand, run_connection(std::move(socket), s, std::move(permit), who),
                         [s, who](std::exception_ptr e) { connection_failed(*s, *who, e); });
  }
}

asio::awaitable<std::expected<Admitted, ServeEnd>> accept_first(Acceptor acceptor, ServerOptions options,
                                                                ServerHooks hooks) {
  if (options.one_shot == OneShot::Off) options.one_shot = OneShot::FirstConnection;
  // The one-shot's handler runs inline, before serve_one returns: it only
  // hands the connection over.
  auto slot = std::make_shared<std::optional<Admitted>>();
  ConnectionHandler keep = [slot](Admitted admitted) -> asio::awaitable<void> {
    slot->emplace(std::move(admitted));
    co_return;
  };
  auto s = std::make_shared<const Shared>(Shared{std::move(options), std::move(hooks), std::move(keep)});
  CloseOnExit close_on_exit{acceptor};
  ExhaustionPause pause = exhaustion_pause(*s);
  const ServeEnd end = co_await serve_one(acceptor, s, pause);
  if (*slot) co_return std::move(**slot);
  co_return std::unexpected(end);
}

#pragma GCC diagnostic pop

#undef SERVER_CANCELLED

}  // namespace vesk_ipc::server
