/*
 * Makes single non-blocking socket calls for frames and builds the headers that go before them.
 * The caller keeps the count of bytes done and passes it in again after each step, so a short send
 * or read resumes at the right byte. Each result is progress, would block or failed; waiting is
 * left to the caller.
 */
#include "frame_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <system_error>

#include "ipc/framing.hpp"

namespace vesk_ipc::detail {
namespace {

// The iovecs for what is left of a ‖ b after `done` bytes.
template <class Byte>
int remaining(std::span<Byte> a, std::span<Byte> b, std::size_t done, std::array<iovec, 2>& iov) noexcept {
  // With a 5-byte header, a 10-byte body and 7 bytes done, the header is skipped, done drops to 2,
  // and one iovec covers the body's last 8 bytes. An empty part adds no iovec.
  int n = 0;
  auto add = [&](std::span<Byte> part) {
    if (done >= part.size()) {
      done -= part.size();
      return;
    }
    iov[static_cast<std::size_t>(n)].iov_base = const_cast<std::uint8_t*>(part.data() + done);
    iov[static_cast<std::size_t>(n)].iov_len = part.size() - done;
    done = 0;
    ++n;
  };
  add(a);
  add(b);
  return n;
}

Step failed(IpcError e) noexcept {
  Step s;
  s.kind = Step::Kind::Failed;
  s.error = std::move(e);
  return s;
}

Step from_errno(int err) noexcept {
  if (err == EAGAIN || err == EWOULDBLOCK) return Step{Step::Kind::WouldBlock};
  return failed(IpcError::io(std::error_code(err, std::system_category())));
}

}  // namespace

std::string duration_text(std::chrono::steady_clock::duration d) {
  // The cast drops fractions of a millisecond before the choice of unit: 5000 ms gives "5 s", 1500
  // ms gives "1500 ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::expected<void, IpcError> check_payload(std::size_t payload_len) { return framing::fits_frame(payload_len); }

std::expected<void, IpcError> check_json_text(std::string_view text) {
  // fits_json_frame checks only the upper bound, so empty text has to be refused here.
  if (text.empty()) {
    return std::unexpected(
        IpcError::invalid_payload("empty JSON text; a JSON frame must carry one JSON document"));
  }
  return framing::fits_json_frame(text.size());
}

FrameHeader typed_header(std::uint8_t type, std::size_t payload_len) noexcept {
  // The length counts the type byte too: a 300-byte payload gives 301, sent high byte first as 00
  // 00 01 2d.
  const std::size_t n = payload_len + 1;
  FrameHeader h;
  h.bytes = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), type};
  h.len = 5;
  return h;
}

FrameHeader length_header(std::size_t len) noexcept {
  FrameHeader h;
  h.bytes = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
             static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0};
  // The fifth byte of the array is only filler; a length of 4 keeps it out of span() and off the
  // wire.
  h.len = 4;
  return h;
}

Step send_gathered(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                   std::size_t done) noexcept {
  std::array<iovec, 2> iov{};
  msghdr mh{};
  mh.msg_iov = iov.data();
  mh.msg_iovlen = static_cast<std::size_t>(remaining(head, body, done, iov));
  // Nothing left to send counts as progress of 0 bytes, so callers must stop once all is done
  // rather than loop on it.
  if (mh.msg_iovlen == 0) return Step{};
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return Step{Step::Kind::Progress, static_cast<std::size_t>(n)};
    if (n == 0) return failed(IpcError::write_zero());
    // A signal may interrupt the call before any byte is taken; the same iovecs are then still
    // right for another try.
    if (errno != EINTR) return from_errno(errno);
  }
}

Step recv_scattered(int fd, std::span<std::uint8_t> first, std::span<std::uint8_t> second,
                    std::size_t done) noexcept {
  std::array<iovec, 2> iov{};
  msghdr mh{};
  mh.msg_iov = iov.data();
  mh.msg_iovlen = static_cast<std::size_t>(remaining(first, second, done, iov));
  if (mh.msg_iovlen == 0) return Step{};
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n > 0) return Step{Step::Kind::Progress, static_cast<std::size_t>(n)};
    // At least one byte was asked for, so 0 means end of stream here.
    if (n == 0) return failed(IpcError::connection_closed());
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return failed(IpcError::connection_closed());
    return from_errno(errno);
  }
}

}  // namespace vesk_ipc::detail
