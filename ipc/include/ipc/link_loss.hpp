// One rule for a link's failed read or write: whether it is a loss to warn
// of or part of this daemon's own stop.
//
// A peer that hung up (the end of its stream, a broken pipe, a reset:
// framing::peer_hung_up) while this daemon's stop begins, or begins within
// ShutdownFlag::kPeerStopGrace, was stopped with it (a host's stop signals
// all its daemons at once, some a moment sooner): no fault, told at INFO.
// Any other failure, and a hang-up that no stop follows, is the loss it is,
// told at the caller's own level.
//
// A task that owns its link waits for the verdict itself (part_of_stop). A
// daemon's loop, which must not stall for the grace while it serves
// everyone else, hands the line to a Reporter, which tells it when the
// verdict is in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async_flag.hpp"
#include "common/async_permits.hpp"
#include "common/async_task_group.hpp"
#include "common/log.hpp"
#include "ipc/error.hpp"

namespace vesk_ipc::link_loss {

namespace asio = boost::asio;

// True when the peer hung up and the stop has begun or begins within the
// grace; waits (at most the grace) only after a hang-up.
asio::awaitable<bool> part_of_stop(bool peer_hung_up, const brelk::async::ShutdownFlag& stop);
asio::awaitable<bool> part_of_stop(const IpcError& error, const brelk::async::ShutdownFlag& stop);

// The line that tells a failure: at INFO when it is part of the stop, else
// at `level`.
struct Line {
  brelk::log::Level level = brelk::log::Level::Warn;
  std::string target;
  std::string message;
  std::vector<brelk::log::Field> fields;
};

class Reporter {
 public:
  // Hang-ups waiting for their verdict at once. Past this (a burst of
  // failures within one grace), a hang-up is told at once at its own level:
  // a loss is never left untold for want of room.
  static constexpr std::size_t kWaiting = 64;

  Reporter(asio::any_io_executor ex, brelk::async::ShutdownFlag stop);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Tells `line` for a failure with `error`: at once when no wait is needed
  // (no hang-up, or the stop already begun), else once the verdict is in.
  // Never waits itself.
  void report(const IpcError& error, Line line);
  // Completes when no report is waiting; once the stop has begun, the
  // waiting ones are told (at INFO) at once. Call it before the executor
  // stops, so none is lost.
  asio::awaitable<void> wait();

 private:
  brelk::async::ShutdownFlag stop_;
  brelk::async::Permits waiting_{kWaiting};
  brelk::async::TaskGroup tasks_;
};

}  // namespace vesk_ipc::link_loss
