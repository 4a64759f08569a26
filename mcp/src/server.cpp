/*
 * Runs one MCP server session over a stream of lines. serve puts the session on a strand; its run
 * loop cuts the incoming bytes into lines, and each is decoded and handled before the next is
 * taken. Session-level requests are answered within that loop, while a tool call becomes a
 * separate task, so reading goes on as it runs. The loop and the tasks share the table of running
 * calls and their count, and their responses meet in send, which writes one line at a time. When
 * reading stops, drain waits for the remaining tasks before the result is returned.
 */
#include "mcp/server.hpp"

#include <array>
#include <exception>
#include <map>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async_contain.hpp"
#include "common/async_lock.hpp"
#include "common/async_strand.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "json/reader.hpp"

namespace vesk_mcp::server {

namespace {

using jsonrpc::ErrorObject;
using jsonrpc::Id;

// The first entry equals kLatestProtocolVersion, the fallback of negotiate_version; if the two
// differed, the fallback would be a revision not listed here.
constexpr std::array<std::string_view, 4> kKnownVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// A request id as a map key: integers and strings never collide.
std::string id_key(const Id& id) {
  // The prefix keeps the two kinds apart: the integer 7 becomes "n7" and the string "7" becomes
  // "s7".
  if (auto* n = std::get_if<std::int64_t>(&id)) return "n" + std::to_string(*n);
  return "s" + std::get<std::string>(id);
}

// Reads an id where a bad one is no error to report: in a message that already failed to decode,
// and in the requestId of a cancellation. It accepts the same values as the JSON-RPC decoder, so
// keys made from either agree.
std::optional<Id> id_of_value(const Value& v) {
  if (v.is_string()) return Id{v.get<std::string>()};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return Id{v.get<std::int64_t>()};
  }
  return std::nullopt;
}

// One client session. It must be owned by a shared_ptr, because start_call uses shared_from_this
// to keep the session alive for each task it spawns. Its members are touched on the strand only
// and carry no lock of their own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Stream stream, std::shared_ptr<Handler> handler, CallLimit calls, asio::any_io_executor ex)
      : stream_(std::move(stream)), handler_(std::move(handler)), calls_(std::move(calls)), idle_(ex) {
    // With the expiry at the maximum the timer does not fire by itself, so a wait on it ends when
    // someone cancels it. It serves as a signal, not as a clock.
    idle_.expires_at(asio::steady_timer::time_point::max());
  }

  // Reads until the stream ends or something fails. The end of the stream counts as success only
  // once initialize has been accepted.
  asio::awaitable<std::expected<void, SessionError>> run() {
    std::string pending;
    std::array<char, 65536> chunk{};
    std::optional<SessionError> failure;
    bool eof = false;
    while (!failure && !eof) {
      std::size_t n = 0;
      try {
        n = co_await stream_.read_some(asio::buffer(chunk));
      } catch (const boost::system::system_error& e) {
        failure = SessionError{initialized_, fmt::format("reading the MCP stream: {}", brelk::os_error_text(e.code()))};
        break;
      }
      if (n == 0) {
        eof = true;
        // A last line without its LF is still handled as a message, so a client that closes right
        // after its final byte is not ignored.
        if (!pending.empty()) {
          std::string last = std::exchange(pending, {});
          failure = co_await line(std::move(last));
        }
        break;
      }
      pending.append(chunk.data(), n);
      std::size_t start = 0;
      for (;;) {
        // `start` marks the first byte not yet handled. With pending "a\nb\nc" the loop takes "a"
        // and "b", start ends at 4, and the erase below leaves "c" for the next chunk. Erasing
        // once per chunk avoids shifting the buffer for every line.
        auto nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        std::string one = pending.substr(start, nl - start);
        start = nl + 1;
        // Catches a line whose LF has arrived; the check after the loop catches one still growing.
        // Both are needed, since a chunk may carry the excess bytes and the LF together.
        if (one.size() > kMaxLineLen) {
          failure = co_await too_long();
          break;
        }
        if (auto f = co_await line(std::move(one))) {
          failure = std::move(f);
          break;
        }
      }
      pending.erase(0, start);
      // Without this check a client that never sends an LF would make `pending` grow without
      // bound.
      if (!failure && pending.size() > kMaxLineLen) failure = co_await too_long();
    }
    // After a failure the running calls are cancelled first; otherwise drain would wait for
    // however long the tools take to finish. Even then the session returns only after their tasks
    // have ended.
    if (failure) {
      cancel_all();
      co_await drain();
      co_return std::unexpected(std::move(*failure));
    }
    // On a normal end nothing is cancelled: calls still running complete and their answers are
    // written, as a client may close its sending half and go on reading.
    co_await drain();
    if (!initialized_) co_return std::unexpected(SessionError{false, "the client closed the connection before initialize"});
    co_return std::expected<void, SessionError>{};
  }

 private:
  // The client is told why before the session ends: without the answer it
  // cannot tell an over-long message from a crash.
  asio::awaitable<SessionError> too_long() {
    const std::string text = fmt::format("an MCP message line exceeds {} bytes", kMaxLineLen);
    {
      auto reply = send_error(std::nullopt, ErrorObject{jsonrpc::kParseError, "Parse error: " + text, {}});
      co_await std::move(reply);
    }
    co_return SessionError{initialized_, text};
  }

  // Handles one line; a failure ends the session.
  asio::awaitable<std::optional<SessionError>> line(std::string text) {
    // Only one CR is removed here, the one of a CRLF ending. A line of nothing but blanks is
    // skipped without an answer.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t\r") == std::string::npos) co_return std::nullopt;
    auto parsed = vesk_json::parse_generic(text);
    if (!parsed) {
      // A malformed message is judged by when it comes. Before initialize it ends the session,
      // with no answer sent; afterwards it is answered with an error and the session goes on. The
      // batch and envelope checks below follow the same rule.
      if (!initialized_) co_return SessionError{false, "the first MCP message is not JSON: " + parsed.error().message()};
      {
      auto reply = send_error(std::nullopt, ErrorObject{jsonrpc::kParseError, "Parse error: " + parsed.error().message(), {}});
      co_await std::move(reply);
    }
      co_return std::nullopt;
    }
    if (parsed->is_array()) {
      if (!initialized_) co_return SessionError{false, "the first MCP message is a batch array"};
      {
      auto reply = send_error(std::nullopt, ErrorObject{jsonrpc::kInvalidRequest, "Invalid Request: batches are not supported", {}});
      co_await std::move(reply);
    }
      co_return std::nullopt;
    }
    auto message = jsonrpc::decode(*parsed);
    if (!message) {
      if (!initialized_) co_return SessionError{false, "the first MCP message is not valid: " + message.error().message};
      // The id is recovered where possible so that the client can match the error to its request:
      // {"jsonrpc":"1.0","id":7,"method":"ping"} fails to decode but is answered under id 7.
      // Without a usable id the answer carries null.
      std::optional<Id> id;
      if (parsed->is_object())
        if (auto it = parsed->find("id"); it != parsed->end()) id = id_of_value(*it);
      {
      auto reply = send_error(id, ErrorObject{jsonrpc::kInvalidRequest, "Invalid Request: " + message.error().message, {}});
      co_await std::move(reply);
    }
      co_return std::nullopt;
    }
    if (auto* n = std::get_if<jsonrpc::Notification>(&*message)) {
      notification(*n);
      co_return std::nullopt;
    }
    auto* req = std::get_if<jsonrpc::Request>(&*message);
    if (req == nullptr) co_return std::nullopt;  // a response: this server sends no requests
    co_return co_await request(std::move(*req));
  }

  // Acts on a cancellation alone and ignores other notifications, which by the protocol get no
  // answer. An id that is not in running_ is ignored too: the call may have finished while the
  // notification was on its way.
  void notification(const jsonrpc::Notification& n) {
    if (n.method != "notifications/cancelled" || !n.params || !n.params->is_object()) return;
    auto it = n.params->find("requestId");
    if (it == n.params->end()) return;
    auto id = id_of_value(*it);
    if (!id) return;
    if (auto found = running_.find(id_key(*id)); found != running_.end()) {
      // This only asks the task to stop. Its table entry and its count are removed by the
      // completion handler in start_call.
      found->second->emit(asio::cancellation_type::terminal);
    }
  }

  // The id check comes before everything else, so even a ping under the id of a running call is
  // refused. Only tool calls enter running_; other requests are answered before the next line is
  // read and cannot overlap.
  asio::awaitable<std::optional<SessionError>> request(jsonrpc::Request req) {
    if (running_.contains(id_key(req.id))) {
      // The id names a call still running: a second call under it would take
      // over that call's cancellation and bookkeeping while it runs, and no
      // answer could say which of the two it belongs to.
      auto reply = send_error(req.id, ErrorObject{jsonrpc::kInvalidRequest,
                                                  fmt::format("Invalid Request: a request with id {} is still in "
                                                              "flight; give each request an id of its own",
                                                              jsonrpc::id_text(req.id)),
                                                  {}});
      co_await std::move(reply);
      co_return std::nullopt;
    }
    // Ping is answered before the initialisation check, so a client may send it first without
    // ending the session.
    if (req.method == "ping") {
      {
      auto reply = send_result(req.id, Value::object());
      co_await std::move(reply);
    }
      co_return std::nullopt;
    }
    // Until initialize succeeds, any other request ends the session with an error to the caller of
    // serve and no answer to the client.
    if (!initialized_) {
      if (req.method != "initialize") {
        co_return SessionError{false, fmt::format("expected the initialize request first, got {}",
                                                  brelk::quoted(req.method))};
      }
      co_return co_await initialize(req);
    }
    if (req.method == "initialize") {
      {
      auto reply = send_error(req.id, ErrorObject{jsonrpc::kInvalidRequest, "Invalid Request: the session is already initialized", {}});
      co_await std::move(reply);
    }
    } else if (req.method == "tools/list") {
      Value result = Value::object();
      result["tools"] = handler_->list_tools();
      {
      auto reply = send_result(req.id, std::move(result));
      co_await std::move(reply);
    }
    } else if (req.method == "tools/call") {
      // Finding no permit leads to a refusal, not a wait. Waiting here would stop the reader, and
      // with it the notifications/cancelled that could free a permit.
      if (auto permit = calls_.permits.try_acquire()) {
        start_call(std::move(req), std::move(*permit));
      } else {
        auto reply = send_error(req.id, ErrorObject{kTooManyCalls,
                                                    fmt::format("too many tool calls in flight (at most {}); send "
                                                                "this call again once an earlier one is answered",
                                                                calls_.most),
                                                    {}});
        co_await std::move(reply);
      }
    } else {
      {
      auto reply = send_error(req.id, ErrorObject{jsonrpc::kMethodNotFound, "Method not found: " + req.method, {}});
      co_await std::move(reply);
    }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionError>> initialize(const jsonrpc::Request& req) {
    // `version` points into req.params, so the request has to stay unchanged until the version has
    // been negotiated below.
    const Value* version = nullptr;
    if (req.params && req.params->is_object()) {
      auto it = req.params->find("protocolVersion");
      if (it != req.params->end() && it->is_string()) version = &*it;
    }
    if (version == nullptr) {
      {
      auto reply = send_error(req.id, ErrorObject{jsonrpc::kInvalidParams,
                                              "Invalid params: initialize needs a string \"protocolVersion\"", {}});
      co_await std::move(reply);
    }
      co_return SessionError{false, "the initialize request carried no protocolVersion"};
    }
    ServerRecord rec = handler_->record();
    Value result = Value::object();
    result["protocolVersion"] = negotiate_version(version->get<std::string>());
    result["capabilities"] = rec.capabilities;
    Value info = Value::object();
    info["name"] = rec.name;
    info["version"] = rec.version;
    result["serverInfo"] = std::move(info);
    if (rec.instructions) result["instructions"] = *rec.instructions;
    // Set before the answer is written, so a stream that breaks during or after that write is
    // reported as a failure of an initialised session. No other line can slip in between, as the
    // reader is waiting for this one.
    initialized_ = true;
    {
      auto reply = send_result(req.id, std::move(result));
      co_await std::move(reply);
    }
    co_return std::nullopt;
  }

  // `permit` is held until the call's answer is written.
  void start_call(jsonrpc::Request req, brelk::async::Permit permit) {
    // Invalid params do not return early: the error is carried into the task, so a bad call takes
    // the same path of bookkeeping, permit and answer as a good one.
    ToolCall call;
    const Value* params = req.params && req.params->is_object() ? &*req.params : nullptr;
    std::optional<ErrorObject> invalid;
    if (params == nullptr) {
      invalid = ErrorObject{jsonrpc::kInvalidParams, "Invalid params: tools/call needs an object of params", {}};
    } else if (auto name = params->find("name"); name == params->end() || !name->is_string()) {
      invalid = ErrorObject{jsonrpc::kInvalidParams, "Invalid params: tools/call needs a string \"name\"", {}};
    } else {
      call.name = name->get<std::string>();
      // Null stands for no arguments. An absent member and an explicit null both leave it so, and
      // any other value that is not an object is an error.
      call.arguments = nullptr;
      if (auto args = params->find("arguments"); args != params->end()) {
        if (args->is_object()) call.arguments = *args;
        else if (!args->is_null())
          invalid = ErrorObject{jsonrpc::kInvalidParams, "Invalid params: \"arguments\" must be an object", {}};
      }
    }
    auto self = shared_from_this();
    const std::string key = id_key(req.id);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Registered and counted before the task is spawned, so that a cancellation finds the signal
    // and the completion handler always has an entry to remove. The caller has checked that the
    // key is free; otherwise this would replace another call's signal.
    running_[key] = signal;
    ++in_flight_;
    // The lambda captures nothing and takes everything as parameters, because a coroutine keeps
    // its parameters in its own frame while captures would die with the closure object. The
    // unnamed Permit is there for that reason: it lives as long as the frame does.
    auto task = [](std::shared_ptr<Session> s, Id id, ToolCall call, std::optional<ErrorObject> invalid,
                   brelk::async::Permit) -> asio::awaitable<void> {
      if (invalid) {
        {
      auto reply = s->send_error(id, std::move(*invalid));
      co_await std::move(reply);
    }
        co_return;
      }
      // The tool runs as a task of its own: whatever fails inside it (an
      // exception from the handler, an allocation failure in one of its
      // operations) ends this call with an error, never the session, and is
      // never answered as a result.
      const std::string name = call.name;
      CallOutcome out;
      std::exception_ptr failure;
      try {
        // `call` is moved away here, which is why its name was copied first for the log entry
        // below.
        out = co_await brelk::async::contained(s->handler_->call_tool(std::move(call)));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (brelk::async::is_cancellation(failure)) co_return;  // cancelled: nothing is answered
        const std::string error = brelk::async::describe_failure(failure);
        brelk::log::error("vesk_mcp::server", "tool call failed",
                          {brelk::log::field("tool", name), brelk::log::field("error", error)});
        out = std::unexpected(ErrorObject{jsonrpc::kInternalError, error, {}});
      }
      // A call cancelled as it finished is not answered either; once the
      // answer is being written it is written whole.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      // From here a cancellation of this id has no effect, even while the task is still waiting
      // for the write lock. Otherwise it could stop the write partway and leave half a line, which
      // would spoil the framing of whatever follows.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      if (out) {
      auto reply = s->send_result(id, std::move(*out));
      co_await std::move(reply);
    }
      else {
      auto reply = s->send_error(id, std::move(out.error()));
      co_await std::move(reply);
    }
    }(self, req.id, std::move(call), std::move(invalid), std::move(permit));
    // Counted out however it ends, dropped by a failure outside it too.
    brelk::async::co_spawn_contained(idle_.get_executor(), std::move(task),
                                     asio::bind_cancellation_slot(signal->slot(), [self, key](std::exception_ptr) {
                                       // Runs on the session's strand.
                                       self->running_.erase(key);
                                       // Undoes the increment in start_call. The call that brings
                                       // the count to zero wakes drain; if nobody is waiting, the
                                       // cancel does nothing.
                                       if (--self->in_flight_ == 0) self->idle_.cancel();
                                     }));
  }

  // Signals the tasks without waiting for them, so drain has to follow before the session may end.
  void cancel_all() {
    for (auto& [key, signal] : running_) signal->emit(asio::cancellation_type::terminal);
  }

  // Waits until no call is left, and returns at once when none is running. It is used after
  // reading has stopped, so the count can only fall. The count is tested and the wait begun
  // without leaving the strand, so the last call's wake-up cannot be lost between them. The error
  // code of the cancelled wait is expected and ignored.
  asio::awaitable<void> drain() {
    while (in_flight_ > 0) {
      boost::system::error_code ec;
      co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      idle_.expires_at(asio::steady_timer::time_point::max());
    }
  }

  // Plain functions, not coroutines: the response is built here, before any
  // await, since GCC 12 coroutines mishandle parameters built by conversion
  // (an Id into its optional).
  asio::awaitable<void> send_result(const Id& id, Value result) {
    return send(jsonrpc::Response{id, std::move(result)});
  }
  asio::awaitable<void> send_error(const std::optional<Id>& id, ErrorObject e) {
    return send(jsonrpc::Response{id, std::move(e)});
  }

  // One whole line under the write lock. A write failure is left to the
  // reader, which sees the stream fail or end.
  asio::awaitable<void> send(jsonrpc::Response response) {
    // A result the JSON writer refuses, such as one with text that is not UTF-8, is replaced by an
    // internal error under the same id, so the client is not left waiting. If that cannot be
    // encoded either, for instance because of the id itself, nothing is written.
    auto text = jsonrpc::encode(response);
    if (!text) {
      response.outcome = ErrorObject{jsonrpc::kInternalError, "Internal error: " + text.error().message, {}};
      text = jsonrpc::encode(response);
      if (!text) co_return;
    }
    // The LF joins the text before the write, so message and terminator go out under one hold of
    // the lock. An LF inside a JSON string is escaped, so it cannot end the line early.
    text->push_back('\n');
    // The strand does not replace this lock: a task suspended in the middle of write_all lets
    // others run, and their bytes could land inside its line.
    auto guard = co_await write_lock_.lock();
    try {
      co_await stream_.write_all(*text);
    } catch (const boost::system::system_error&) {
    }
  }

  Stream stream_;
  std::shared_ptr<Handler> handler_;
  // Copies share one count of permits, so sessions given the same limit draw on it together.
  CallLimit calls_;
  brelk::async::Mutex write_lock_;
  asio::steady_timer idle_;  // cancelled when the last running call ends
  // Cancellation signals of the running calls, keyed by id_key. An entry lasts from start_call to
  // the completion handler, in step with in_flight_.
  std::map<std::string, std::shared_ptr<asio::cancellation_signal>> running_;
  std::size_t in_flight_ = 0;
  bool initialized_ = false;
};

asio::awaitable<std::expected<void, SessionError>> serve_here(Stream stream, std::shared_ptr<Handler> handler,
                                                              CallLimit calls) {
  // This runs inside the spawned coroutine, so the executor is the strand. The timer gets it from
  // here and the tool tasks take it from the timer, which keeps them all on that strand.
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(std::move(stream), std::move(handler), std::move(calls), ex);
  co_return co_await session->run();
}

}  // namespace

std::string negotiate_version(std::string_view requested) {
  // A listed revision is returned as asked: "2025-03-26" gives "2025-03-26". Anything else,
  // including an empty string, gives the latest, and the client decides whether to go on with it.
  for (auto v : kKnownVersions)
    if (v == requested) return std::string(v);
  return std::string(kLatestProtocolVersion);
}

asio::awaitable<std::expected<void, SessionError>> serve(Stream stream, std::shared_ptr<Handler> handler,
                                                         std::optional<CallLimit> calls) {
  // A limit made here belongs to this session alone, while one passed in may be shared with
  // others.
  if (!calls) calls.emplace(kDefaultMaxCallsInFlight);
  // The whole session (its reader, its calls and their writes) runs on one
  // strand, so its bookkeeping needs no lock.
  auto ex = co_await asio::this_coro::executor;
  auto strand = brelk::async::strand_for(ex);
  auto op = asio::co_spawn(strand, serve_here(std::move(stream), std::move(handler), std::move(*calls)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace vesk_mcp::server
