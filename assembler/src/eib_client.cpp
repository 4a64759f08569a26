/*
 * Asks the identity broker for an OAuth bearer over a Unix socket. EibClient builds the request,
 * connects and runs the exchange under one timeout, while query_bearer_token_over_stream does the
 * framed write, read and parse on a socket already connected. Failures of each step come back as
 * an EibError whose text names the step.
 */
#include "assembler/eib_client.hpp"

#include "common/async_select.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/unix_connect.hpp"
#include "ipc/framing.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vesk_assembler {

namespace {
constexpr std::string_view kTarget = "vesk_assembler::eib_client";
using Outcome = std::expected<std::optional<BearerToken>, EibError>;
}  // namespace

boost::asio::awaitable<Outcome> query_bearer_token_over_stream(boost::asio::local::stream_protocol::socket& socket,
                                                               const vesk_eib::ipc::AssemblerRequest& request) {
  auto json = request.to_json();
  auto wrote = co_await vesk_ipc::framing::write_json_frame(socket, json.view());
  if (!wrote) co_return std::unexpected(EibError{"write request: " + wrote.error().message()});
  auto text = co_await vesk_ipc::framing::read_json_text(socket);
  if (!text) co_return std::unexpected(EibError{"read response: " + text.error().message()});
  auto parsed = vesk_ipc::framing::parse_json_text(*text, vesk_eib::ipc::AssemblerResponse::from_json);
  if (!parsed) co_return std::unexpected(EibError{"read response: " + parsed.error().message()});
  if (auto* bearer = std::get_if<BearerToken>(&parsed->value)) co_return std::optional<BearerToken>(std::move(*bearer));
  if (auto* none = std::get_if<vesk_eib::ipc::AssemblerResponse::Unavailable>(&parsed->value)) {
    brelk::log::debug(kTarget, "EIB reported bearer unavailable",
                      {brelk::log::field("provider", request.provider), brelk::log::field("auth_uuid", request.auth_uuid.to_string()),
                       brelk::log::field("reason", none->reason)});
    // An empty optional inside a successful result: the broker answered but has no bearer, which
    // callers can tell apart from a failed query.
    co_return std::optional<BearerToken>{};
  }
  // The remaining alternative of the answer does not fit this request, so it is an error rather
  // than a missing bearer.
  co_return std::unexpected(EibError{"EIB returned Available to GetBearerToken (protocol violation)"});
}

boost::asio::awaitable<Outcome> EibClient::get_bearer_token(std::string provider, vesk_eib::ipc::Uuid auth_uuid,
                                                            std::string requesting_tool,
                                                            std::optional<vesk_eib::ipc::SerializableOAuthDestination> destination) const {
  vesk_eib::ipc::AssemblerRequest request;
  request.kind = vesk_eib::ipc::AssemblerRequest::Kind::GetBearerToken;
  request.provider = std::move(provider);
  request.auth_uuid = auth_uuid;
  request.requesting_tool = std::move(requesting_tool);
  request.destination = std::move(destination);

  boost::asio::local::stream_protocol::socket socket(co_await boost::asio::this_coro::executor);
  const std::string path = path_;
  // The lambda captures nothing, since captures would live in the lambda object and not in the
  // coroutine's frame. The socket and request are passed by reference and stay valid because this
  // coroutine awaits the result before it returns.
  auto exchange = [](boost::asio::local::stream_protocol::socket& s, std::string p,
                     const vesk_eib::ipc::AssemblerRequest& r) -> boost::asio::awaitable<Outcome> {
    // A path no socket address can hold fails here like any other connect.
    if (auto ec = co_await brelk::connect_unix(s, p); ec)
      co_return std::unexpected(EibError{fmt::format("connect {}: {}", p, brelk::os_error_text(ec))});
    co_return co_await query_bearer_token_over_stream(s, r);
  };
  // Taken before the timer starts, so once the timer has fired the clock has already reached this
  // point and the test below recognises the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto timed = co_await brelk::async::with_timeout(exchange(socket, path, request), timeout_);
  // A step cut short by the deadline ends with its own cancellation error;
  // either way the cause is the deadline.
  if (!timed || (!*timed && std::chrono::steady_clock::now() >= deadline)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    // Whole seconds are shown as such: 10000 ms reads "10 s", while 1500 ms reads "1500 ms".
    co_return std::unexpected(EibError{ms % 1000 == 0 ? fmt::format("timed out after {} s", ms / 1000)
                                                      : fmt::format("timed out after {} ms", ms)});
  }
  co_return std::move(*timed);
}

}  // namespace vesk_assembler
