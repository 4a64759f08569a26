// An allocation that fails anywhere in a call ends that call, and only it:
// the call comes back with an answer or an error (the exchange's "out of
// memory", or the failing step's own error), never with no result at all,
// nothing escapes the event loop's handlers, and the process and its event
// loop go on to answer the next call.
//
// The program replaces the global operator new with one that counts the
// allocations made on the thread running the client's event loop while a
// call is measured, and can fail the k-th of them. One call is counted (N
// allocations), then the call is made again for every k in 1..N with the
// k-th failing, a plain one, a TLS one and a plain one of the
// secret-carrying form to real servers on 127.0.0.1, each on a new event
// loop (whose first socket and timer allocate too), and a plain one through
// the blocking form, whose loop is its caller's thread. The servers' threads
// are never counted. The operator lives in a program of its own so the other
// client tests allocate as usual.
//
// In the secret-carrying form's sweep the operator delete also searches each
// block the event loop's thread frees for the request's credential and form
// and for the answer's body: a plaintext copy freed unwiped on any path.
//
// The same search watches a call whose caller cancels it as its request's
// bytes are being made (the operator new emits the cancellation from inside
// that allocation): the wait for the write then ends in an exception before
// any byte leaves, and the bytes, credential and all, must still be wiped.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include "case_in_child.hpp"
#include "client_calls.hpp"
#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/secret.hpp"
#include "http/client.hpp"
#include "http/secret.hpp"
#include "http/testing.hpp"
#include "test_pki.hpp"

namespace {

// Set on the thread that runs the client's event loop.
thread_local bool t_event_loop = false;
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_count{0};
std::atomic<std::uint64_t> g_fail_at{0};  // 0: none fails

// The secrets of the secret-carrying call, each long enough to live in an
// allocation of its own rather than inside a string.
constexpr std::string_view kCredential = "Bearer credential-kept-secret-0c4f7d2a9b";
constexpr std::string_view kForm = "grant_type=refresh_token&refresh_token=form-kept-secret-5e81a3";
constexpr std::string_view kSecretAnswer = R"({"access_token":"answer-kept-secret-93bd60"})";
constexpr std::string_view kWatched[] = {"credential-kept-secret", "form-kept-secret", "answer-kept-secret"};
// While set, the blocks the event loop's thread frees are searched for the
// secrets above; bit i of g_unwiped: kWatched[i] was found in one.
std::atomic<bool> g_scanning{false};
std::atomic<unsigned> g_unwiped{0};

// While not 0, the first allocation of at least this many bytes on the event
// loop's thread emits a terminal cancellation on g_cancel (once): a caller
// cancelling the call at that very moment. On one event loop nothing else
// runs between a call's last wait and the start of its next, so a
// cancellation meant to land inside a step has to come from in there.
std::atomic<std::size_t> g_cancel_from{0};
boost::asio::cancellation_signal* g_cancel = nullptr;

bool fails_now() noexcept {
  if (!t_event_loop || !g_counting.load(std::memory_order_relaxed)) return false;
  const std::uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return n == g_fail_at.load(std::memory_order_relaxed);
}

void cancel_if_armed(std::size_t n) noexcept {
  const std::size_t from = g_cancel_from.load(std::memory_order_relaxed);
  if (!t_event_loop || from == 0 || n < from) return;
  g_cancel_from = 0;  // disarmed first: whatever the emission allocates passes
  g_cancel->emit(boost::asio::cancellation_type::terminal);
}

// malloc underneath, so AddressSanitizer still sees every block.
void* allocate(std::size_t n) noexcept {
  cancel_if_armed(n);
  return fails_now() ? nullptr : std::malloc(n == 0 ? 1 : n);
}

void* allocate(std::size_t n, std::align_val_t align) noexcept {
  if (fails_now()) return nullptr;
  void* p = nullptr;
  const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  return ::posix_memalign(&p, a, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}

void* allocate_or_throw(std::size_t n, std::align_val_t align) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (p != nullptr && t_event_loop && g_scanning.load(std::memory_order_relaxed)) {
    const std::size_t n = ::malloc_usable_size(p);
    for (std::size_t i = 0; i < std::size(kWatched); ++i)
      if (::memmem(p, n, kWatched[i].data(), kWatched[i].size()) != nullptr)
        g_unwiped.fetch_or(1u << i, std::memory_order_relaxed);
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace vesk_http::allocation_failure_test {

namespace {

using namespace std::chrono_literals;
using client_calls::Answer;
using client_calls::shown;

// A liveness bound for one call, with a loaded machine's room.
constexpr auto kCallEnds = 30s;
constexpr unsigned kLivenessSeconds = 300;
constexpr std::string_view kBody = "the answer";
// What the runtime logs when an exception leaves a completion handler.
constexpr std::string_view kEscaped =
    "operation failed outside its task; that task is dropped and the runtime goes on";

// An error a failed allocation may end a call with: the exchange's own, or
// the error of the step it failed in (the race of addresses, the handshake,
// the write or the read, whose operation could not start: ENOMEM; the
// lookup of a name, when no thread can be started for it).
bool for_want_of_memory(const HttpError& e) {
  if (e.kind == HttpErrorKind::Io && e.message == "exchange failed: out of memory") return true;
  return e.message.ends_with(": " + brelk::os_error_text(ENOMEM)) ||
         (e.kind == HttpErrorKind::Resolve && e.message.ends_with(": std::bad_alloc"));
}

// The forms of a call swept on an event loop of the runtime's.
struct Form {
  const char* name;
  bool tls;
  bool secret;  // through send_secret, its plaintext copies watched
};
constexpr Form kForms[] = {
    {"plain", false, false},
    {"TLS", true, false},
    {"secret-carrying", false, true},
};

std::string_view body_of(const Form& form) { return form.secret ? kSecretAnswer : kBody; }

// The test's own work on the event loop's thread: neither counted, failed
// nor searched.
class Uncounted {
 public:
  Uncounted() noexcept : was_(t_event_loop) { t_event_loop = false; }
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;
  ~Uncounted() { t_event_loop = was_; }

 private:
  bool was_;
};

// The secret-carrying call as the token exchange makes it: a credential
// header and a form body, the answer in zeroizing storage, shown here as a
// plain answer. Only send_secret's own allocations are counted.
boost::asio::awaitable<Answer> post_secret(ClientOptions o, std::string url) {
  const Client client(std::move(o));
  SecretRequest request;
  {
    const Uncounted uncounted;
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", std::string(kCredential));
    request.body = brelk::SecretBytes::from_string(kForm);
  }
  auto r = co_await send_secret(client, std::move(request));
  const Uncounted uncounted;
  if (!r) co_return std::unexpected(std::move(r.error()));
  Response answer;
  answer.status = r->status;
  answer.body = std::string(r->body.view());
  co_return answer;
}

// One call with the k-th allocation on the event loop failing (k = 0: none),
// and the allocations it made.
struct Run {
  std::optional<Answer> answer;  // none: the call came back with no result
  std::string failure;           // why there is no answer
  std::uint64_t allocations = 0;
  std::string unwiped;           // the watched secrets found in freed blocks
};

Run call(brelk::async::Runtime& rt, const Form& form, const ClientOptions& o, const std::string& url, std::uint64_t k) {
  g_count = 0;
  g_fail_at = k;
  g_unwiped = 0;
  g_scanning = form.secret;
  g_counting = true;
  auto pending = form.secret ? boost::asio::co_spawn(rt.executor(), post_secret(o, url), boost::asio::use_future)
                             : client_calls::start_call(rt, o, url);
  Run run;
  if (pending.wait_for(kCallEnds) != std::future_status::ready) {
    run.failure = fmt::format("no result within {} s", kCallEnds.count());
  } else {
    try {
      run.answer = pending.get();
    } catch (const std::exception& e) {
      run.failure = fmt::format("no result: {}", e.what());
    }
  }
  g_counting = false;
  g_scanning = false;
  g_fail_at = 0;
  run.allocations = g_count;
  for (std::size_t i = 0; i < std::size(kWatched); ++i)
    if ((g_unwiped & (1u << i)) != 0) run.unwiped += (run.unwiped.empty() ? "" : ", ") + std::string(kWatched[i]);
  return run;
}

std::string answered_in_full(const Answer& a, std::string_view body = kBody) {
  if (a && a->status == 200 && a->body == body) return "";
  return shown(a);
}

// A runtime of one thread whose thread counts its allocations.
std::optional<brelk::async::Runtime> counted_runtime() {
  auto rt = brelk::async::Runtime::start(1);
  if (!rt) return std::nullopt;
  rt->block_on([]() -> boost::asio::awaitable<void> {
    t_event_loop = true;
    co_return;
  }());
  return std::move(*rt);
}

// The call with the k-th allocation failing, on an event loop of its own
// that has run nothing before (the first socket, timer and service of a
// loop allocate too), and what the next call on that loop gets.
std::string failing_call(const Form& form, const ClientOptions& o, const std::string& url, std::uint64_t k,
                         std::uint64_t* allocations) {
  auto rt = counted_runtime();
  if (!rt) return "no runtime";
  const Run failing = call(*rt, form, o, url, k);
  *allocations = failing.allocations;
  std::string out;
  if (!failing.answer) out = failing.failure;
  else if (!*failing.answer && !for_want_of_memory(failing.answer->error())) out = shown(*failing.answer);
  else if (*failing.answer) out = answered_in_full(*failing.answer, body_of(form));
  const auto also = [&out](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  if (!failing.unwiped.empty()) also("freed unwiped: " + failing.unwiped);
  // The event loop goes on: the next call, with nothing failing, is answered.
  const Run after = call(*rt, form, o, url, 0);
  if (!after.answer) also("the next call: " + after.failure);
  else if (auto wrong = answered_in_full(*after.answer, body_of(form)); !wrong.empty()) also("the next call: " + wrong);
  if (!after.unwiped.empty()) also("the next call freed unwiped: " + after.unwiped);
  return out;
}

std::string sweep(const Form& form) {
  const brelk::log::Capture log;

  std::optional<testing::TestServer> server;
  if (form.tls) server.emplace(test_pki::pki().localhost);
  else server.emplace();
  server->route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply(200, {}, std::string(kBody)); });
  // The secret is answered only when the request arrived as it was given.
  server->route("POST", "/", [](const testing::RecordedRequest& r) {
    if (r.header("authorization") != kCredential || r.body != kForm) return testing::Reply(400, {}, "not as sent");
    return testing::Reply(200, {}, std::string(kSecretAnswer));
  });
  // TLS to the server's name, so the call also looks it up.
  const std::string url = server->base_url() + "/";
  ClientOptions o = form.tls ? test_pki::trusting_test_ca() : ClientOptions{};
  o.allow_plain_loopback = true;
  o.total_timeout = 20000ms;

  // The first call builds what the process keeps for every later one (the
  // TLS context, the session to resume): the next one is counted.
  std::uint64_t n = 0;
  if (auto first = failing_call(form, o, url, 0, &n); !first.empty()) return "the first call: " + first;
  if (auto counted = failing_call(form, o, url, 0, &n); !counted.empty()) return "the counted call: " + counted;
  if (n == 0) return "the counted call made no allocation on its event loop";

  std::string failures;
  for (std::uint64_t k = 1; k <= n; ++k) {
    std::uint64_t made = 0;
    if (auto failed = failing_call(form, o, url, k, &made); !failed.empty())
      failures += fmt::format("allocation {} of {}: {}\n", k, n, failed);
  }
  for (const auto& escaped : log.find(kEscaped))
    failures += "an exception left a completion handler: " + escaped.get("error").value_or("?") + "\n";
  std::printf("%s: %llu allocations\n", form.name, static_cast<unsigned long long>(n));
  return failures;
}

// The synchronous form runs its own event loop on the caller's thread: there
// the k-th allocation of the whole call, its loop's own included, fails.
std::string blocking_sweep() {
  const brelk::log::Capture log;
  testing::TestServer server;
  server.route("GET", "/", [](const testing::RecordedRequest&) { return testing::Reply(200, {}, std::string(kBody)); });
  ClientOptions o;
  o.allow_plain_loopback = true;
  o.total_timeout = 20000ms;
  const Request request{"GET", server.base_url() + "/", {}, {}};
  t_event_loop = true;

  const auto counted = [&](std::uint64_t k, std::uint64_t* made) {
    // Made before counting starts: only the call's own allocations count.
    Client client(o);
    Request copy = request;
    std::optional<Answer> answer;
    std::string failure;
    g_count = 0;
    g_fail_at = k;
    g_counting = true;
    try {
      answer.emplace(send_blocking(client, std::move(copy)));
    } catch (const std::exception& e) {
      failure = fmt::format("no result: {}", e.what());
    }
    g_counting = false;
    g_fail_at = 0;
    *made = g_count;
    if (!answer) return failure;
    if (!*answer && for_want_of_memory(answer->error())) return std::string();
    return answered_in_full(*answer);
  };
  // The first call builds what the process keeps; the next one is counted.
  std::uint64_t n = 0;
  if (auto first = counted(0, &n); !first.empty()) return "the first call: " + first;
  if (auto second = counted(0, &n); !second.empty()) return "the counted call: " + second;
  if (n == 0) return std::string("the counted call made no allocation");
  std::string failures;
  for (std::uint64_t k = 1; k <= n; ++k) {
    std::uint64_t made = 0;
    if (auto failed = counted(k, &made); !failed.empty()) failures += fmt::format("allocation {} of {}: {}\n", k, n, failed);
  }
  for (const auto& escaped : log.find(kEscaped))
    failures += "an exception left a completion handler: " + escaped.get("error").value_or("?") + "\n";
  std::printf("blocking: %llu allocations\n", static_cast<unsigned long long>(n));
  return failures;
}

TEST(HttpAllocationFailure, EachAllocationOfACallFailingEndsOnlyThatCall) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    test_support::expect_case_in_child(kLivenessSeconds, [&form] { return sweep(form); });
  }
  SCOPED_TRACE("blocking");
  test_support::expect_case_in_child(kLivenessSeconds, [] { return blocking_sweep(); });
}

// A body far larger than any allocation the call makes before its request's
// bytes, which hold it and the credential.
constexpr std::size_t kPadding = 64 * 1024;

// A POST carrying the credential and a padded body, in the plain or the
// secret-carrying form, cancelled by its caller from inside the allocation
// of the request's bytes.
boost::asio::awaitable<Answer> cancelled_post(bool secret, ClientOptions o, std::string url) {
  const Client client(std::move(o));
  std::string body;
  {
    const Uncounted uncounted;
    body.assign(kPadding, 'p');
  }
  const std::size_t cancel_from = body.size() + kCredential.size();
  if (secret) {
    SecretRequest request;
    {
      const Uncounted uncounted;
      request.url = std::move(url);
      request.headers.emplace_back("Authorization", std::string(kCredential));
      request.body = brelk::SecretBytes::from_string(body);
    }
    g_cancel_from = cancel_from;
    auto r = co_await send_secret(client, std::move(request));
    const Uncounted uncounted;
    if (!r) co_return std::unexpected(std::move(r.error()));
    Response answer;
    answer.status = r->status;
    co_return answer;
  }
  Request request;
  {
    const Uncounted uncounted;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", std::string(kCredential));
    request.body = std::move(body);
  }
  g_cancel_from = cancel_from;
  co_return co_await client.send(std::move(request));
}

std::string cancelled_while_writing(const Form& form) {
  std::optional<testing::TestServer> server;
  if (form.tls) server.emplace(test_pki::pki().localhost);
  else server.emplace();
  server->route("POST", "/", [](const testing::RecordedRequest&) { return testing::Reply(200, {}, "taken"); });
  ClientOptions o = form.tls ? test_pki::trusting_test_ca() : ClientOptions{};
  o.allow_plain_loopback = true;
  o.total_timeout = 20000ms;
  auto rt = counted_runtime();
  if (!rt) return "no runtime";

  boost::asio::cancellation_signal signal;
  g_cancel = &signal;
  g_unwiped = 0;
  g_scanning = true;
  auto pending = boost::asio::co_spawn(rt->executor(), cancelled_post(form.secret, o, server->base_url() + "/"),
                                       boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  std::string out;
  const auto also = [&out](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  if (pending.wait_for(kCallEnds) != std::future_status::ready) return fmt::format("no result within {} s", kCallEnds.count());
  g_scanning = false;
  if (g_cancel_from != 0) also("the call made no allocation as large as its request");
  try {
    if (auto r = pending.get(); r) also("the cancelled call was answered: " + shown(r));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) also(std::string("the cancelled call threw ") + e.what());
  } catch (const std::exception& e) {
    also(std::string("the cancelled call threw ") + e.what());
  }
  if (!server->requests().empty()) also("the request reached the server");
  for (std::size_t i = 0; i < std::size(kWatched); ++i)
    if ((g_unwiped & (1u << i)) != 0) also("freed unwiped: " + std::string(kWatched[i]));
  return out;
}

TEST(HttpCancelledWrite, ACallCancelledAsItsRequestIsMadeStillWipesItsBytes) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    test_support::expect_case_in_child(kLivenessSeconds, [&form] { return cancelled_while_writing(form); });
  }
}

}  // namespace

}  // namespace vesk_http::allocation_failure_test
