#include "common/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
#include "common/async_strand.hpp"

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {
std::atomic<void (*)()> lookup_handed_over{nullptr};
}  // namespace detail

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
// its answer. The waiter belongs to that event loop: its sender (the
// channel, the scheduler a send wakes and, through a receive's completion,
// the waiting frame) and its executor (a strand's last hold) are sent on or
// dropped only on that loop's threads or on the thread shutting the loop
// down, never on a lookup's thread and never under the registry's lock. The
// registry holds it from its join until the loop takes it back (the call
// left, the loop's bell rang, or the loop shut down); a lookup's thread
// only moves it between the registry's lists.
struct Waiter {
  Waiter(LoopWaiters& l, asio::any_io_executor e, OneshotSender<SharedAnswer> s)
      : loop(&l), ex(std::move(e)), sender(std::move(s)) {}

  std::uint64_t number = 0;  // set under Registry::mu_ as it joins
  LoopWaiters* const loop;
  const asio::any_io_executor ex;
  OneshotSender<SharedAnswer> sender;
  // Under Registry::mu_ until its loop takes it back: the answer (none when
  // the lookup had no memory for one), and the next waiter of the chain it
  // is on (its loop's answered waiters, or those a shutdown took out), so
  // that moving it allocates nothing.
  SharedAnswer answer;
  std::shared_ptr<Waiter> next;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// One name being looked up, and the callers waiting for its answer.
struct Lookup {
  // Who started it (empty: the process itself): its share holds the lookup
  // until the resolver answers.
  std::string requester;
  // Under Registry::mu_: the callers not yet handed their answer.
  std::vector<WaiterPtr> waiters;
};

// Drops a chain of waiters taken out under the lock, after it was released
// (each may close a channel, and with it end a frame that leaves).
void drop_chain(WaiterPtr head) noexcept {
  while (head) head = std::exchange(head->next, nullptr);
}

// The lookups' hold on one event loop, as a service of that loop. Asio
// shuts a loop's services down newest first, so this one's shutdown comes
// before its scheduler's, which the loop makes first of all: while it has
// not run, the scheduler takes posts from any thread; once it has run (under
// the registry's lock), no lookup touches the loop again. A strand's service
// may shut down before or after it, so a lookup never posts into a strand:
// it rings the loop's bell, a handler queued on the scheduler itself, which
// hands the answers to their callers' executors from the loop's own thread.
class LoopWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LoopWaiters(asio::io_context& io) : asio::execution_context::service(io), scheduler(io.get_executor()) {}

  const asio::io_context::executor_type scheduler;

  // Under Registry::mu_ from here on.
  // The loop has begun to shut down.
  bool down = false;
  // Waiters whose answer is in, for the bell to hand over.
  WaiterPtr answered;
  // A bell is queued on the scheduler, and will take `answered`.
  bool bell_queued = false;
  // The bell could not be queued (no memory): the loop is on the registry's
  // list of loops to ring again.
  bool unrung = false;
  LoopWaiters* next_unrung = nullptr;

 private:
  void shutdown() override;
};

asio::execution_context::id LoopWaiters::id;

// The answer's way to one caller, posted to the caller's executor by its
// loop's bell and run there. A delivery dropped unrun (its strand shutting
// down) drops its waiter on the thread shutting the loop down, which the
// call reads as no answer.
class Deliver {
 public:
  explicit Deliver(WaiterPtr waiter) : waiter_(std::move(waiter)) {}

  // Nothing thrown leaves it: a send that fails closes the sender as it
  // goes, which the caller reads as no answer, as it does a lookup that had
  // no memory for its answer.
  void operator()() noexcept {
    const WaiterPtr waiter = std::move(waiter_);
    OneshotSender<SharedAnswer> sender = std::move(waiter->sender);
    if (!waiter->answer) return;
    try {
      sender.send(std::move(waiter->answer));
    } catch (...) {
    }
  }

 private:
  WaiterPtr waiter_;
};

// The names being looked up now, each on a thread of its own. A thread per
// name rather than a pool: a name the resolver never answers holds its
// thread until the system resolver gives up (timeout x attempts x
// nameservers, tens of seconds), and a fixed pool of them would queue every
// other name, /etc/hosts ones included, behind it.
//
// A lookup's thread does nothing to an event loop but queue a bell on its
// scheduler: under the lock it moves each waiter onto its loop's chain of
// answered waiters and, unless one is queued already, queues that loop's
// bell. It holds no waiter of its own at any time, so nothing of a loop is
// ever let go on it, and whether the bell runs (the loop takes the chain)
// or the loop shuts down (its shutdown takes the chain, and the scheduler's
// drops the bell unrun) is decided under the lock alone. A waiter also
// leaves when its call stops waiting (leave) or its loop shuts down before
// the answer came (forget); whatever drops a waiter does so after the lock
// is released.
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
  // for `requester` when none is under way. Fails past the bound on names in
  // flight or past the requester's share, when `loop` is shutting down, or
  // when no thread could be started; a lookup that cannot start leaves
  // nothing behind, whatever was thrown.
  std::expected<Ticket, Error> join(const std::string& host, const std::string& requester, LoopWaiters& loop,
                                    asio::any_io_executor ex, OneshotSender<SharedAnswer> sender);

  // The waiter of `ticket` stops waiting (answered, past its deadline,
  // cancelled, or its frame destroyed with its event loop): a stalled
  // lookup then holds nothing of it, however many callers come and go
  // before it ends. One already answered stays on its loop's chain, which
  // the loop empties.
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

  // On the loop, when its bell runs: the answered waiters are taken back,
  // and each is handed its answer on its own executor.
  void ring(LoopWaiters& loop) noexcept;

  // `loop` is shutting down: its waiters are taken out of every lookup and
  // off its chain of answered ones, and no waiter of it joins from now on.
  // Their senders go (closed) on the thread shutting the loop down, once the
  // lock is released.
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
    if (const auto hook = detail::lookup_handed_over.load()) hook();
  }

  // On the lookup's thread: the name is no longer in flight (the next call
  // for it starts afresh), and each caller still waiting is put on its
  // loop's chain of answered waiters, whose bell is queued. A bell that
  // could not be queued (no memory) is tried again a little later, until
  // every such loop has been rung or has shut down.
  void finish(const std::string& host, Lookup& done, const SharedAnswer& answer) noexcept;

  // Under mu_: queues `loop`'s bell on its scheduler, or puts the loop on
  // the list of those to ring again. Whatever a failed post threw away held
  // nothing of the loop.
  void queue_bell(LoopWaiters& loop) noexcept;

  // Under mu_: takes `loop` off the list of loops to ring again.
  void unlist(LoopWaiters& loop) noexcept;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> in_flight_;
  // Per named requester, the lookups it started that are still in flight;
  // a requester with none has no entry.
  std::unordered_map<std::string, std::size_t> started_by_;
  // Their sum: the lookups named requesters started, all of them together.
  std::size_t named_in_flight_ = 0;
  // Every lookup whose thread has not handed its answer over yet: where
  // forget looks for a loop's waiters.
  std::vector<Lookup*> live_;
  // Loops whose bell could not be queued, chained through next_unrung.
  LoopWaiters* unrung_ = nullptr;
  std::uint64_t joined_ = 0;
};

void LoopWaiters::shutdown() { Registry::process_wide().forget(*this); }

// Queued on a loop's scheduler; holds nothing but the loop's address, so
// dropping it unrun (the scheduler shutting down) lets nothing go.
class Bell {
 public:
  explicit Bell(LoopWaiters& loop) noexcept : loop_(&loop) {}
  void operator()() const noexcept { Registry::process_wide().ring(*loop_); }

 private:
  LoopWaiters* loop_;
};

std::expected<Registry::Ticket, Error> Registry::join(const std::string& host, const std::string& requester,
                                                      LoopWaiters& loop, asio::any_io_executor ex,
                                                      OneshotSender<SharedAnswer> sender) {
  // Made, and dropped when the join fails, outside the lock.
  auto waiter = std::make_shared<Waiter>(loop, std::move(ex), std::move(sender));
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
    if (!requester.empty()) {
      if (named_in_flight_ >= kMaxNamesInFlight - kNamesKeptForTheProcess)
        return std::unexpected(Error("too many host name lookups in flight for named requesters (" +
                                     std::to_string(kMaxNamesInFlight - kNamesKeptForTheProcess) + " of " +
                                     std::to_string(kMaxNamesInFlight) + "; the other " +
                                     std::to_string(kNamesKeptForTheProcess) +
                                     " are kept for the process's own); try again when some have ended"));
      const auto share = started_by_.find(requester);
      if (share != started_by_.end() && share->second >= kMaxNamesPerRequester)
        return std::unexpected(Error("too many host name lookups in flight for " + requester + " (" +
                                     std::to_string(kMaxNamesPerRequester) + "); try again when some have ended"));
    }
    pending = std::make_shared<Lookup>();
    pending->requester = requester;
    pending->waiters.push_back(waiter);
    // Room for it first: once its thread runs, recording it cannot fail.
    if (live_.size() == live_.capacity()) live_.reserve(2 * live_.size() + 8);
    std::size_t* started = nullptr;
    if (!requester.empty()) started = &started_by_.try_emplace(requester, 0).first->second;
    // An entry this join made stays only once its lookup runs.
    const auto drop_new_share = [&] {
      if (started != nullptr && *started == 0) started_by_.erase(requester);
    };
    std::unordered_map<std::string, std::shared_ptr<Lookup>>::iterator entry;
    try {
      entry = in_flight_.emplace(host, pending).first;
    } catch (...) {
      drop_new_share();
      throw;
    }
    try {
      // Until join returns, the thread's finish waits for the lock.
      std::thread([this, host, pending] { run(host, pending); }).detach();
    } catch (...) {
      // Whatever was thrown (no thread, no memory for its state), the name
      // is not left in flight with no thread to end it. The waiter is still
      // held here, so clearing the list lets nothing go under the lock.
      in_flight_.erase(entry);
      drop_new_share();
      pending->waiters.clear();
      return std::unexpected(Error("could not start a thread for the host name lookup: " +
                                   describe_failure(std::current_exception())));
    }
    if (started != nullptr) {
      ++*started;
      ++named_in_flight_;
    }
    live_.push_back(pending.get());
  }
  return Ticket{std::move(pending), number};
}

void Registry::queue_bell(LoopWaiters& loop) noexcept {
  if (loop.bell_queued || loop.unrung) return;
  try {
    asio::post(loop.scheduler, Bell(loop));
    loop.bell_queued = true;
  } catch (...) {
    loop.unrung = true;
    loop.next_unrung = std::exchange(unrung_, &loop);
  }
}

void Registry::unlist(LoopWaiters& loop) noexcept {
  if (!loop.unrung) return;
  for (LoopWaiters** at = &unrung_; *at != nullptr; at = &(*at)->next_unrung) {
    if (*at == &loop) {
      *at = loop.next_unrung;
      break;
    }
  }
  loop.unrung = false;
  loop.next_unrung = nullptr;
}

void Registry::finish(const std::string& host, Lookup& done, const SharedAnswer& answer) noexcept {
  bool again = false;
  {
    std::lock_guard lock(mu_);
    in_flight_.erase(host);
    std::erase(live_, &done);
    // The requester's share is free again only now that the resolver has
    // answered, however long ago its callers left.
    if (!done.requester.empty()) {
      if (const auto share = started_by_.find(done.requester); share != started_by_.end() && --share->second == 0)
        started_by_.erase(share);
      --named_in_flight_;
    }
    // A waiter still here has a loop that has not shut down: forget would
    // have taken it out.
    for (auto& w : done.waiters) {
      LoopWaiters& loop = *w->loop;
      w->answer = answer;
      w->next = std::move(loop.answered);
      loop.answered = std::move(w);
      queue_bell(loop);
    }
    done.waiters.clear();  // moved from: nothing is let go
    again = unrung_ != nullptr;
  }
  // Memory is short: the loops on the list are rung again a little later
  // (by whichever lookup's thread finds them there), or leave it as they
  // shut down.
  while (again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu_);
    LoopWaiters* loops = std::exchange(unrung_, nullptr);
    while (loops != nullptr) {
      LoopWaiters& loop = *loops;
      loops = std::exchange(loop.next_unrung, nullptr);
      loop.unrung = false;
      queue_bell(loop);
    }
    again = unrung_ != nullptr;
  }
}

void Registry::ring(LoopWaiters& loop) noexcept {
  WaiterPtr answered;
  {
    std::lock_guard lock(mu_);
    loop.bell_queued = false;
    answered = std::move(loop.answered);
  }
  while (answered) {
    WaiterPtr w = std::move(answered);
    answered = std::move(w->next);
    try {
      const asio::any_io_executor& ex = w->ex;  // the delivery holds the waiter, and so its executor
      asio::post(ex, Deliver(std::move(w)));
    } catch (...) {
      // No memory to post it: the waiter goes here, on its own loop, and
      // its call reads no answer.
    }
  }
}

void Registry::forget(LoopWaiters& loop) noexcept {
  WaiterPtr taken;
  WaiterPtr answered;
  {
    std::lock_guard lock(mu_);
    loop.down = true;
    for (Lookup* pending : live_) {
      for (auto& w : pending->waiters) {
        if (w->loop != &loop) continue;
        w->next = std::move(taken);
        taken = std::move(w);
      }
      std::erase(pending->waiters, nullptr);
    }
    // Answered, but the bell that would have handed them over goes unrun
    // with the scheduler.
    answered = std::move(loop.answered);
    unlist(loop);
  }
  drop_chain(std::move(taken));
  drop_chain(std::move(answered));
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

asio::awaitable<std::expected<TcpAddresses, Error>> resolve_tcp(std::string host, std::uint16_t port,
                                                                std::string requester) {
  // The C library would read only the text before a NUL ("127.0.0.1\0x" as
  // the literal 127.0.0.1): a name holding one names nothing.
  if (host.find('\0') != std::string::npos) co_return std::unexpected(Error("host name holds a NUL byte"));
  // A literal needs no resolver and never blocks: answered here, it takes no
  // thread and no place among the names in flight.
  if (auto literal = lookup(host, AI_NUMERICHOST); literal) co_return at_port(std::move(literal), port);
  const auto ex = co_await asio::this_coro::executor;
  // The answer comes back through the scheduler of the loop the call runs
  // on, which only an io_context's executor (or a strand of one) names.
  asio::io_context* io = io_context_of(ex);
  if (io == nullptr) co_return std::unexpected(Error("host name lookups run only on an io_context's event loop"));
  auto [tx, rx] = oneshot<SharedAnswer>(ex);
  auto& loop = asio::use_service<LoopWaiters>(*io);
  auto ticket = Registry::process_wide().join(host, requester, loop, ex, std::move(tx));
  if (!ticket) co_return std::unexpected(ticket.error());
  const Leave leave(std::move(*ticket));
  auto got = co_await rx.receive();
  if (!got || !*got) co_return std::unexpected(Error("the host name lookup ended without an answer"));
  co_return at_port(**got, port);
}

std::size_t lookups_in_flight() { return Registry::process_wide().in_flight(); }

}  // namespace brelk::async
