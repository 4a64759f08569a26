#include "supervisor/chat_relay.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_select.hpp"
#include "common/async_strand.hpp"
#include "common/async_task_group.hpp"
#include "common/cut_text.hpp"
#include "common/log.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"

namespace vesk_supervisor::chat_relay {
namespace {

constexpr std::string_view kLogTarget = "vesk_supervisor::chat_relay";

using Frame = vesk_ipc::framing::Frame;
using FrameChannel = brelk::async::Channel<Frame>;
using Strand = asio::any_io_executor;  // a strand (brelk::async::strand_for)

constexpr std::string_view kTurnOpen = "a turn is already open; wait for Final or Error before sending another Prompt";
constexpr std::string_view kNotAvailable = "agent channel is not available";
constexpr std::string_view kUnrecognized = "unrecognized message on chat channel";
constexpr std::string_view kEndedUnexpectedly = "agent channel task ended unexpectedly";
constexpr std::string_view kDeliverFailed = "failed to deliver prompt to agent: ";
constexpr std::string_view kRelayFailed = "failed to relay agent answer: ";

// Closes the channels when the task holding it ends, however it ends
// (cancellation included), so the other side always sees the end.
template <class... Channels>
struct CloseOnExit {
  std::tuple<std::shared_ptr<Channels>...> channels;
  ~CloseOnExit() {
    std::apply([](auto&... c) { (c->close(), ...); }, channels);
  }
};

// The manager reader: frames go to the relay loop, waiting for room; any
// read failure ends the manager side.
asio::awaitable<void> read_manager(std::shared_ptr<Socket> manager, std::shared_ptr<FrameChannel> frames) {
  CloseOnExit<FrameChannel> close_frames{{frames}};
  for (;;) {
    auto frame = co_await vesk_ipc::framing::read_frame(*manager);
    if (!frame) co_return;
    if (!co_await frames->send(std::move(*frame))) co_return;
  }
}

// The relay loop's view of the conversation; it alone writes to the manager.
class Conversation {
 public:
  Conversation(std::shared_ptr<Socket> manager, std::shared_ptr<PromptChannel> prompts)
      : manager_(std::move(manager)), prompts_(std::move(prompts)) {}

  asio::awaitable<void> on_manager_frame(Frame frame) {
    auto prompt = chat::parse_manager_to_agent(frame.type, frame.payload.span());
    if (!prompt) co_return co_await notice(kUnrecognized);
    if (turn_open_) co_return co_await notice(kTurnOpen);
    if (!available_) co_return co_await notice(kNotAvailable);
    // The agent reads the prompt written again, compactly, which can be
    // longer than the frame it came in: one that would not fit is answered
    // here, and the agent's channel, which has seen nothing of it, goes on.
    if (auto fits = chat::fits_frame(*prompt); !fits) {
      vesk_json::wipe_text(prompt->text);
      std::string text = std::string(kDeliverFailed) + fits.error().message();
      co_return co_await notice(text);
    }
    if (!co_await prompts_->send(std::move(*prompt))) {
      available_ = false;
      co_return co_await notice(kNotAvailable);
    }
    turn_open_ = true;
  }

  asio::awaitable<void> on_agent_event(AgentEvent event) {
    if (auto* d = std::get_if<ChatDelta>(&event)) {
      if (!turn_open_) co_return brelk::log::warn(kLogTarget, "dropped a Delta arriving with no open turn");
      // After a part of the answer could not be carried, the rest of it is
      // not sent either: the manager would take what it got for the whole.
      if (cut_) co_return;
      co_await relay(chat::kDeltaType, std::move(*d));
    } else if (auto* f = std::get_if<ChatFinal>(&event)) {
      if (!turn_open_) co_return brelk::log::warn(kLogTarget, "dropped a Final arriving with no open turn");
      co_await end_turn(chat::kFinalType, std::move(*f));
    } else if (auto* e = std::get_if<ChatError>(&event)) {
      if (!turn_open_) co_return brelk::log::warn(kLogTarget, "dropped an Error arriving with no open turn");
      co_await end_turn(chat::kErrorType, std::move(*e));
    } else {
      available_ = false;
      if (!turn_open_) co_return;
      close_turn();
      co_await notice(std::move(std::get<AgentFailed>(event).text));
    }
  }

  // The actor is gone without a word.
  asio::awaitable<void> on_agent_end() {
    available_ = false;
    if (!turn_open_) co_return;
    close_turn();
    co_await notice(kEndedUnexpectedly);
  }

 private:
  void close_turn() {
    turn_open_ = false;
    cut_.reset();
  }

  // The Final or Error that ends the turn, or, when a part of the answer
  // could not be carried, the notice saying so in its place.
  template <class Record>
  asio::awaitable<void> end_turn(std::uint8_t type, Record record) {
    std::optional<std::string> cut = std::move(cut_);
    close_turn();
    if (cut) {
      wipe(record);
      co_return co_await notice(*cut);
    }
    co_await relay(type, std::move(record));
  }

  // An agent record to the manager, written again compactly, which can be
  // longer than the frame it came in (the one-element array form gains the
  // member's name). One that would not fit is never written: a Final or an
  // Error is answered at once with a notice in its place (the turn ends as
  // it would have); a Delta cuts the answer, whose end then brings the
  // notice. The agent's channel goes on either way.
  template <class Record>
  asio::awaitable<void> relay(std::uint8_t type, Record record) {
    auto sent = co_await write_json(*manager_, type, std::move(record));
    if (sent || sent.error().kind() != IpcError::Kind::MessageTooLarge) co_return;
    brelk::log::warn(kLogTarget, "an agent message too large for the manager's chat frame was not relayed",
                     {brelk::log::field("msg_type", unsigned{type}), brelk::log::field("frame_len", sent.error().size())});
    std::string text = std::string(kRelayFailed) + sent.error().message();
    if (type == chat::kDeltaType) {
      cut_ = std::move(text);
      co_return;
    }
    co_await notice(text);
  }

  static void wipe(ChatFinal& r) { vesk_json::wipe_text(r.text); }
  static void wipe(ChatError& r) { vesk_json::wipe_text(r.message); }

  // Writes have no time limit (a manager that stops reading holds the loop
  // here, and the bounded channels behind it stall the agent); a failed
  // write is ignored and the loop goes on until the reader sees the end.
  // (Arguments of awaited coroutines are named, never temporaries: GCC 12
  // destroys such a temporary twice.)
  asio::awaitable<void> notice(std::string_view text) {
    std::string owned(text);
    (void)co_await write_relay_error(*manager_, std::move(owned));
  }

  std::shared_ptr<Socket> manager_;
  std::shared_ptr<PromptChannel> prompts_;
  bool turn_open_ = false;
  bool available_ = true;
  // The notice for a turn a part of whose answer could not be carried.
  std::optional<std::string> cut_;
};

asio::awaitable<RelayError> relay_loop(std::shared_ptr<Socket> manager, std::unique_ptr<AgentChannel> channel,
                                       Strand home) {
  auto ex = co_await asio::this_coro::executor;
  auto frames = std::make_shared<FrameChannel>(ex, 8);
  auto prompts = std::make_shared<PromptChannel>(ex, 1);
  auto events = std::make_shared<EventChannel>(ex, 8);
  brelk::async::TaskGroup tasks(ex);
  // The reader shares the manager socket's strand with this loop (one read
  // and one write outstanding on one socket).
  tasks.spawn_on(home, read_manager(manager, frames));
  tasks.spawn(run_agent_actor(std::move(channel), prompts, events));

  Conversation conversation(manager, prompts);
  bool events_open = true;
  for (;;) {
    std::optional<std::optional<Frame>> frame;
    std::optional<std::optional<AgentEvent>> event;
    if (events_open) {
      // Neither side is favoured: the select starts its branches from a
      // random one. A value that arrived on the other branch in the same
      // instant is kept, and handled below.
      auto r = co_await brelk::async::select(frames->receive_or_cancelled(), events->receive_or_cancelled());
      frame = std::move(r.get<0>());
      event = std::move(r.get<1>());
    } else {
      frame = co_await frames->receive();
    }
    if (event) {
      if (*event) {
        co_await conversation.on_agent_event(std::move(**event));
      } else {
        events_open = false;
        co_await conversation.on_agent_end();
      }
    }
    if (frame) {
      if (!*frame) break;
      co_await conversation.on_manager_frame(std::move(**frame));
    }
  }

  events->close();
  prompts->close();
  frames->close();
  // Cancels the actor wherever it is; its end drops the agent channel and so
  // closes the supervisor's end of the agent's descriptor 3.
  tasks.cancel_all();
  co_await tasks.wait();
  co_return RelayError::ManagerClosed;
}

}  // namespace

std::string_view relay_error_text(RelayError) { return "manager control connection closed"; }

asio::awaitable<std::expected<void, IpcError>> write_json_text(Socket& socket, std::uint8_t type, std::string text) {
  if (auto fits = vesk_ipc::framing::fits_frame(text.size()); !fits) {
    vesk_json::wipe_text(text);
    co_return std::unexpected(std::move(fits.error()));
  }
  auto done = co_await vesk_ipc::framing::write_frame(
      socket, type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  vesk_json::wipe_text(text);
  co_return done;
}

asio::awaitable<std::expected<void, IpcError>> write_relay_error(Socket& socket, std::string text) {
  ChatError record{notice_that_fits(std::move(text))};
  co_return co_await write_json(socket, chat::kErrorType, std::move(record));
}

std::string notice_that_fits(std::string text) {
  // {"message":""}: what the record adds to the text written.
  static const std::size_t kRecordBytes = [] {
    vesk_json::Writer w;
    chat::write_json(w, ChatError{});
    return std::move(w).take().size();
  }();
  const std::size_t room = vesk_ipc::framing::kMaxPayloadLen - kRecordBytes;
  std::string cut = brelk::cut_to_fit(text, room, vesk_json::escaped_size);
  // The text may quote what the agent wrote.
  vesk_json::wipe_text(text);
  return cut;
}

asio::awaitable<void> run_agent_actor(std::unique_ptr<AgentChannel> channel, std::shared_ptr<PromptChannel> prompts,
                                      std::shared_ptr<EventChannel> events) {
  CloseOnExit<PromptChannel, EventChannel> close_both{{prompts, events}};
  for (;;) {
    auto prompt = co_await prompts->receive();
    if (!prompt) co_return;
    auto sent = co_await channel->send_prompt(std::move(*prompt));
    if (!sent) {
      AgentEvent failed = AgentFailed{std::string(kDeliverFailed) + sent.error().message()};
      (void)co_await events->send(std::move(failed));
      co_return;
    }
    for (bool turn = true; turn;) {
      auto message = co_await channel->recv();
      if (!message) {
        AgentEvent failed = AgentFailed{"agent channel closed mid-turn: " + message.error().message()};
        (void)co_await events->send(std::move(failed));
        co_return;
      }
      const bool delta = std::holds_alternative<ChatDelta>(*message);
      AgentEvent event = std::visit([](auto&& m) { return AgentEvent(std::move(m)); }, std::move(*message));
      // A closed event channel during a delta ends the actor; after a
      // final answer or error it is noticed at the next prompt, which then
      // finds the prompt channel closed too.
      const bool sent = co_await events->send(std::move(event));
      if (!sent && delta) co_return;
      turn = delta;
    }
  }
}

asio::awaitable<RelayError> ChatRelay::run(Socket manager, std::unique_ptr<AgentChannel> channel) {
  const Strand home = brelk::async::strand_for(manager.get_executor());
  if (!brelk::async::is_strand(manager.get_executor())) {
    // Moved onto the strand the reader and the loop share.
    boost::system::error_code ec;
    const int fd = manager.release(ec);
    Socket moved(home);
    if (!ec) moved.assign(asio::local::stream_protocol(), fd, ec);
    manager = std::move(moved);
  }
  auto shared = std::make_shared<Socket>(std::move(manager));
  // Already on the socket's strand (the server skeleton's connection task):
  // run the loop in place, so a cancellation reaches it directly (see the
  // select in relay_loop). Otherwise move over to that strand.
  if (co_await asio::this_coro::executor == home)
    co_return co_await relay_loop(std::move(shared), std::move(channel), home);
  co_return co_await asio::co_spawn(home, relay_loop(std::move(shared), std::move(channel), home), asio::use_awaitable);
}

}  // namespace vesk_supervisor::chat_relay
