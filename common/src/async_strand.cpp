/*
 * Decides whether an executor already runs its handlers one at a time, wraps it in a strand if
 * not, and finds the io_context underneath.
 */
#include "common/async_strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace brelk::async {

namespace detail {
// Per thread: a bare io_context counts as serial only when asked from a thread whose pointer names
// that same context.
thread_local const asio::io_context* serial_context = nullptr;
}  // namespace detail

bool is_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return detail::serial_context != nullptr && &io->context() == detail::serial_context;
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// target() matches exact types, and both strand types made here are ones is_strand tests, so a
// second call returns its argument unchanged.
asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
  if (is_strand(ex)) return ex;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return &s->get_inner_executor().context();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
  return nullptr;
}

}  // namespace brelk::async
