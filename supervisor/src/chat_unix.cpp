/*
 * Provides the link between the supervisor and one agent: a socket pair with one end wrapped as an
 * AgentChannel and the other returned as an owned descriptor. The channel writes prompts and reads
 * answers as frames, leaving the JSON to the chat functions and returning failures as values.
 */
#include "supervisor/chat_unix.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"

namespace vesk_supervisor::chat_unix {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken over; the self-assignment test
    // keeps an object from closing its own.
    reset();
    fd_ = o.release();
  }
  return *this;
}

int OwnedFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

asio::awaitable<std::expected<void, IpcError>> AgentChannel::send_prompt(ChatPrompt prompt) {
  vesk_json::Writer w;
  w.reserve(128);
  chat::write_json(w, prompt);
  std::string text = std::move(w).take();
  // write_frame sends with MSG_NOSIGNAL and refuses a payload too large for
  // one frame before writing anything.
  auto done = co_await vesk_ipc::framing::write_frame(
      socket_, chat::kPromptType,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Both copies, the JSON and the prompt itself, are wiped once the write has ended, whether or
  // not it worked.
  vesk_json::wipe_text(text);
  vesk_json::wipe_text(prompt.text);
  co_return done;
}

asio::awaitable<std::expected<AgentToManagerMessage, IpcError>> AgentChannel::recv() {
  auto frame = co_await vesk_ipc::framing::read_frame(socket_);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return chat::parse_agent_to_manager(frame->type, frame->payload.span());
}

std::expected<AgentChatPair, brelk::Error> create_agent_chat_pair(const asio::any_io_executor& executor) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(brelk::Error("creating the agent chat socket pair: " + brelk::os_error_text(errno)));
  OwnedFd agent_end(fds[1]);
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fds[0], ec);
  // A failed assign leaves the descriptor with the caller, so it is closed by hand. The message
  // uses ec, which that close can't overwrite as it could errno.
  if (ec) {
    ::close(fds[0]);
    return std::unexpected(brelk::Error("adopting the supervisor's end of the agent chat pair: " + brelk::os_error_text(ec)));
  }
  return AgentChatPair{std::make_unique<AgentChannel>(std::move(socket)), std::move(agent_end)};
}

}  // namespace vesk_supervisor::chat_unix
