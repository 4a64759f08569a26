#include "std_streams.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/file_write.hpp"
#include "common/os_error.hpp"

namespace vesk_mcp_attach_proxy::std_streams {

namespace asio = boost::asio;

namespace {

enum class FileKind { Socket, Regular, Other };

[[noreturn]] void throw_errno(int e) { throw boost::system::system_error(e, boost::system::system_category()); }

}  // namespace

struct InheritedFile::State {
  int fd = -1;  // the duplicate: close-on-exec, flags never changed
  FileKind kind = FileKind::Other;
  // A private epoll instance watching `fd`, readable while `fd` is ready;
  // absent for a regular file, which is always ready.
  std::optional<asio::posix::stream_descriptor> watch;
};

InheritedFile::InheritedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

InheritedFile::~InheritedFile() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

std::expected<std::shared_ptr<InheritedFile>, brelk::Error> InheritedFile::adopt(const asio::any_io_executor& ex,
                                                                                 int fd, Direction direction) {
  const char* name = direction == Direction::In ? "standard input" : "standard output";
  auto fail = [&](std::string_view step, int e) {
    return std::unexpected(brelk::Error(fmt::format("cannot take over {}: {}: {}", name, step, brelk::os_error_text(e))));
  };
  auto state = std::make_unique<State>();
  state->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (state->fd < 0) return fail("duplicating it", errno);
  std::shared_ptr<InheritedFile> file(new InheritedFile(std::move(state)));
  State& st = *file->state_;
  struct stat info {};
  if (::fstat(st.fd, &info) != 0) return fail("reading its type", errno);
  st.kind = S_ISSOCK(info.st_mode) ? FileKind::Socket
            : S_ISREG(info.st_mode) || S_ISBLK(info.st_mode) ? FileKind::Regular
                                                              : FileKind::Other;
  if (st.kind == FileKind::Regular) return file;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail("creating its readiness watch", errno);
  epoll_event ev{};
  ev.events = direction == Direction::In ? EPOLLIN : EPOLLOUT;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, st.fd, &ev) != 0) {
    const int e = errno;
    ::close(ep);
    // A file epoll cannot watch never blocks (e.g. /dev/null).
    if (e != EPERM) return fail("watching it", e);
    st.kind = FileKind::Regular;
    return file;
  }
  st.watch.emplace(ex, ep);
  return file;
}

// Completes once the file is ready (at once when it already is: Asio re-arms
// the watch when the wait starts).
asio::awaitable<void> InheritedFile::ready() {
  co_await state_->watch->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

asio::awaitable<std::size_t> InheritedFile::read_some(asio::mutable_buffer buffer) {
  State& st = *state_;
  for (;;) {
    ssize_t n = 0;
    if (st.kind == FileKind::Socket) {
      n = ::recv(st.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } else {
      // A pipe or terminal that is ready answers a read at once.
      if (st.kind == FileKind::Other) co_await ready();
      n = ::read(st.fd, buffer.data(), buffer.size());
    }
    if (n >= 0) co_return static_cast<std::size_t>(n);
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      co_await ready();
      continue;
    }
    if (e == ECONNRESET) co_return 0;
    throw_errno(e);
  }
}

asio::awaitable<void> InheritedFile::write_all(std::string_view text) {
  State& st = *state_;
  if (st.kind == FileKind::Regular) {
    // A regular file never makes a writer wait: the one file write loop.
    if (auto written = brelk::write_all(st.fd, text); !written)
      throw boost::system::system_error(boost::system::error_code(written.error()));
    co_return;
  }
  while (!text.empty()) {
    ssize_t n = 0;
    if (st.kind == FileKind::Socket) {
      n = ::send(st.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // A ready pipe takes PIPE_BUF bytes without blocking.
      co_await ready();
      n = ::write(st.fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    }
    // Taking a write of nothing for progress would repeat it for ever.
    if (n == 0) throw boost::system::system_error(boost::system::error_code(brelk::write_zero_error()));
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      co_await ready();
      continue;
    }
    throw_errno(e);
  }
}

std::expected<vesk_mcp::server::Stream, brelk::Error> standard_streams(const asio::any_io_executor& ex) {
  auto in = InheritedFile::adopt(ex, STDIN_FILENO, InheritedFile::Direction::In);
  if (!in) return std::unexpected(std::move(in.error()));
  auto out = InheritedFile::adopt(ex, STDOUT_FILENO, InheritedFile::Direction::Out);
  if (!out) return std::unexpected(std::move(out.error()));
  vesk_mcp::server::Stream s;
  s.read_some = [file = std::move(*in)](asio::mutable_buffer b) { return file->read_some(b); };
  s.write_all = [file = std::move(*out)](std::string_view t) { return file->write_all(t); };
  return s;
}

}  // namespace vesk_mcp_attach_proxy::std_streams
