// The strand a task, a connection or a select runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace brelk::async {

namespace asio = boost::asio;

// Whether `ex` is a strand (of an io_context's executor or of a type-erased
// one): work there never runs at the same time as other work there.
bool is_strand(const asio::any_io_executor& ex);

// Where work started from `ex` that must not run beside itself goes: `ex`
// itself when it is a strand (a daemon's one strand: a strand made inside it
// would run all its work there anyway), else a new strand on `ex`'s
// io_context.
//
// Never a strand over the type-erased executor: that strand is too large for
// any_io_executor's inline storage, and Asio allocates a new copy of it each
// time it changes a property of the executor, which it does for every
// operation started on a socket that lives there.
asio::any_io_executor strand_for(const asio::any_io_executor& ex);

}  // namespace brelk::async
