// The agent's end of the chat: a socket pair made when the agent process is
// launched. The launcher keeps the supervisor's end as the AgentChannel (put
// into the group's chat-channel slot) and hands the other end to the agent
// as its descriptor 3:
//
//   auto pair = chat_unix::create_agent_chat_pair(executor);
//   // in the child, between fork and exec: dup2(pair->agent_end.fd(), 3)
//   //   (dup2 clears close-on-exec on descriptor 3 only)
//   // in the parent, after the spawn: pair->agent_end.reset();
//   slot->put(std::move(pair->channel));
//
// Chat frames travel on it with no hello: the supervisor writes only
// prompts (0x62); the agent answers each with any number of deltas (0x63)
// then one final answer (0x64) or error (0x65). Dropping the channel closes
// the supervisor's end, which the agent sees as end of stream.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"
#include "supervisor/chat.hpp"

namespace vesk_supervisor::chat_unix {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using chat::AgentToManagerMessage;
using chat::ChatPrompt;
using vesk_ipc::IpcError;

// The supervisor's end of one agent's chat channel. One task at a time uses
// it (the chat relay's agent actor owns it).
class AgentChannel {
 public:
  explicit AgentChannel(Socket socket) : socket_(std::move(socket)) {}

  // Writes the prompt as one 0x62 frame, whole (no time limit: the agent's
  // reading paces it). A peer that has gone is an Io error, never a signal;
  // a prompt too large for a frame is MessageTooLarge. The frame's bytes are
  // wiped afterwards.
  asio::awaitable<std::expected<void, IpcError>> send_prompt(ChatPrompt prompt);
  // Reads one agent frame: ConnectionClosed at end of stream,
  // MessageTooShort / MessageTooLarge for a bad length, otherwise what
  // chat::parse_agent_to_manager makes of it.
  asio::awaitable<std::expected<AgentToManagerMessage, IpcError>> recv();

  Socket& socket() noexcept { return socket_; }

 private:
  Socket socket_;
};

// An owned descriptor, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int fd() const noexcept { return fd_; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct AgentChatPair {
  // The supervisor's end, on `executor`.
  std::unique_ptr<AgentChannel> channel;
  // The agent's end, close-on-exec, to become the agent's descriptor 3.
  OwnedFd agent_end;
};

// A connected Unix stream pair, both ends close-on-exec.
std::expected<AgentChatPair, brelk::Error> create_agent_chat_pair(const asio::any_io_executor& executor);

}  // namespace vesk_supervisor::chat_unix
