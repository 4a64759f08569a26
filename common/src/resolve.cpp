#include "common/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async_contain.hpp"
#include "common/async_oneshot.hpp"

namespace brelk::async {

namespace asio = boost::asio;

namespace {

using Answer = std::expected<TcpAddresses, Error>;
// The one answer of a lookup, shared by its callers: each copies it on its
// own coroutine, where a copy there is no memory for fails that call alone.
using SharedAnswer = std::shared_ptr<const Answer>;

// getaddrinfo's answer for `host` with `flags`, every address at port 0 (the
// port is each caller's own, set on its copy). A port never changes what is
// looked up, so one lookup serves every caller of the name.
Answer lookup(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(Error(::gai_strerror(rc)));
  // Freed however this ends (an allocation below may throw).
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(list, &::freeaddrinfo);
  TcpAddresses out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin.sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), 0);
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, a->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6.sin6_scope_id), 0);
    }
  }
  return out;
}

Answer at_port(Answer answer, std::uint16_t port) {
  if (answer)
    for (auto& endpoint : *answer) endpoint.port(port);
  return answer;
}

class LoopWaiters;

// A caller waiting for a name's answer: the number it joined with, the
// event loop it waits on, the executor its call runs on, and the sender of
// its answer. The sender belongs to that event loop (its channel, the
// channel's service, the scheduler a send wakes, and, through a receive's
// completion, the waiting frame): it is sent on or dropped only on that
// loop, never by a lookup's thread, and never under the registry's lock.
struct Waiter {
  Waiter(std::uint64_t n, LoopWaiters& l, asio::any_io_executor e, OneshotSender<SharedAnswer> s)
      : number(n), loop(&l), ex(std::move(e)), sender(std::move(s)) {}

  std::uint64_t number;  // set under Registry::mu_ as it joins
  LoopWaiters* const loop;
  const asio::any_io_executor ex;
  OneshotSender<SharedAnswer> sender;
  // Set when a delivery posted to `ex` was destroyed without running (its
  // executor is shutting down): the waiter stays with the registry, whose
  // loop shutdown takes it out on the loop's own thread.
  std::atomic<bool> undelivered{false};
  // Under Registry::mu_, only while its loop shuts down: the waiters taken
  // out, chained so that taking them out allocates nothing.
  std::shared_ptr<Waiter> next_taken;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// One name being looked up, and the callers waiting for its answer.
struct Lookup {
  // Under Registry::mu_: the callers not yet handed their answer.
  std::vector<WaiterPtr> waiters;
};

// Drops a chain of waiters taken out under the lock, after it was released
// (each may close a channel, and with it end a frame that leaves).
void drop_chain(WaiterPtr head) noexcept {
  while (head) head = std::exchange(head->next_taken, nullptr);
}

// The answer's way to one caller: posted to the caller's executor by the
// lookup's thread, run there. The lookup's thread keeps its own hold on
// the waiter until the post has gone through, so a delivery that fails to
// post, or is dropped by an executor that is shutting down, never drops the
// last hold (and the sender with it) on that thread.
class Deliver {
 public:
  Deliver(WaiterPtr waiter, SharedAnswer answer)
      : waiter_(std::move(waiter)), answer_(std::move(answer)) {}
  Deliver(Deliver&& other) noexcept = default;
  Deliver& operator=(Deliver&&) = delete;
  Deliver(const Deliver&) = delete;
  ~Deliver() {
    if (waiter_) waiter_->undelivered.store(true);
  }

  // On the caller's executor. Nothing thrown leaves it: a send that fails
  // closes the sender as it goes, which the caller reads as no answer, as it
  // does a lookup that had no memory for its answer.
  void operator()() noexcept {
    const WaiterPtr waiter = std::move(waiter_);
    OneshotSender<SharedAnswer> sender = std::move(waiter->sender);
    if (!answer_) return;
    try {
      sender.send(std::move(answer_));
    } catch (...) {
    }
  }

 private:
  WaiterPtr waiter_;
  SharedAnswer answer_;
};

// The names being looked up now, each on a thread of its own. A thread per
// name rather than a pool: a name the resolver never answers holds its
// thread until the system resolver gives up (timeout x attempts x
// nameservers, tens of seconds), and a fixed pool of them would queue every
// other name, /etc/hosts ones included, behind it.
//
// A lookup's thread hands each waiter its answer by posting a Deliver to
// the waiter's executor under the lock, and does nothing else to any event
// loop: it never sends on a channel, wakes a receive nor destroys a frame,
// so a loop that shuts down in any order of its services (strands made
// before or after the first lookup) finds no other thread inside it. A
// waiter leaves the registry under the lock once its delivery is posted,
// when its call stops waiting (leave), or when its loop shuts down (forget,
// which also takes a waiter whose delivery that shutdown dropped). Whatever
// drops a sender does so after the lock is released.
class Registry {
 public:
  // Made on first use and never destroyed: a lookup thread still inside
  // getaddrinfo at exit must find it there, and exit must not wait for it.
  static Registry& process_wide() {
    static Registry* registry = new Registry;
    return *registry;
  }

  struct Ticket {
    std::shared_ptr<Lookup> lookup;
    std::uint64_t number = 0;
  };

  // Adds a waiter on `ex` (of `loop`) to the lookup of `host`, starting one
  // when none is under way. Fails past the bound on names in flight, when
  // `loop` is shutting down, or when no thread could be started; a lookup
  // that cannot start leaves nothing behind, whatever was thrown.
  std::expected<Ticket, Error> join(const std::string& host, LoopWaiters& loop, asio::any_io_executor ex,
                                    OneshotSender<SharedAnswer> sender);

  // The waiter of `ticket` stops waiting (answered, past its deadline,
  // cancelled, or its frame destroyed with its event loop): a stalled
  // lookup then holds nothing of it, however many callers come and go
  // before it ends.
  void leave(const Ticket& ticket) noexcept {
    WaiterPtr gone;
    {
      std::lock_guard lock(mu_);
      auto& waiters = ticket.lookup->waiters;
      const auto found = std::ranges::find_if(waiters, [&](const WaiterPtr& w) { return w->number == ticket.number; });
      if (found == waiters.end()) return;
      gone = std::move(*found);
      waiters.erase(found);
    }
  }

  // `loop` is shutting down: its waiters are taken out of every lookup, and
  // no waiter of it joins from now on. Their senders go (closed) on the
  // thread shutting the loop down, once the lock is released.
  void forget(LoopWaiters& loop) noexcept;

  std::size_t in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_.size();
  }

 private:
  // The lookup's thread. Nothing thrown may leave it (that would end the
  // process): without memory for the answer, every waiter is told the
  // lookup ended without one.
  void run(const std::string& host, const std::shared_ptr<Lookup>& pending) noexcept {
    SharedAnswer answer;
    try {
      answer = std::make_shared<const Answer>(lookup(host, 0));
    } catch (...) {
      answer.reset();
    }
    finish(host, *pending, answer);
  }

  // On the lookup's thread: the name is no longer in flight (the next call
  // for it starts afresh), and each caller still waiting is handed the
  // answer on its own executor. A delivery that could not be posted (no
  // memory) is tried again a little later, until every waiter has been
  // handed its answer or has gone.
  void finish(const std::string& host, Lookup& done, const SharedAnswer& answer) noexcept;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> in_flight_;
  // Every lookup whose thread runs, in flight or still handing out its
  // answer: where forget looks for a loop's waiters.
  std::vector<Lookup*> live_;
  std::uint64_t joined_ = 0;
};

// The lookups' hold on one event loop, as a service of that loop: Asio
// shuts a loop's services down before it destroys any of them, and this
// one's shutdown comes before the scheduler's (which is older than any
// service made later), so once it has taken the loop's waiters out no
// lookup posts to the loop again.
class LoopWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LoopWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Under Registry::mu_: the loop has begun to shut down.
  bool down = false;

 private:
  void shutdown() override { Registry::process_wide().forget(*this); }
};

asio::execution_context::id LoopWaiters::id;

std::expected<Registry::Ticket, Error> Registry::join(const std::string& host, LoopWaiters& loop,
                                                      asio::any_io_executor ex, OneshotSender<SharedAnswer> sender) {
  // Made, and dropped when the join fails, outside the lock.
  auto waiter = std::make_shared<Waiter>(0, loop, std::move(ex), std::move(sender));
  std::shared_ptr<Lookup> pending;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    if (loop.down) return std::unexpected(Error("the event loop of the host name lookup is shutting down"));
    number = ++joined_;
    waiter->number = number;
    if (auto found = in_flight_.find(host); found != in_flight_.end()) {
      found->second->waiters.push_back(waiter);
      return Ticket{found->second, number};
    }
    if (in_flight_.size() >= kMaxNamesInFlight)
      return std::unexpected(Error("too many host name lookups in flight (" + std::to_string(kMaxNamesInFlight) +
                                   "); try again when some have ended"));
    pending = std::make_shared<Lookup>();
    pending->waiters.push_back(waiter);
    // Room for it first: once its thread runs, recording it cannot fail.
    if (live_.size() == live_.capacity()) live_.reserve(2 * live_.size() + 8);
    const auto entry = in_flight_.emplace(host, pending).first;
    try {
      // Until join returns, the thread's finish waits for the lock.
      std::thread([this, host, pending] { run(host, pending); }).detach();
    } catch (...) {
      // Whatever was thrown (no thread, no memory for its state), the name
      // is not left in flight with no thread to end it.
      in_flight_.erase(entry);
      pending->waiters.clear();
      return std::unexpected(Error("could not start a thread for the host name lookup: " +
                                   describe_failure(std::current_exception())));
    }
    live_.push_back(pending.get());
  }
  return Ticket{std::move(pending), number};
}

void Registry::finish(const std::string& host, Lookup& done, const SharedAnswer& answer) noexcept {
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (first) in_flight_.erase(host);
      first = false;
      for (auto& w : done.waiters) {
        try {
          w->undelivered.store(false);
          asio::post(w->ex, Deliver(w, answer));
        } catch (...) {
          continue;  // no memory to post it: tried again below
        }
        // Dropped at once by an executor that is shutting down: the loop's
        // shutdown takes it out. Otherwise the delivery holds the waiter,
        // and this hold goes (never the last one with a sender in it).
        if (!w->undelivered.load()) w.reset();
      }
      std::erase(done.waiters, nullptr);
      if (done.waiters.empty()) {
        std::erase(live_, &done);
        return;
      }
    }
    // Memory is short, or a waiter's loop is shutting down: both pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Registry::forget(LoopWaiters& loop) noexcept {
  WaiterPtr taken;
  {
    std::lock_guard lock(mu_);
    loop.down = true;
    for (Lookup* pending : live_) {
      for (auto& w : pending->waiters) {
        if (w->loop != &loop) continue;
        w->next_taken = std::move(taken);
        taken = std::move(w);
      }
      std::erase(pending->waiters, nullptr);
    }
  }
  drop_chain(std::move(taken));
}

// Leaves the lookup when the waiting call's frame goes, whatever ends it;
// declared after the receiver, so it goes first.
class Leave {
 public:
  explicit Leave(Registry::Ticket ticket) : ticket_(std::move(ticket)) {}
  ~Leave() { Registry::process_wide().leave(ticket_); }
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

 private:
  Registry::Ticket ticket_;
};

}  // namespace

asio::awaitable<std::expected<TcpAddresses, Error>> resolve_tcp(std::string host, std::uint16_t port) {
  // A literal needs no resolver and never blocks: answered here, it takes no
  // thread and no place among the names in flight.
  if (auto literal = lookup(host, AI_NUMERICHOST); literal) co_return at_port(std::move(literal), port);
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = oneshot<SharedAnswer>(ex);
  auto& loop = asio::use_service<LoopWaiters>(asio::query(ex, asio::execution::context));
  auto ticket = Registry::process_wide().join(host, loop, ex, std::move(tx));
  if (!ticket) co_return std::unexpected(ticket.error());
  const Leave leave(std::move(*ticket));
  auto got = co_await rx.receive();
  if (!got || !*got) co_return std::unexpected(Error("the host name lookup ended without an answer"));
  co_return at_port(**got, port);
}

std::size_t lookups_in_flight() { return Registry::process_wide().in_flight(); }

}  // namespace brelk::async
