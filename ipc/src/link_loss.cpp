/*
 * Chooses the log level for a lost link: a peer that hung up as part of a stop is reported at
 * Info, other losses at the line's own level. Reporter::report logs at once when the answer is
 * known, and otherwise spawns a task that waits up to the grace period for the stop flag. A permit
 * bounds how many such tasks wait together, and wait() lets the owner await them.
 */
#include "ipc/link_loss.hpp"

#include <optional>
#include <utility>

#include "ipc/framing.hpp"

namespace vesk_ipc::link_loss {

namespace log = brelk::log;

asio::awaitable<bool> part_of_stop(bool peer_hung_up, const brelk::async::ShutdownFlag& stop) {
  if (!peer_hung_up) co_return false;
  constexpr std::chrono::steady_clock::duration grace = brelk::async::ShutdownFlag::kPeerStopGrace;
  // The peer may hang up before the stop is seen here, so the flag gets the grace period to be
  // set.
  const bool stopped = co_await stop.set_within(grace);
  co_return stopped;
}

// Not a coroutine itself: the error is judged during the call and need not outlive it, whereas
// stop must last until the awaitable has finished.
asio::awaitable<bool> part_of_stop(const IpcError& error, const brelk::async::ShutdownFlag& stop) {
  return part_of_stop(framing::peer_hung_up(error), stop);
}

namespace {

void tell(const Line& line, bool stopping) {
  log::emit(stopping ? log::Level::Info : line.level, line.target, line.message, line.fields);
}

// Takes its arguments by value because the task goes on after report has returned.
asio::awaitable<void> tell_after_verdict(brelk::async::ShutdownFlag stop, Line line, brelk::async::Permit held) {
  // (A statement of its own: GCC 12 miscompiles a co_await inside a larger
  // expression in some coroutines.)
  const bool stopping = co_await part_of_stop(true, stop);
  tell(line, stopping);
  (void)held;  // the room is given back once the line is out
}

}  // namespace

Reporter::Reporter(asio::any_io_executor ex, brelk::async::ShutdownFlag stop)
    : stop_(std::move(stop)), tasks_(std::move(ex)) {}

void Reporter::report(const IpcError& error, Line line) {
  if (!framing::peer_hung_up(error)) return tell(line, false);
  if (stop_.is_set() || stop_.closed()) return tell(line, true);
  std::optional<brelk::async::Permit> room = waiting_.try_acquire();
  // With no permit left the line is logged now at its own level, rather than dropped or queued.
  if (!room) return tell(line, false);
  tasks_.spawn(tell_after_verdict(stop_, std::move(line), std::move(*room)));
}

asio::awaitable<void> Reporter::wait() { co_await tasks_.wait(); }

}  // namespace vesk_ipc::link_loss
