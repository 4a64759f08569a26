// The agent's chat socket ("agent-chat.sock" in the agent's directory),
// through which a manager client outside this program talks with the agent
// process. Only one uid may connect (the control-plane uid, or the
// supervisor's own real uid); there is no hello. The first admitted
// connection takes the agent's channel out of the slot and keeps it for
// good: every later connection gets one notice ("agent chat channel is not
// available") and is closed, until a respawned agent's fresh channel is put
// into the slot.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async_task_group.hpp"
#include "common/error.hpp"
#include "supervisor/chat_unix.hpp"

namespace vesk_supervisor::chat_socket {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using chat_unix::AgentChannel;

// Connections served at once per socket; one more is closed at once.
inline constexpr std::size_t kConnectionPermits = 16;

// One agent group's chat channel, shared by the group (which puts the
// launched or respawned agent's channel in) and the chat socket (whose
// admitted connection takes it out). The lock is held only for the swap.
class ChatChannelSlot {
 public:
  // Puts a fresh channel in, dropping (closing) whatever was there.
  void put(std::unique_ptr<AgentChannel> channel);
  // Takes the channel out, leaving the slot empty; nothing when empty.
  std::unique_ptr<AgentChannel> take();

 private:
  std::mutex mutex_;
  std::unique_ptr<AgentChannel> channel_;
};

// The socket's accept task and every connection task it started. abort()
// (and the destructor) cancel them all; the socket file is the caller's to
// remove.
class AcceptTask {
 public:
  explicit AcceptTask(const asio::any_io_executor& ex);
  ~AcceptTask();
  AcceptTask(const AcceptTask&) = delete;
  AcceptTask& operator=(const AcceptTask&) = delete;

  void abort();
  // Completes once the accept loop and every connection task have ended.
  asio::awaitable<void> wait();

  brelk::async::TaskGroup& loop() { return loop_; }
  const std::shared_ptr<brelk::async::TaskGroup>& connections() const { return connections_; }

 private:
  brelk::async::TaskGroup loop_;
  std::shared_ptr<brelk::async::TaskGroup> connections_;
};

struct StartedChatSocket {
  std::unique_ptr<AcceptTask> task;
  std::shared_ptr<ChatChannelSlot> slot;  // empty until the agent launch fills it
};

// Binds the socket at `path` for `expected_peer_uid` (owner that uid, mode
// 0600) and starts its accept loop on `ex`. A path where something still
// answers is refused ("chat socket {path} is live (something answered);
// refusing to displace it") and left alone; a stale file is removed first.
std::expected<StartedChatSocket, brelk::Error> start(const asio::any_io_executor& ex, const std::filesystem::path& path,
                                                     std::string agent_id, std::uint32_t expected_peer_uid);

// The accept loop over a bound listener: the peer gate (uid before a byte is
// read; a refused peer gets nothing and one audit warning), at most 16
// connections at once, each served by handle_connection. Runs until
// cancelled; connection tasks go into `connections`.
asio::awaitable<void> accept_loop(Acceptor acceptor, std::string agent_id, std::uint32_t expected_peer_uid,
                                  std::shared_ptr<ChatChannelSlot> slot,
                                  std::shared_ptr<brelk::async::TaskGroup> connections);

// One admitted connection: takes the channel out of the slot and relays
// until the manager side ends; with the slot empty, writes the one notice
// (5 s limit, outcome ignored) and closes.
asio::awaitable<void> handle_connection(Socket stream, std::string agent_id, std::shared_ptr<ChatChannelSlot> slot);

}  // namespace vesk_supervisor::chat_socket
