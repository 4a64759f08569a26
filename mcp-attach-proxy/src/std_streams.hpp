// Standard input and output as the byte stream of the developer-mode MCP
// session, read and written without changing the open files the proxy
// inherited. Descriptors 0 and 1 share their open file (and with it the
// O_NONBLOCK flag) with the parent that spawned the proxy, often a terminal
// or a pipe the parent keeps using; putting them into non-blocking mode, as
// an Asio descriptor does, would change that file under the parent. So the
// proxy works on close-on-exec duplicates of its own, never sets a flag on
// them, and waits for readiness through a private epoll instance (which Asio
// may make non-blocking: it is the proxy's own file).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/error.hpp"
#include "mcp/server.hpp"

namespace vesk_mcp_attach_proxy::std_streams {

// One inherited descriptor, taken over through a duplicate.
class InheritedFile {
 public:
  enum class Direction { In, Out };
  // Duplicates `fd` (close-on-exec) and watches the duplicate; fails when
  // the descriptor is not open or cannot be watched.
  static std::expected<std::shared_ptr<InheritedFile>, brelk::Error> adopt(const boost::asio::any_io_executor& ex,
                                                                           int fd, Direction direction);
  ~InheritedFile();
  InheritedFile(const InheritedFile&) = delete;
  InheritedFile& operator=(const InheritedFile&) = delete;

  // As the MCP stream wants them: 0 at the end of input; failures throw
  // boost::system::system_error.
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<void> write_all(std::string_view text);

  struct State;

 private:
  explicit InheritedFile(std::unique_ptr<State> state);
  boost::asio::awaitable<void> ready();
  std::unique_ptr<State> state_;
};

// The MCP stream over standard input and output.
std::expected<vesk_mcp::server::Stream, brelk::Error> standard_streams(const boost::asio::any_io_executor& ex);

}  // namespace vesk_mcp_attach_proxy::std_streams
