#include "ipc/timed_write.hpp"

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frame_io.hpp"

namespace vesk_ipc::timed_write {

namespace asio = boost::asio;
using detail::Step;

struct TimedWriter::Shared {
  Shared(Socket& s, Clock::duration l, OnExpiry e) : socket(s), timer(s.get_executor()), limit(l), on_expiry(e) {}

  Socket& socket;
  asio::steady_timer timer;
  const Clock::duration limit;
  const OnExpiry on_expiry;
  // Cancels the pending wait for room (and nothing else on the socket, so a
  // reader goes on after a shut-down).
  asio::cancellation_signal wait_cancel;
  // The write the timer is armed for; changed only on the strand. A timer
  // that fired just as its write completed finds a later generation.
  std::uint64_t generation = 0;
  bool armed = false;
  std::atomic<bool> expired{false};
};

namespace {

using Shared = TimedWriter::Shared;

// Called on the strand when the deadline of write `generation` passes.
void expire(const std::shared_ptr<Shared>& s, std::uint64_t generation) {
  if (!s->armed || s->generation != generation) return;
  s->expired.store(true);
  boost::system::error_code ignored;
  if (s->on_expiry == OnExpiry::Close) {
    s->socket.close(ignored);
  } else {
    // The peer sees the stream end after the partial frame; our reader is
    // left alone.
    ::shutdown(s->socket.native_handle(), SHUT_WR);
    s->wait_cancel.emit(asio::cancellation_type::terminal);
  }
}

// Completion hand-back nested inside a completing write is bounded, so a
// caller that writes many frames in a row, each done at once, cannot grow
// the stack without limit; past the bound the completion is posted.
thread_local int t_inline_depth = 0;
constexpr int kMaxInlineDepth = 8;

struct WriteOp {
  WriteOp(std::shared_ptr<Shared> shared, detail::FrameHeader h, std::span<const std::uint8_t> b)
      : s(std::move(shared)), head(h), body(b) {}

  std::shared_ptr<Shared> s;
  detail::FrameHeader head;
  std::span<const std::uint8_t> body;
  std::size_t done = 0;
  enum class Stage : std::uint8_t { Start, OnStrand, Waited, Finish } stage = Stage::Start;
  bool timed_out = false;
  std::optional<IpcError> failure;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    auto strand = s->socket.get_executor();
    switch (stage) {
      case Stage::Start:
        stage = Stage::OnStrand;
        asio::dispatch(strand, asio::bind_executor(strand, std::move(self)));
        return;
      case Stage::Waited:
        if (ec) {
          if (s->expired.load() && s->armed) timed_out = true;
          else failure = IpcError::io(ec);
          return finish(self);
        }
        [[fallthrough]];
      case Stage::OnStrand:
        return send(self, strand);
      case Stage::Finish:
        if (timed_out) {
          return self.complete(std::unexpected(
              WriteError{true, IpcError::io(std::make_error_code(std::errc::timed_out))}));
        }
        if (failure) return self.complete(std::unexpected(WriteError{false, std::move(*failure)}));
        return self.complete(Result<void>{});
    }
  }

  template <class Self, class Strand>
  void send(Self& self, const Strand& strand) {
    // The deadline may have passed just as the wait for room completed.
    if (s->armed && s->expired.load()) {
      timed_out = true;
      return finish(self);
    }
    const std::size_t want = head.len + body.size();
    while (done < want) {
      Step step = detail::send_gathered(s->socket.native_handle(), head.span(), body, done);
      if (step.kind == Step::Kind::Progress) {
        done += step.bytes;
        continue;
      }
      if (step.kind == Step::Kind::Failed) {
        failure = std::move(step.error);
        return finish(self);
      }
      // No room: wait for it, under the deadline.
      if (!s->armed) {
        s->armed = true;
        s->timer.expires_after(s->limit);
        s->timer.async_wait(asio::bind_executor(
            strand, [weak = std::weak_ptr<Shared>(s), g = s->generation](boost::system::error_code tec) {
              if (tec) return;
              if (auto shared = weak.lock()) expire(shared, g);
            }));
      }
      stage = Stage::Waited;
      // Taken before `self` (which holds `s`) is moved into the handler.
      Socket& socket = s->socket;
      auto slot = s->wait_cancel.slot();
      socket.async_wait(Socket::wait_write,
                        asio::bind_cancellation_slot(slot, asio::bind_executor(strand, std::move(self))));
      return;
    }
    finish(self);
  }

  // Disarms the timer and hands the outcome back on the caller's executor.
  template <class Self>
  void finish(Self& self) {
    if (s->armed) {
      s->armed = false;
      ++s->generation;
      s->timer.cancel();
    }
    stage = Stage::Finish;
    auto ex = self.get_executor();
    if (t_inline_depth < kMaxInlineDepth) {
      ++t_inline_depth;
      asio::dispatch(ex, std::move(self));
      --t_inline_depth;
    } else {
      asio::post(ex, std::move(self));
    }
  }
};

asio::awaitable<Result<void>> run_write(std::shared_ptr<Shared> s, detail::FrameHeader head,
                                        std::span<const std::uint8_t> body) {
  co_return co_await asio::async_compose<const asio::use_awaitable_t<>&, void(Result<void>)>(
      WriteOp(s, head, body), asio::use_awaitable, s->socket);
}

asio::awaitable<Result<void>> refuse(IpcError e) { co_return std::unexpected(WriteError{false, std::move(e)}); }

}  // namespace

TimedWriter::TimedWriter(Socket& socket, Clock::duration limit, OnExpiry on_expiry)
    : shared_(std::make_shared<Shared>(socket, limit, on_expiry)) {}

TimedWriter::~TimedWriter() { shared_->timer.cancel(); }

asio::awaitable<Result<void>> TimedWriter::write_frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (auto ok = detail::check_payload(payload.size()); !ok) return refuse(std::move(ok.error()));
  return run_write(shared_, detail::typed_header(type, payload.size()), payload);
}

asio::awaitable<Result<void>> TimedWriter::write_json_frame(std::string_view json) {
  if (auto ok = detail::check_json_text(json); !ok) return refuse(std::move(ok.error()));
  return run_write(shared_, detail::length_header(json.size()),
                   {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

Clock::duration TimedWriter::limit() const noexcept { return shared_->limit; }

bool TimedWriter::expired() const noexcept { return shared_->expired.load(); }

IpcError codec_error(const WriteError& error, Clock::duration limit) {
  if (!error.timed_out) return error.error;
  return IpcError::io(std::make_error_code(std::errc::timed_out), "write timed out after " + detail::duration_text(limit));
}

SharedTimedWriter::SharedTimedWriter(std::shared_ptr<Socket> socket, Clock::duration limit, OnExpiry on_expiry)
    : socket_(std::move(socket)), writer_(*socket_, limit, on_expiry) {}

asio::awaitable<std::expected<void, IpcError>> SharedTimedWriter::write_frame(std::uint8_t type,
                                                                             std::span<const std::uint8_t> payload) {
  auto guard = co_await mutex_.lock();
  auto written = co_await writer_.write_frame(type, payload);
  if (!written) co_return std::unexpected(codec_error(written.error(), writer_.limit()));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<void, IpcError>> SharedTimedWriter::write_json_frame(std::string_view json) {
  auto guard = co_await mutex_.lock();
  auto written = co_await writer_.write_json_frame(json);
  if (!written) co_return std::unexpected(codec_error(written.error(), writer_.limit()));
  co_return std::expected<void, IpcError>{};
}

}  // namespace vesk_ipc::timed_write
