// The conversation between one admitted manager connection and the agent
// process. Three activities per connection: a reader of the manager's
// frames, an actor that alone owns the agent's channel and talks to the
// agent one turn at a time, and the relay loop that applies the
// conversation rules and alone writes to the manager. They are joined by
// bounded channels (manager frames 8, prompts 1, agent events 8), so a
// manager that stops reading stalls the relay's writes, then the actor,
// then the agent's own writes on its descriptor 3, and nothing piles up in
// the supervisor.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async_channel.hpp"
#include "ipc/error.hpp"
#include "supervisor/chat.hpp"
#include "supervisor/chat_unix.hpp"

namespace vesk_supervisor::chat_relay {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using chat::ChatDelta;
using chat::ChatError;
using chat::ChatFinal;
using chat::ChatPrompt;
using chat_unix::AgentChannel;
using vesk_ipc::IpcError;

// The relay ends only when the manager side has ended.
enum class RelayError { ManagerClosed };
// "manager control connection closed".
std::string_view relay_error_text(RelayError e);

// The agent side failed; the text is the notice for the manager.
struct AgentFailed {
  std::string text;
};
// What the actor tells the relay loop.
using AgentEvent = std::variant<ChatDelta, ChatFinal, ChatError, AgentFailed>;

using PromptChannel = brelk::async::Channel<ChatPrompt>;
using EventChannel = brelk::async::Channel<AgentEvent>;

class ChatRelay {
 public:
  // Relays between the admitted manager connection and the agent's channel
  // until the manager side ends (end of stream, a read error, a frame of
  // length 0 or over 65536); then stops the reader and the actor (which
  // closes the supervisor's end of the agent's descriptor 3) and gives
  // ManagerClosed. The manager socket is served on its own strand (the
  // server skeleton's connection strand; a socket on a plain executor is
  // moved onto a fresh one).
  static asio::awaitable<RelayError> run(Socket manager, std::unique_ptr<AgentChannel> channel);
};

// The agent actor: waits for a prompt, delivers it, then forwards the
// agent's frames until the turn's Final or Error, and again. A delivery or
// read failure is sent as AgentFailed ("failed to deliver prompt to agent:
// …", "agent channel closed mid-turn: …") and ends it. However it ends, it
// closes both channels (the relay sees the events end, a later prompt finds
// the prompt channel closed) and drops the agent channel.
asio::awaitable<void> run_agent_actor(std::unique_ptr<AgentChannel> channel, std::shared_ptr<PromptChannel> prompts,
                                      std::shared_ptr<EventChannel> events);

// One chat record as compact JSON in one typed frame of `type`, sent without
// SIGPIPE; a write to a peer that has gone is Io. A record too long for one
// frame is MessageTooLarge (the would-be frame length, 65536), and nothing
// is written.
asio::awaitable<std::expected<void, IpcError>> write_json_text(Socket& socket, std::uint8_t type, std::string text);

template <class Record>
asio::awaitable<std::expected<void, IpcError>> write_json(Socket& socket, std::uint8_t type, Record record) {
  vesk_json::Writer w;
  chat::write_json(w, record);
  std::string text = std::move(w).take();
  co_return co_await write_json_text(socket, type, std::move(text));
}

// The supervisor's notice: ChatError {"message": text} as a 0x65 frame. A
// notice is never dropped for its size: its text is cut to fit the frame
// (notice_that_fits).
asio::awaitable<std::expected<void, IpcError>> write_relay_error(Socket& socket, std::string text);

// The text whole when its notice fits one frame; otherwise cut so that the
// notice, written, fills at most the frame, and marked " [truncated]".
std::string notice_that_fits(std::string text);

}  // namespace vesk_supervisor::chat_relay
