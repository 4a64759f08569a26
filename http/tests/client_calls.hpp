// A call as the daemons make it (a new client per call, on a long-lived
// runtime), and an answer shown for a test's failure message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/async_runtime.hpp"
#include "http/client.hpp"

namespace vesk_http::client_calls {

using Answer = std::expected<Response, HttpError>;

inline std::string shown(const Answer& r) {
  if (r) return fmt::format("answered {} {:?}", r->status, r->body.substr(0, 40));
  return fmt::format("refused (kind {}): {}", static_cast<int>(r.error().kind), r.error().message);
}

// The client lives in the call's frame, as a daemon's does in its task. The
// request is named: GCC 12 moves a temporary into a coroutine's parameter
// without its strings' move constructors.
inline boost::asio::awaitable<Answer> get(ClientOptions o, std::string url) {
  const Client client(std::move(o));
  Request request{"GET", std::move(url), {}, {}};
  co_return co_await client.send(std::move(request));
}

inline std::future<Answer> start_call(brelk::async::Runtime& rt, ClientOptions o, std::string url) {
  return boost::asio::co_spawn(rt.executor(), get(std::move(o), std::move(url)), boost::asio::use_future);
}

}  // namespace vesk_http::client_calls
