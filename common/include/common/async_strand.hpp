// The strand a task, a connection or a select runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {
// The io_context that the calling thread runs as its only thread, or null
// (set by SoleRunner).
extern thread_local const asio::io_context* serial_context;
}  // namespace detail

// While it lives, the calling thread is the only one that runs `io` (null:
// no loop is), as on a Runtime of one thread or a blocking call's own loop:
// work there already runs in turn, so strand_for makes no strand for it.
class SoleRunner {
 public:
  explicit SoleRunner(const asio::io_context* io) noexcept : outer_(std::exchange(detail::serial_context, io)) {}
  ~SoleRunner() { detail::serial_context = outer_; }
  SoleRunner(const SoleRunner&) = delete;
  SoleRunner& operator=(const SoleRunner&) = delete;

 private:
  const asio::io_context* outer_;
};

// Whether work on `ex` never runs at the same time as other work there: `ex`
// is a strand (of an io_context's executor or of a type-erased one), or,
// asked on the one thread that runs a one-thread Runtime, that Runtime's own
// executor (its work already runs in turn, and a strand would only add a
// lock and a queue to every completion).
bool is_strand(const asio::any_io_executor& ex);

// Where work started from `ex` that must not run beside itself goes: `ex`
// itself when its work already runs in turn (is_strand: a daemon's one
// strand or its one thread; a strand made inside it would run all its work
// there anyway), else a new strand on `ex`'s io_context.
//
// Never a strand over the type-erased executor: that strand is too large for
// any_io_executor's inline storage, and Asio allocates a new copy of it each
// time it changes a property of the executor, which it does for every
// operation started on a socket that lives there.
asio::any_io_executor strand_for(const asio::any_io_executor& ex);

// The io_context that work on `ex` runs on: `ex` is that context's executor
// or a strand of it (the strands strand_for makes); null for any other
// executor.
asio::io_context* io_context_of(const asio::any_io_executor& ex);

}  // namespace brelk::async
