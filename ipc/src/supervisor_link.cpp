#include "ipc/supervisor_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_channel.hpp"
#include "common/async_select.hpp"
#include "common/os_error.hpp"
#include "common/unix_connect.hpp"
#include "ipc/framing.hpp"

namespace vesk_ipc::supervisor_link {

namespace sup = messages::supervisor;
using Socket = asio::local::stream_protocol::socket;

struct SupervisorLink::State {
  explicit State(const asio::any_io_executor& s) : strand(s), socket(s), incoming(s, 4) {}
  asio::any_io_executor strand;  // brelk::async::strand_for
  Socket socket;
  brelk::async::Channel<Incoming> incoming;
  // The end once the reader has reported it; handed out again on every later
  // receive.
  std::optional<ReadEnd> ended;
};

namespace {

using State = SupervisorLink::State;

// Reads whole frames until the connection ends. Runs on the socket's strand,
// which is also where replies are written.
asio::awaitable<void> read_frames(std::shared_ptr<State> st) {
  for (;;) {
    auto frame = co_await framing::read_frame(st->socket);
    if (!frame) {
      // Named, not a temporary inside the co_await: GCC 12 destroys such a
      // temporary twice.
      Incoming end = ReadEnd{std::move(frame.error())};
      co_await st->incoming.send(std::move(end));
      st->incoming.close();
      co_return;
    }
    auto parsed = sup::parse_supervisor_message(frame->type, frame->payload);
    Incoming in = !parsed ? Incoming(Invalid{frame->type, std::move(parsed.error())})
                  : std::holds_alternative<SupervisorRequest>(parsed->value)
                      ? Incoming(std::get<SupervisorRequest>(std::move(parsed->value)))
                      : Incoming(std::get<SupervisorResponse>(std::move(parsed->value)));
    if (!co_await st->incoming.send(std::move(in))) co_return;
  }
}

}  // namespace

SupervisorResponse status_report(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return SupervisorResponse{sup::StatusReport{static_cast<std::uint64_t>(secs < 0 ? 0 : secs), 0}};
}

asio::awaitable<std::expected<SupervisorLink, SupervisorLink::OpenError>> SupervisorLink::open(
    std::string path, IpcRole own_role) {
  auto st = std::make_shared<State>(brelk::async::strand_for(co_await asio::this_coro::executor));
  // Close-on-exec: not handed on to a process we spawn later.
  const boost::system::error_code ec = co_await brelk::connect_unix(st->socket, path);
  if (ec) {
    co_return std::unexpected(OpenError{Step::Connect, brelk::os_error_text(ec)});
  }
  auto hello = co_await asio::co_spawn(st->strand, handshake::perform_handshake(st->socket, own_role),
                                       asio::use_awaitable);
  if (!hello) co_return std::unexpected(OpenError{Step::Handshake, hello.error().message()});
  // Only the supervisor may order this daemon to stop.
  if (auto role = handshake::require_peer_role(*hello, IpcRole::Supervisor); !role)
    co_return std::unexpected(OpenError{Step::Handshake, role.error().message()});
  asio::co_spawn(st->strand, read_frames(st), asio::detached);
  co_return SupervisorLink(std::move(st));
}

SupervisorLink::~SupervisorLink() { close(); }

SupervisorLink& SupervisorLink::operator=(SupervisorLink&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SupervisorLink::close() noexcept {
  if (!state_) return;
  auto st = std::move(state_);
  // Emptying the channel wakes a reader blocked on a full one, so it sees
  // the channel closed and ends instead of holding the connection open.
  st->incoming.close();
  while (st->incoming.try_receive()) {
  }
  st->incoming.close();
  asio::post(st->strand, [st] {
    boost::system::error_code ignored;
    st->socket.close(ignored);
  });
}

namespace {

// What a receive hands out: the message, or the link's end, which is kept
// for every later call.
Incoming settle(State& st, std::optional<Incoming> next) {
  if (!next) {
    st.ended = ReadEnd{IpcError::connection_closed()};
    return *st.ended;
  }
  if (auto* end = std::get_if<ReadEnd>(&*next)) st.ended = *end;
  return std::move(*next);
}

}  // namespace

asio::awaitable<Incoming> SupervisorLink::receive() {
  if (state_->ended) co_return *state_->ended;
  auto next = co_await state_->incoming.receive();
  co_return settle(*state_, std::move(next));
}

asio::awaitable<std::expected<Incoming, brelk::async::Cancelled>> SupervisorLink::receive_or_cancelled() {
  if (state_->ended) co_return Incoming(*state_->ended);
  auto next = co_await state_->incoming.receive_or_cancelled();
  if (!next) co_return std::unexpected(next.error());
  co_return settle(*state_, std::move(*next));
}

asio::awaitable<std::optional<LinkEnd>> SupervisorLink::answer(const SupervisorRequest& request,
                                                              const RequestHandler& handler) {
  auto reply = handler(request);
  if (!reply) co_return std::nullopt;
  const auto encoded = reply->encode();
  auto st = state_;
  auto written = co_await asio::co_spawn(
      st->strand, framing::write_frame(st->socket, encoded.type, encoded.body), asio::use_awaitable);
  if (!written) co_return LinkEnd{LinkEnd::Reason::WriteError, std::move(written.error())};
  if (encoded.type == sup::type::kAcknowledged) co_return LinkEnd{LinkEnd::Reason::Acknowledged, {}};
  co_return std::nullopt;
}

asio::awaitable<LinkEnd> SupervisorLink::run(const RequestHandler& handler,
                                             const brelk::async::ShutdownFlag& shutdown, const LinkHooks& hooks) {
  for (;;) {
    auto r = co_await brelk::async::select(shutdown.wait_or_cancelled(), receive_or_cancelled());
    // A message taken in the same instant as the shutdown is not handled:
    // the daemon is stopping, and the supervisor sees the connection close.
    if (r.first == 0) co_return LinkEnd{LinkEnd::Reason::Shutdown, {}};
    Incoming in = std::move(*r.get<1>());
    if (auto* req = std::get_if<SupervisorRequest>(&in)) {
      if (auto end = co_await answer(*req, handler)) co_return std::move(*end);
    } else if (std::holds_alternative<SupervisorResponse>(in)) {
      if (hooks.unexpected_response) hooks.unexpected_response();
    } else if (auto* bad = std::get_if<Invalid>(&in)) {
      if (hooks.invalid) hooks.invalid(*bad);
    } else {
      auto& end = std::get<ReadEnd>(in);
      if (end.error.kind() == IpcError::Kind::ConnectionClosed) co_return LinkEnd{LinkEnd::Reason::Closed, {}};
      co_return LinkEnd{LinkEnd::Reason::ReadError, std::move(end.error)};
    }
  }
}

}  // namespace vesk_ipc::supervisor_link
