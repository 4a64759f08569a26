#include "auth/channel.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/async_channel.hpp"
#include "common/async_contain.hpp"
#include "common/async_lock.hpp"
#include "common/async_select.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/unix_connect.hpp"
#include "common/utf8.hpp"
#include "ipc/framing.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/v070.hpp"
#include "ipc/handshake.hpp"
#include "ipc/timed_write.hpp"
#include "ipc/peer_auth.hpp"
#include "tqs_event.hpp"

namespace vesk_auth::channel {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::any_io_executor>;
using LinkError = vesk_ipc::IpcError;
namespace log = brelk::log;

namespace {

constexpr std::string_view kTarget = "vesk_auth::channel";
constexpr std::string_view kNotEstablished =
    "auth-tqs connection not established (call send_session_context first)";

std::string seconds_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

ChannelError fail(std::string text) { return ChannelError::protocol(std::move(text)); }

// A typed reply as the reader received it: the whole body, whose first
// byte is the type, kept in the receive buffer (wiped when dropped).
struct ReplyFrame {
  brelk::SecretBytes body;
  std::uint8_t type() const { return body[0]; }
  std::span<const std::uint8_t> payload() const { return body.span().subspan(1); }
};

using Reply = std::expected<ReplyFrame, LinkError>;
// One JSON frame as read: the event, or why it is none (the reader's
// refusal, as the IPC error's text).
struct EventItem {
  detail::TqsEvent event;
  std::string refusal;
};

// One request waiting for its typed reply. Both members are guarded by the
// connection's mutex.
struct ReplySlot {
  explicit ReplySlot(std::uint8_t request) : request_type(request) {}
  std::uint8_t request_type;
  // Filled by the reader (or by the link's end) straight for the waiter.
  std::optional<Reply> reply;
  // Set when the waiter gave up; its late reply is then logged and dropped.
  bool abandoned = false;
};

}  // namespace

// One connection to the TQS. Every socket operation runs on its strand.
struct Conn {
  Conn(const asio::any_io_executor& ex, const ChannelLimits& limits)
      : strand(asio::make_strand(ex)),
        socket(strand),
        event_queue(std::max<std::size_t>(limits.event_queue, 1)),
        event_backlog(std::max(limits.event_backlog, event_queue)),
        // The reader never holds more than event_backlog, so a send always
        // finds room.
        events(strand, event_backlog),
        // A frame half-written cannot be resumed, so a write that misses its
        // deadline ends the link.
        writer(socket, limits.write, vesk_ipc::timed_write::OnExpiry::Close),
        reply_timer(strand),
        reader_timer(strand) {}

  Strand strand;
  Socket socket;
  const std::size_t event_queue;
  const std::size_t event_backlog;
  brelk::async::Channel<EventItem> events;
  vesk_ipc::timed_write::TimedWriter writer;

  // Guards the members below and every use of reply_timer; never held
  // across a suspension.
  std::mutex mu;
  std::deque<std::shared_ptr<ReplySlot>> expected;
  bool ended = false;
  std::optional<LinkError> end_reason;
  // The one reply deadline of the connection (one request waits at a time:
  // they hold the channel's reply lock). A delivered reply cancels it, which
  // wakes the waiter.
  asio::steady_timer reply_timer;
  // Events sent to `events` and not yet taken by a receive.
  std::size_t queued = 0;
  // Where the reader waits while it may take no frame; cancelled by whatever
  // may let it read again (a receive, a request expecting a reply, the end).
  asio::steady_timer reader_timer;
  bool told_full = false;
  // Set once the reader runs; from then on only the reader closes `events`
  // (as it exits), so a frame it read just as the link ended is still
  // queued, never refused by a channel closed under it.
  bool reader_started = false;

  // Whether the reader may take another frame off the socket.
  bool may_read_locked() const {
    return queued < event_queue || (!expected.empty() && queued < event_backlog);
  }

  // Queues a reply slot; null when the link has already ended.
  std::shared_ptr<ReplySlot> expect(std::uint8_t request) {
    auto slot = std::make_shared<ReplySlot>(request);
    std::lock_guard l(mu);
    if (ended) return nullptr;
    expected.push_back(slot);
    // The reply may sit behind events the reader has stopped taking.
    reader_timer.cancel();
    return slot;
  }

  // A receive took an event: room for the reader again.
  void taken() {
    std::lock_guard l(mu);
    if (queued > 0) --queued;
    reader_timer.cancel();
  }
  std::string reason() {
    std::lock_guard l(mu);
    return end_reason ? end_reason->message() : LinkError::connection_closed().message();
  }
};

struct UnixTqsIpc::State {
  std::string path;
  ChannelLimits limits;
  std::uint32_t peer_uid = 0;
  std::atomic<std::uint64_t> policy_seq{0};
  // First come, first served; held for every write, and by a first
  // hand-over until its connection is in the slot.
  brelk::async::Mutex lock;
  // First come, first served; held by a hand-over, a renewal or a mint from
  // before its write until its reply, so one request at a time waits for a
  // reply. Taken before `lock`. A mint or a renewal releases `lock` once
  // its request is written: approvals and other sends that read no reply go
  // on meanwhile, so a receive task can keep taking the events that sit
  // ahead of the reply.
  brelk::async::Mutex reply_lock;
  // Set when no task will ever receive events (discard_events).
  std::atomic<bool> discard{false};
  // The daemon's shutdown flag, once given (guarded by slot_mu).
  std::optional<brelk::async::ShutdownFlag> stopping;

  // The connection slot. Changed only under `lock`, but also read without
  // it (by receives) under this std::mutex.
  mutable std::mutex slot_mu;
  std::shared_ptr<Conn> conn;
  // Links that ended while current, oldest first, until a receive has taken
  // the events they still hold and then their end (guarded by slot_mu).
  std::deque<std::shared_ptr<Conn>> ended_links;

  // What a fresh TQS gets again after a reconnect (guarded by `lock`).
  std::optional<brelk::SecretBytes> last_destination_body;
  std::optional<std::vector<std::uint8_t>> last_policy_json;

  std::shared_ptr<Conn> current() const {
    std::lock_guard l(slot_mu);
    return conn;
  }
  // Where the next receive reads: the oldest ended link still holding
  // events or its end, else the current connection.
  std::shared_ptr<Conn> receive_source() const {
    std::lock_guard l(slot_mu);
    return ended_links.empty() ? conn : ended_links.front();
  }
  // A receive reported the end of `link`: later receives go past it.
  void retire(const std::shared_ptr<Conn>& link) {
    std::lock_guard l(slot_mu);
    std::erase(ended_links, link);
  }
};

namespace {

using State = UnixTqsIpc::State;

// Ended links kept for receives beyond the current one; past this, the
// oldest one's held events are dropped (each logged), so links that keep
// ending with nobody receiving cannot pile up without bound.
constexpr std::size_t kEndedLinksKept = 4;

// Logs one event that no receive will take; a CIBA request with its
// pending_id, so the hold it stands for can be traced (it ages out at the
// JIT's own TTL).
void log_dropped(const EventItem& item, std::string_view why) {
  if (!item.refusal.empty())
    log::warn(kTarget, fmt::format("TQS event dropped ({}): {}", why, item.refusal));
  else if (item.event.is_ciba_request)
    log::warn(kTarget, fmt::format("CIBA request from TQS dropped ({})", why),
              {log::field("pending_id", item.event.request.pending_id),
               log::field("agent_instance_id", item.event.request.agent_instance_id),
               log::field("action", item.event.request.action)});
  else
    log::warn(kTarget, fmt::format("non-CibaRequest TQS event dropped ({})", why));
}

// Takes out and logs every event `conn` holds now.
void drop_held(Conn& conn, std::string_view why) {
  while (auto item = conn.events.try_receive()) {
    conn.taken();
    log_dropped(*item, why);
  }
}

constexpr std::string_view kNoReceiver = "no CIBA task receives TQS events";

// Ends the link once: fails every waiting reply with `reason`, closes the
// socket and empties the slot if it still holds this connection. The events
// already read stay for the receives: the link moves to the ended links, and
// its reader closes the event queue as it exits, so receives take what it
// holds and then report the end.
void end_link(const std::weak_ptr<State>& weak, const std::shared_ptr<Conn>& conn, const LinkError& reason) {
  bool reader_started = false;
  {
    std::lock_guard l(conn->mu);
    if (conn->ended) return;
    conn->ended = true;
    conn->end_reason = reason;
    reader_started = conn->reader_started;
    for (auto& slot : conn->expected)
      if (!slot->reply) slot->reply = Reply(std::unexpected(reason));
    conn->expected.clear();
    conn->reply_timer.cancel();
    conn->reader_timer.cancel();
  }
  if (!reader_started) conn->events.close();
  asio::post(conn->strand, [conn] {
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
  bool was_current = false;
  std::shared_ptr<Conn> evicted;
  std::optional<brelk::async::ShutdownFlag> stopping;
  if (auto state = weak.lock()) {
    std::lock_guard l(state->slot_mu);
    stopping = state->stopping;
    if (state->conn == conn) {
      state->conn.reset();
      was_current = true;
      if (!state->discard.load()) {
        state->ended_links.push_back(conn);
        if (state->ended_links.size() > kEndedLinksKept) {
          evicted = std::move(state->ended_links.front());
          state->ended_links.pop_front();
        }
      }
    }
  }
  if (was_current) {
    if (stopping && vesk_ipc::framing::peer_hung_up(reason)) {
      // Told only when no stop of this daemon follows within the grace.
      auto report = [](brelk::async::ShutdownFlag flag, std::string why) -> asio::awaitable<void> {
        // The grace converted and the answer named outside the co_await: g++ 12
        // mishandles a converted temporary awaited in a condition.
        constexpr std::chrono::steady_clock::duration grace = brelk::async::ShutdownFlag::kPeerStopGrace;
        const bool stopped = co_await flag.set_within(grace);
        if (stopped) co_return;
        log::warn(kTarget, "auth-tqs link ended; the next session hand-over reconnects", {log::field("reason", why)});
      };
      asio::co_spawn(conn->strand, report(*stopping, reason.message()), asio::detached);
    } else {
      log::warn(kTarget, "auth-tqs link ended; the next session hand-over reconnects",
                {log::field("reason", reason.message())});
    }
  }
  if (evicted) drop_held(*evicted, "too many ended TQS links with events nobody received");
}

LinkError write_deadline_missed(const Conn& conn) {
  return LinkError::io(std::make_error_code(std::errc::timed_out),
                       "frame not written within " + seconds_text(conn.writer.limit()));
}

bool is_typed_reply(std::uint8_t b) {
  namespace t = msg::type;
  return b == t::kSetSessionContextAck || b == t::kSessionError || b == t::kMintTokenForAudienceOk ||
         b == t::kMintTokenForAudienceErr;
}

bool is_stray_ack(std::uint8_t b) {
  namespace t = msg::type;
  return b == t::kSetMintPolicyAck || b == t::kSetIntentAck || b == t::kClearIntentAck;
}

// Hands a reply straight to the oldest request waiting for one and wakes
// its waiter.
void deliver_reply(Conn& conn, ReplyFrame frame) {
  const std::uint8_t type = frame.type();
  std::shared_ptr<ReplySlot> slot;
  bool dropped = false;
  {
    std::lock_guard l(conn.mu);
    if (!conn.expected.empty()) {
      slot = std::move(conn.expected.front());
      conn.expected.pop_front();
      dropped = slot->abandoned;
      if (!dropped) {
        slot->reply = Reply(std::move(frame));
        conn.reply_timer.cancel();
      }
    }
  }
  if (!slot) {
    log::warn(kTarget, "reply from TQS with no request waiting for one; discarded",
              {log::field("type", fmt::format("0x{:02x}", type))});
  } else if (dropped) {
    log::warn(kTarget, "late reply from TQS after its request gave up; discarded",
              {log::field("type", fmt::format("0x{:02x}", type)),
               log::field("request_type", fmt::format("0x{:02x}", slot->request_type))});
  }
}

// Waits until the reader may take another frame; false once the link has
// ended. While it waits, the TQS's next frames stay in the socket.
asio::awaitable<bool> room_to_read(Conn& conn) {
  constexpr auto kWake = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    bool ended = false;
    bool may_read = false;
    bool tell = false;
    std::size_t held = 0;
    {
      std::lock_guard l(conn.mu);
      ended = conn.ended;
      may_read = conn.may_read_locked();
      if (!ended && !may_read) tell = !std::exchange(conn.told_full, true);
      held = conn.queued;
    }
    if (ended) co_return false;
    if (may_read) co_return true;
    if (tell)
      log::warn(kTarget, "TQS events are not being received; further frames wait in the socket until a receive takes one",
                {log::field("held", held)});
    // A wake-up is only a cue to look again. Armed under the mutex, so a
    // change made after the check above either is seen here or cancels this
    // very wait.
    co_await asio::async_initiate<decltype(kWake), void(boost::system::error_code)>(
        [&](auto handler) {
          std::lock_guard l(conn.mu);
          if (conn.ended || conn.may_read_locked()) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          conn.reader_timer.expires_at(asio::steady_timer::time_point::max());
          conn.reader_timer.async_wait(std::move(handler));
        },
        kWake);
  }
}

// Hands one event to the receives, in the order read.
void queue_event(Conn& conn, EventItem item) {
  {
    std::lock_guard l(conn.mu);
    ++conn.queued;
  }
  if (conn.events.try_send(item)) return;
  // Refused only once the link has ended (there is always room): what it
  // carried goes with the link.
  std::lock_guard l(conn.mu);
  --conn.queued;
}

// The one reader of a connection: whole frames, told apart by their first
// body byte.
asio::awaitable<void> read_link(std::weak_ptr<State> weak, std::shared_ptr<Conn> conn) {
  for (;;) {
    if (!co_await room_to_read(*conn)) co_return;
    auto text = co_await vesk_ipc::framing::read_json_text(conn->socket);
    if (!text) {
      // A write that missed its deadline closed the socket under this read
      // (on this strand, after marking the writer expired): the link ended
      // for that, not for the read's cancellation.
      end_link(weak, conn, conn->writer.expired() ? write_deadline_missed(*conn) : text.error());
      co_return;
    }
    if (!text->empty()) {
      const std::uint8_t first = (*text)[0];
      if (is_typed_reply(first)) {
        deliver_reply(*conn, ReplyFrame{std::move(*text)});
        continue;
      }
      // An acknowledgement is its type byte alone. A longer frame is JSON
      // text: 32 is also a space, which may precede an event.
      if (is_stray_ack(first) && text->size() == 1) {
        // The precompute never acknowledges these; a stray one is no reply
        // to anything the channel waits for.
        log::warn(kTarget, "unrequested acknowledgement from TQS discarded",
                  {log::field("type", fmt::format("0x{:02x}", first))});
        continue;
      }
    }
    auto parsed = detail::parse_tqs_event(text->view());
    EventItem item;
    if (parsed)
      item.event = std::move(*parsed);
    else
      item.refusal = LinkError::invalid_payload(std::move(parsed.error())).message();
    const auto discarding = [&] {
      auto state = weak.lock();
      return state && state->discard.load();
    };
    if (discarding()) {
      log_dropped(item, kNoReceiver);
      continue;
    }
    queue_event(*conn, std::move(item));
    // discard_events may have emptied the queue between the check above and
    // the queueing: what got in after is dropped here, so nothing is held
    // for a receive that never comes.
    if (discarding()) drop_held(*conn, kNoReceiver);
  }
}

void start_reader(const std::shared_ptr<State>& state, const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard l(conn->mu);
    conn->reader_started = true;
  }
  // Told however it fails, dropped by a failure outside it too. Whichever
  // way it ends, the receives then get what it queued and the end.
  std::weak_ptr<State> weak = state;
  brelk::async::co_spawn_contained(conn->strand, read_link(state, conn), [weak, conn](std::exception_ptr e) {
    if (e) {
      log::error(kTarget, "auth-tqs reader ended by an exception",
                 {log::field("error", brelk::async::describe_failure(e))});
      // Nothing reads the link any more.
      end_link(weak, conn, LinkError::connection_closed());
    }
    conn->events.close();
  });
}

// Writes one frame within the write limit; a failure ends the link and is
// returned. A body too large for a frame is refused before a byte is
// written: only that request fails, and the link and the requests already
// on it go on.
asio::awaitable<std::expected<void, LinkError>> write_link(const std::shared_ptr<State>& state,
                                                           const std::shared_ptr<Conn>& conn, std::uint8_t type,
                                                           std::span<const std::uint8_t> body) {
  if (auto fits = vesk_ipc::framing::fits_frame(body.size()); !fits) co_return std::unexpected(std::move(fits.error()));
  auto written = co_await conn->writer.write_frame(type, body);
  if (written) co_return std::expected<void, LinkError>{};
  LinkError error = written.error().timed_out ? write_deadline_missed(*conn) : std::move(written.error().error);
  end_link(state, conn, error);
  co_return std::unexpected(std::move(error));
}

// Waits for the reply of `slot` on the connection's reply timer. `what` is
// the step's read text.
asio::awaitable<std::expected<ReplyFrame, std::string>> await_reply(const std::shared_ptr<State>& state,
                                                                    const std::shared_ptr<Conn>& conn,
                                                                    const std::shared_ptr<ReplySlot>& slot,
                                                                    std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + state->limits.reply;
  std::optional<Reply> got;
  for (;;) {
    {
      std::lock_guard l(conn->mu);
      if (slot->reply) {
        got = std::move(slot->reply);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        // The slot stays queued, so a late reply is consumed by it, never
        // handed to a later request.
        slot->abandoned = true;
      }
    }
    if (got) break;
    if (slot->abandoned)
      co_return std::unexpected(fmt::format("{}: no reply within {}", what, seconds_text(state->limits.reply)));
    // Armed under the mutex, so a reply delivered after the check above
    // either is seen here or cancels this very wait.
    // A wake-up is the timer's expiry or its cancellation by the reader;
    // both are only a cue to look at the slot again, never an error.
    constexpr auto kWake = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(kWake), void(boost::system::error_code)>(
        [&](auto handler) {
          std::lock_guard l(conn->mu);
          if (slot->reply) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          conn->reply_timer.expires_at(deadline);
          conn->reply_timer.async_wait(std::move(handler));
        },
        kWake);
  }
  if (!*got) co_return std::unexpected(fmt::format("{}: {}", what, got->error().message()));
  co_return std::move(**got);
}

// A first frame that is no hello is told in the hello's own words alone;
// every other failure of the exchange as "handshake: " and the IPC error.
std::string handshake_failure(const LinkError& e) {
  constexpr std::string_view kNotHello = "expected handshake (0x00), got 0x";
  if (e.kind() == LinkError::Kind::HandshakeFailed && e.text().starts_with(kNotHello)) return e.text();
  return "handshake: " + e.message();
}

// Connects, checks who listens, and exchanges hellos, all within the connect
// limit. Runs on the connection's strand.
asio::awaitable<std::expected<void, std::string>> open_link(std::shared_ptr<State> state,
                                                            std::shared_ptr<Conn> conn) {
  using vesk_ipc::handshake::IpcRole;
  const auto deadline = std::chrono::steady_clock::now() + state->limits.connect;
  boost::system::error_code ec;
  {
    // A path no socket address holds fails as a connect error.
    auto connected = co_await brelk::async::with_timeout(brelk::connect_unix(conn->socket, state->path),
                                                         deadline - std::chrono::steady_clock::now());
    // Cut short, the connect reports its own cancellation: past the
    // deadline, that is the deadline.
    if (!connected || (*connected && std::chrono::steady_clock::now() >= deadline)) {
      // Nothing of the attempt is kept.
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      co_return std::unexpected("connect: no connection within " + seconds_text(state->limits.connect));
    }
    ec = *connected;
    if (ec) co_return std::unexpected("connect: " + brelk::os_error_text(ec));
  }
  // Session secrets go only to a TQS running as our own principal, never to
  // whatever process managed to bind the socket path.
  if (auto uid = vesk_ipc::peer_auth::verify_listener_uid(conn->socket, state->peer_uid); !uid)
    co_return std::unexpected("handshake: " + LinkError::handshake_failed(uid.error().message()).message());
  auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);
  auto hello = co_await vesk_ipc::handshake::perform_handshake(conn->socket, IpcRole::Authenticator, remaining);
  if (!hello) co_return std::unexpected(handshake_failure(hello.error()));
  if (auto role = vesk_ipc::handshake::require_peer_role(*hello, IpcRole::Tqs); !role)
    co_return std::unexpected("handshake: " + role.error().message());
  co_return std::expected<void, std::string>{};
}

std::string lossy(const ReplyFrame& f) {
  const auto p = f.payload();
  return brelk::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

}  // namespace

std::string ChannelError::message() const {
  return kind == Kind::Unavailable ? std::string("ipc unavailable") : "ipc protocol error: " + text;
}

UnixTqsIpc::UnixTqsIpc(std::string socket_path, ChannelLimits limits, std::optional<std::uint32_t> peer_uid)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(socket_path);
  state_->limits = limits;
  state_->peer_uid = peer_uid.value_or(static_cast<std::uint32_t>(::geteuid()));
}

UnixTqsIpc::~UnixTqsIpc() {
  if (auto conn = state_->current()) end_link(std::weak_ptr<State>(), conn, LinkError::connection_closed());
}

void UnixTqsIpc::set_stop_flag(brelk::async::ShutdownFlag stopping) {
  std::lock_guard l(state_->slot_mu);
  state_->stopping = std::move(stopping);
}

bool UnixTqsIpc::connected() const { return state_->current() != nullptr; }

void UnixTqsIpc::discard_events() {
  std::vector<std::shared_ptr<Conn>> holding;
  {
    std::lock_guard l(state_->slot_mu);
    // Set under the slot's mutex, so no link ending from now on is kept.
    state_->discard.store(true);
    holding.assign(state_->ended_links.begin(), state_->ended_links.end());
    state_->ended_links.clear();
    if (state_->conn) holding.push_back(state_->conn);
  }
  for (const auto& conn : holding) drop_held(*conn, kNoReceiver);
}

std::uint64_t UnixTqsIpc::next_policy_seq() const { return state_->policy_seq.load(); }

namespace {

// The common send step: the lock for the write only, no reply read.
asio::awaitable<Result<void>> send_binary(std::shared_ptr<State> state, std::uint8_t type, brelk::SecretBytes body) {
  auto guard = co_await state->lock.lock();
  auto conn = state->current();
  if (!conn) co_return std::unexpected(fail(std::string(kNotEstablished)));
  auto written = co_await write_link(state, conn, type, body);
  if (!written) co_return std::unexpected(fail(fmt::format("write 0x{:02x}: {}", type, written.error().message())));
  if (type == vesk_ipc::messages::assembler::type::kSetDestinationPolicy) state->last_destination_body = std::move(body);
  co_return Result<void>{};
}

// Writes a mint policy with its sequence number; the caller holds the lock.
asio::awaitable<std::expected<void, LinkError>> write_policy(const std::shared_ptr<State>& state,
                                                             const std::shared_ptr<Conn>& conn, std::uint8_t type,
                                                             std::uint64_t seq, const std::vector<std::uint8_t>& json) {
  msg::SetMintPolicy record;
  record.policy_seq = seq;
  record.policy_json = json;
  auto body = record.encode();
  co_return co_await write_link(state, conn, type, body);
}

}  // namespace

Task<void> UnixTqsIpc::push_policy(std::uint8_t type, vesk_trust::MintPolicy policy) {
  // The number is drawn first: a push that then fails, a policy with no
  // JSON form included, has used it up. Numbers are not compared by the TQS,
  // so two pushes racing for the lock may reach it in either order.
  const std::uint64_t seq = state_->policy_seq.fetch_add(1);
  auto json = vesk_trust::write_mint_policy(policy);
  if (!json) co_return std::unexpected(fail("serialize MintPolicy: " + json.error().message));
  std::vector<std::uint8_t> bytes(json->begin(), json->end());
  auto state = state_;
  auto guard = co_await state->lock.lock();
  auto conn = state->current();
  if (!conn) co_return std::unexpected(fail(std::string(kNotEstablished)));
  auto written = co_await write_policy(state, conn, type, seq, bytes);
  if (!written) co_return std::unexpected(fail(fmt::format("write 0x{:02x}: {}", type, written.error().message())));
  state->last_policy_json = std::move(bytes);
  co_return Result<void>{};
}

Task<void> UnixTqsIpc::set_mint_policy(vesk_trust::MintPolicy policy) {
  return push_policy(msg::type::kSetMintPolicy, std::move(policy));
}

Task<void> UnixTqsIpc::update_mint_policy(vesk_trust::MintPolicy policy) {
  return push_policy(msg::type::kUpdateMintPolicy, std::move(policy));
}

Task<void> UnixTqsIpc::send_destination_policy(std::vector<RsAllowlistEntry> entries) {
  auto encoded = vesk_ipc::messages::assembler::SetDestinationPolicy{std::move(entries)}.encode();
  return send_binary(state_, encoded.type, std::move(encoded.body));
}

Task<void> UnixTqsIpc::suspend_session(const std::string& agent_instance_id) {
  msg::SuspendSession record{agent_instance_id, "suspended-by-authenticator"};
  auto body = record.encode();
  if (!body) co_return std::unexpected(fail("encode SuspendSession: " + body.error().message()));
  co_return co_await send_binary(state_, msg::type::kSuspendSession, std::move(*body));
}

Task<void> UnixTqsIpc::set_intent(msg::SetIntent intent) {
  return send_binary(state_, msg::type::kSetIntent, intent.encode());
}

Task<void> UnixTqsIpc::clear_intent(msg::ClearIntent intent) {
  return send_binary(state_, msg::type::kClearIntent, intent.encode());
}

Task<void> UnixTqsIpc::send_ciba_approval(msg::CibaApproval approval) {
  auto body = approval.encode();
  if (!body) co_return std::unexpected(fail("encode CibaApproval: " + body.error().message()));
  co_return co_await send_binary(state_, msg::type::kCibaApproval, std::move(*body));
}

Task<void> UnixTqsIpc::send_ciba_denied(msg::CibaDenied denied) {
  auto body = denied.encode();
  if (!body) co_return std::unexpected(fail("encode CibaDenied: " + body.error().message()));
  co_return co_await send_binary(state_, msg::type::kCibaDenied, std::move(*body));
}

Task<void> UnixTqsIpc::send_session_context(const msg::SetSessionContext& ctx) {
  auto body = ctx.encode();
  if (!body) co_return std::unexpected(fail("encode SetSessionContext: " + body.error().message()));
  auto state = state_;
  auto reply_guard = co_await state->reply_lock.lock();
  auto guard = co_await state->lock.lock();

  // A context no frame can carry is refused before a reply is awaited or a
  // connection opened: the precompute admits one authenticator connection
  // in its life, and must not spend it on a hand-over that cannot be sent.
  if (auto fits = vesk_ipc::framing::fits_frame(body->size()); !fits)
    co_return std::unexpected(fail((state->current() ? "write renewal SetSessionContext: " : "write SetSessionContext: ") +
                                   fits.error().message()));

  if (auto conn = state->current()) {
    if (auto slot = conn->expect(msg::type::kSetSessionContext)) {
      // A renewal on the held connection; failures keep the link unless
      // they ended it.
      auto written = co_await write_link(state, conn, msg::type::kSetSessionContext, *body);
      guard.unlock();
      if (!written)
        co_return std::unexpected(fail("write renewal SetSessionContext: " + written.error().message()));
      auto reply = co_await await_reply(state, conn, slot, "read renewal ack");
      if (!reply) co_return std::unexpected(fail(std::move(reply.error())));
      if (reply->type() == msg::type::kSetSessionContextAck) co_return Result<void>{};
      if (reply->type() == msg::type::kSessionError)
        co_return std::unexpected(fail("session error from TQS on renewal: " + lossy(*reply)));
      co_return std::unexpected(fail(fmt::format("unexpected renewal response type: 0x{:02x}", reply->type())));
    }
  }

  // First hand-over, or the first after the link ended.
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(ex, state->limits);
  std::weak_ptr<State> weak = state;
  auto drop = [&] { end_link(weak, conn, LinkError::connection_closed()); };
  auto opened = co_await asio::co_spawn(conn->strand, open_link(state, conn), asio::use_awaitable);
  if (!opened) {
    drop();
    co_return std::unexpected(fail(std::move(opened.error())));
  }
  start_reader(state, conn);
  auto slot = conn->expect(msg::type::kSetSessionContext);
  if (!slot) co_return std::unexpected(fail("read ack: " + conn->reason()));
  auto written = co_await write_link(state, conn, msg::type::kSetSessionContext, *body);
  if (!written) co_return std::unexpected(fail("write SetSessionContext: " + written.error().message()));
  auto reply = co_await await_reply(state, conn, slot, "read ack");
  if (!reply) {
    drop();
    co_return std::unexpected(fail(std::move(reply.error())));
  }
  if (reply->type() != msg::type::kSetSessionContextAck) {
    drop();
    if (reply->type() == msg::type::kSessionError)
      co_return std::unexpected(fail("session error from TQS: " + lossy(*reply)));
    co_return std::unexpected(fail(fmt::format("unexpected response type: 0x{:02x}", reply->type())));
  }
  {
    std::lock_guard l(state->slot_mu);
    state->conn = conn;
  }
  // A TQS that restarted knows nothing of the policies sent to its
  // predecessor: send the last ones again.
  if (state->last_destination_body) {
    constexpr auto t = vesk_ipc::messages::assembler::type::kSetDestinationPolicy;
    auto w = co_await write_link(state, conn, t, *state->last_destination_body);
    if (!w) co_return std::unexpected(fail(fmt::format("write 0x{:02x}: {}", t, w.error().message())));
  }
  if (state->last_policy_json) {
    auto w = co_await write_policy(state, conn, msg::type::kSetMintPolicy, state->policy_seq.fetch_add(1),
                                   *state->last_policy_json);
    if (!w)
      co_return std::unexpected(fail(fmt::format("write 0x{:02x}: {}", msg::type::kSetMintPolicy, w.error().message())));
  }
  co_return Result<void>{};
}

Task<MintOutcome> UnixTqsIpc::mint_token_for_audience(msg::MintTokenForAudience request) {
  auto state = state_;
  auto reply_guard = co_await state->reply_lock.lock();
  auto guard = co_await state->lock.lock();
  auto conn = state->current();
  if (!conn) co_return std::unexpected(fail(std::string(kNotEstablished)));
  auto body = request.encode();
  if (!body) co_return std::unexpected(fail("encode MintTokenForAudience: " + body.error().message()));
  // Refused before a reply slot is queued: a slot with no request written
  // would take the next request's reply.
  if (auto fits = vesk_ipc::framing::fits_frame(body->size()); !fits)
    co_return std::unexpected(fail("write MintTokenForAudience: " + fits.error().message()));
  auto slot = conn->expect(msg::type::kMintTokenForAudience);
  if (!slot) co_return std::unexpected(fail(std::string(kNotEstablished)));
  auto written = co_await write_link(state, conn, msg::type::kMintTokenForAudience, *body);
  guard.unlock();
  if (!written) co_return std::unexpected(fail("write MintTokenForAudience: " + written.error().message()));
  auto reply = co_await await_reply(state, conn, slot, "read MintToken response");
  if (!reply) co_return std::unexpected(fail(std::move(reply.error())));
  if (reply->type() == msg::type::kMintTokenForAudienceOk) {
    auto ok = msg::MintTokenForAudienceOk::decode(reply->payload());
    if (!ok) co_return std::unexpected(fail("decode MintTokenForAudienceOk: " + ok.error().message()));
    co_return MintOutcome(MintedTokenForAudience{std::move(ok->token_bytes), ok->session_id, ok->expires_at});
  }
  if (reply->type() == msg::type::kMintTokenForAudienceErr) {
    auto err = msg::MintTokenForAudienceErr::decode(reply->payload());
    if (!err) co_return std::unexpected(fail("decode MintTokenForAudienceErr: " + err.error().message()));
    co_return MintOutcome(MintTokenError{err->code, std::move(err->message)});
  }
  co_return std::unexpected(fail(fmt::format("unexpected response 0x{:02x} for MintTokenForAudience", reply->type())));
}

Task<CibaRequestReceived> UnixTqsIpc::recv_ciba_request() {
  // An ended link's events come first, then its end, then the next link's:
  // the order they were read in.
  auto state = state_;
  auto conn = state->receive_source();
  if (!conn) co_return std::unexpected(fail(std::string(kNotEstablished)));
  auto item = co_await conn->events.receive();
  if (!item) {
    state->retire(conn);
    co_return std::unexpected(fail("read CibaRequest: " + conn->reason()));
  }
  conn->taken();
  if (!item->refusal.empty()) co_return std::unexpected(fail("read CibaRequest: " + item->refusal));
  if (!item->event.is_ciba_request)
    co_return std::unexpected(fail("non-CibaRequest TqsToAuthMessage on CIBA receive path"));
  CibaRequestReceived out = std::move(item->event.request);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  out.requested_at_unix = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  co_return out;
}

std::expected<std::string, brelk::Error> AgentRecord::to_json() const {
  // Same members, same order as the AlreadyEnrolled answer: one writer.
  return vesk_ipc::messages::v070::AlreadyEnrolled{agent_instance_id, client_id,     ik_fingerprint,
                                                   trust_level,       scope_ceiling, session_id}
      .record_json();
}

}  // namespace vesk_auth::channel
