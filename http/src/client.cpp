// The client's entry points: redirects (when allowed) around one exchange
// per hop, and the blocking form.
#include "http/client.hpp"
#include "http/secret.hpp"
#include "target.hpp"

#include "common/async_strand.hpp"
#include "common/wiping.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <expected>
#include <new>
#include <optional>

namespace vesk_http {
namespace asio = boost::asio;
using detail::Clock;
using detail::err;
using detail::lower;
using detail::parse_target;

Client::Client(ClientOptions options) : options_(std::move(options)) {}

namespace {

void wipe_headers(Headers& headers) noexcept {
  for (auto& [name, value] : headers) brelk::wipe_string(value);
}

// Wipes a request's header values and body as its scope ends, however it
// ends: the request is held across the wait for the call proper, and an
// exception out of that wait before the call proper has begun (a
// cancellation seen at the wait) would skip a wipe written after it.
class WipeRequestOnExit {
 public:
  explicit WipeRequestOnExit(Request& r) noexcept : r_(r) {}
  WipeRequestOnExit(const WipeRequestOnExit&) = delete;
  WipeRequestOnExit& operator=(const WipeRequestOnExit&) = delete;
  ~WipeRequestOnExit() noexcept {
    wipe_headers(r_.headers);
    brelk::wipe_string(r_.body);
  }

 private:
  Request& r_;
};

// The end of a call that ran out of memory (of either form of the call). Its
// text needs memory of its own; should even that fail, the short form, which
// fits inside the string itself, still says why.
std::unexpected<HttpError> out_of_memory_error() noexcept {
  try {
    return std::unexpected(err(HttpErrorKind::Io, "exchange failed: out of memory"));
  } catch (...) {
    return std::unexpected(HttpError{HttpErrorKind::Io, "out of memory"});
  }
}

// Every hop of one request; `request` is the client's own copy, changed as
// redirects are followed.
asio::awaitable<std::expected<Response, HttpError>> send_hops(const ClientOptions& options_, Request& request) {
  auto deadline = detail::deadline_after(Clock::now(), options_.total_timeout);
  for (unsigned hop = 0;; ++hop) {
    // The exchange runs its connection's steps on that connection's strand.
    auto r = co_await detail::exchange(options_, request, deadline);
    if (!r) co_return r;
    bool redirect = r->status == 301 || r->status == 302 || r->status == 303 || r->status == 307 || r->status == 308;
    auto location = r->header("location");
    if (!redirect || !location || hop >= options_.max_redirects) co_return r;
    // The location is read against the URL just requested by the same
    // reader that chose the host dialled; one that does not resolve ends
    // the redirects with the 3xx answer.
    auto base = vesk_url::parse(request.url);
    if (!base) co_return r;
    auto resolved = vesk_url::parse(*location, *base);
    if (!resolved) co_return r;
    const std::string next = resolved->href();
    // Credentials set for one origin never travel to another: a redirect to
    // a different scheme, host or port drops them.
    auto from = request.target ? std::expected<Target, HttpError>(*request.target) : parse_target(request.url);
    auto to = parse_target(next);
    if (!from || !to || from->tls != to->tls || from->host != to->host || from->port != to->port) {
      std::erase_if(request.headers, [](auto& h) {
        auto name = lower(h.first);
        const bool drop = name == "authorization" || name == "proxy-authorization" || name == "cookie";
        if (drop) brelk::wipe_string(h.second);
        return drop;
      });
    }
    request.url = next;
    request.target.reset();
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && request.method == "POST")) {
      request.method = "GET";
      brelk::wipe_string(request.body);
    }
  }
}

// The whole of one call, on a copy of the request that its caller owns and
// wipes (it may carry a credential: a bearer header, a token form). It is
// taken by reference because a parameter taken by value is built by the
// caller before the coroutine's frame is had, and freed unwiped should that
// frame not be had.
//
// Nothing else thrown inside a call (an allocation that failed, above all)
// leaves it as an exception: the call ends as an Io error, and its
// connection, never given back to the pool, is dropped with it.
//
// A call its caller cancelled is the exception: whatever step it was at
// (a lookup, the race of addresses, the handshake, the write, the read,
// each of which sees the cancellation as an aborted operation, thrown or
// returned), it ends the way every cancelled wait of this code base does,
// with operation_aborted thrown, and not as a failure of the exchange nor
// as a deadline that has not passed. An answer had in the same instant is
// still the caller's.
asio::awaitable<std::expected<Response, HttpError>> send_copy(const ClientOptions& options, Request& request) {
  // Nothing that can allocate comes before the try: a failure there would
  // leave the call as an exception.
  std::optional<std::expected<Response, HttpError>> r;  // none: the hops threw
  bool out_of_memory = false;
  try {
    r.emplace(co_await send_hops(options, request));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
  }
  if (out_of_memory) co_return out_of_memory_error();
  if (!r || !*r) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!r) co_return std::unexpected(err(HttpErrorKind::Io, "exchange failed unexpectedly"));
  co_return std::move(*r);
}

}  // namespace

// The request is the call's own copy, in this frame, wiped by the guard
// however the call ends: also where the call proper never ran, its frame
// could not be had (the call then ends out of memory like any other) or
// the wait for it threw first. A cancellation passes through.
asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  const WipeRequestOnExit wipe_request(request);
  std::optional<std::expected<Response, HttpError>> r;  // none: out of memory
  try {
    r.emplace(co_await send_copy(options_, request));
  } catch (const std::bad_alloc&) {
  }
  if (r) co_return std::move(*r);
  co_return out_of_memory_error();
}

SecretRequest::~SecretRequest() { wipe_headers(headers); }

std::optional<std::string> SecretResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

// The plain copies of the request and of the answer's body live only in this
// frame, and both are wiped however the call ends: the request's by its
// guard, whatever was copied of it, the answer's body here whether or not
// its secret copy could be made. The call ends as Client::send does: out of
// memory with an error, a cancellation with operation_aborted thrown.
asio::awaitable<std::expected<SecretResponse, HttpError>> send_secret(const Client& client, SecretRequest request) {
  // Nothing that can allocate comes before the try.
  Request plain;
  const WipeRequestOnExit wipe_plain(plain);
  std::optional<std::expected<Response, HttpError>> r;  // none: the call proper did not end
  std::optional<SecretResponse> out;
  bool out_of_memory = false;
  try {
    plain.method = request.method;
    plain.url = request.url;
    plain.target = request.target;
    // Header by header into room made first: a copy that fails halfway
    // leaves the values copied so far in place for the wipe, rather than
    // to a vector that frees them as it unwinds.
    plain.headers.reserve(request.headers.size());
    for (const auto& header : request.headers) plain.headers.push_back(header);
    plain.body.reserve(request.body.size());
    plain.body.append(request.body.view());
    r.emplace(co_await send_copy(client.options(), plain));
    if (*r) {
      out.emplace();
      out->body = brelk::SecretBytes::from_string((*r)->body);
      out->status = (*r)->status;
      out->reason = std::move((*r)->reason);
      out->headers = std::move((*r)->headers);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // Anything else thrown (a cancellation) comes out of the wait for the call
  // proper, before there is an answer to wipe.
  if (r && *r) brelk::wipe_string((*r)->body);
  if (out_of_memory) co_return out_of_memory_error();
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return std::move(*out);
}

// Its own event loop, the call's frame and the texts of its errors all take
// memory on the caller's thread: without it the call ends with the
// exchange's "out of memory", never with an exception.
//
// The loop runs on this thread alone, so its work already runs in turn and
// the call makes no strand of its own: Asio's strand, should the second
// allocation of its making fail, tears the half-made strand down through a
// pointer it has not yet set.
std::expected<Response, HttpError> send_blocking(const Client& client, Request request) {
  try {
    asio::io_context io(1);
    std::expected<Response, HttpError> out = std::unexpected(err(HttpErrorKind::Io, "exchange did not run"));
    asio::co_spawn(io, client.send(std::move(request)), [&](std::exception_ptr e, std::expected<Response, HttpError> r) {
      if (e) out = std::unexpected(err(HttpErrorKind::Io, "exchange failed unexpectedly"));
      else out = std::move(r);
    });
    const brelk::async::SoleRunner sole(&io);
    io.run();
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory_error();
  }
}

}  // namespace vesk_http
