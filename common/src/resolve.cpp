#include "common/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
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
// event loop it waits on, and the sender of its answer.
struct Waiter {
  std::uint64_t number = 0;
  LoopWaiters* loop = nullptr;
  OneshotSender<Answer> sender;
};

// One name being looked up, and the callers waiting for its answer.
struct Lookup {
  std::vector<Waiter> waiters;  // under Registry::mu_
};

// The names being looked up now, each on a thread of its own. A thread per
// name rather than a pool: a name the resolver never answers holds its
// thread until the system resolver gives up (timeout x attempts x
// nameservers, tens of seconds), and a fixed pool of them would queue every
// other name, /etc/hosts ones included, behind it.
//
// A waiter's sender belongs to its event loop (its channel, the service of
// that channel, the loop's scheduler that a send wakes). It is touched only
// under the lock, and taken out under the lock however its wait ends: by
// the waiting call when it stops waiting (leave, before its receiver goes),
// or by its event loop as that loop shuts down (LoopWaiters, before the
// loop's channels are abandoned). So the lookup's thread never sends on,
// wakes, nor drops the last hold on anything of a loop that is going or
// gone.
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

  // Adds `waiter`, waiting on `loop`, to the lookup of `host`, starting one
  // when none is under way. Fails past the bound on names in flight, when
  // `loop` is shutting down, or when no thread could be started; a lookup
  // that cannot start leaves nothing behind, whatever was thrown.
  std::expected<Ticket, Error> join(const std::string& host, LoopWaiters& loop, OneshotSender<Answer> waiter);

  // The waiter of `ticket` stops waiting (answered, past its deadline,
  // cancelled, or its frame destroyed with its event loop): a stalled
  // lookup then holds nothing of it, however many callers come and go
  // before it ends.
  void leave(const Ticket& ticket) {
    std::lock_guard lock(mu_);
    std::erase_if(ticket.lookup->waiters, [&](const Waiter& w) { return w.number == ticket.number; });
  }

  // `loop` is shutting down: its waiters are taken out of every lookup, and
  // no waiter of it joins from now on. Their senders go (closed) here, on
  // the thread shutting the loop down, while the loop's channels still
  // stand.
  void forget(LoopWaiters& loop) noexcept;

  std::size_t in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_.size();
  }

 private:
  // The lookup's thread. Nothing thrown may leave it (that would end the
  // process): without memory for the answer, every waiter is told the
  // lookup ended without one.
  void run(const std::string& host, Lookup& pending) noexcept {
    std::optional<Answer> answer;
    try {
      answer.emplace(lookup(host, 0));
    } catch (...) {
      answer.reset();
    }
    finish(host, pending, answer);
  }

  // On the lookup's thread: the name is no longer in flight (the next call
  // for it starts afresh), and each caller still waiting gets the answer,
  // woken on its own executor; a caller whose copy of the answer cannot be
  // made has its sender closed, which it reads as no answer.
  void finish(const std::string& host, Lookup& done, const std::optional<Answer>& answer) noexcept {
    std::lock_guard lock(mu_);
    in_flight_.erase(host);
    for (auto& w : done.waiters) {
      if (!answer) continue;
      try {
        w.sender.send(*answer);
      } catch (...) {
        // The copy failed before the sender was touched; it closes below.
      }
    }
    done.waiters.clear();
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> in_flight_;
  std::uint64_t joined_ = 0;
};

// The lookups' hold on one event loop, as a service of that loop. Asio
// shuts a loop's services down newest first, before it destroys any of
// them, and abandons each channel's pending receives in its channel
// service's shutdown, without the channel's own lock: a send after that
// would find a receiver said to wait that is no longer there. This service
// is made for a loop only once the loop has a channel of the waiting
// calls' kind (resolve_tcp makes the call's channel first), so it is newer
// than that channel service and shuts down before it: its shutdown takes
// the loop's waiters out under the registry's lock, waiting for a lookup
// that is sending to one of them to finish first.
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
                                                      OneshotSender<Answer> waiter) {
  std::lock_guard lock(mu_);
  if (loop.down) return std::unexpected(Error("the event loop of the host name lookup is shutting down"));
  const std::uint64_t number = ++joined_;
  if (auto found = in_flight_.find(host); found != in_flight_.end()) {
    found->second->waiters.push_back(Waiter{number, &loop, std::move(waiter)});
    return Ticket{found->second, number};
  }
  if (in_flight_.size() >= kMaxNamesInFlight)
    return std::unexpected(Error("too many host name lookups in flight (" + std::to_string(kMaxNamesInFlight) +
                                 "); try again when some have ended"));
  auto pending = std::make_shared<Lookup>();
  pending->waiters.push_back(Waiter{number, &loop, std::move(waiter)});
  const auto entry = in_flight_.emplace(host, pending).first;
  try {
    // Until join returns, the thread's finish waits for the lock.
    std::thread([this, host, pending] { run(host, *pending); }).detach();
  } catch (...) {
    // Whatever was thrown (no thread, no memory for its state), the name
    // is not left in flight with no thread to end it.
    in_flight_.erase(entry);
    return std::unexpected(Error("could not start a thread for the host name lookup: " +
                                 describe_failure(std::current_exception())));
  }
  return Ticket{std::move(pending), number};
}

void Registry::forget(LoopWaiters& loop) noexcept {
  std::lock_guard lock(mu_);
  loop.down = true;
  for (auto& [host, pending] : in_flight_)
    std::erase_if(pending->waiters, [&](const Waiter& w) { return w.loop == &loop; });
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
  auto [tx, rx] = oneshot<Answer>(ex);
  // After the channel: see LoopWaiters.
  auto& loop = asio::use_service<LoopWaiters>(asio::query(ex, asio::execution::context));
  auto ticket = Registry::process_wide().join(host, loop, std::move(tx));
  if (!ticket) co_return std::unexpected(ticket.error());
  const Leave leave(std::move(*ticket));
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(Error("the host name lookup ended without an answer"));
  co_return at_port(std::move(*got), port);
}

std::size_t lookups_in_flight() { return Registry::process_wide().in_flight(); }

}  // namespace brelk::async
