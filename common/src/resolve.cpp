#include "common/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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
  ::freeaddrinfo(list);
  return out;
}

Answer at_port(Answer answer, std::uint16_t port) {
  if (answer)
    for (auto& endpoint : *answer) endpoint.port(port);
  return answer;
}

// One name being looked up, and the callers waiting for its answer, each
// under the number it joined with.
struct Lookup {
  std::vector<std::pair<std::uint64_t, OneshotSender<Answer>>> waiters;  // under Registry::mu_
};

// The names being looked up now, each on a thread of its own. A thread per
// name rather than a pool: a name the resolver never answers holds its
// thread until the system resolver gives up (timeout x attempts x
// nameservers, tens of seconds), and a fixed pool of them would queue every
// other name, /etc/hosts ones included, behind it.
//
// A waiter's sender is touched only under the lock, and a waiting call takes
// its sender out (leave) before its receiver goes: so the lookup's thread
// never sends on, nor drops the last hold on, a channel whose caller is
// gone, whose event loop (and the channel's service on it) may be gone too.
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

  // Adds `waiter` to the lookup of `host`, starting one when none is under
  // way. Fails past the bound on names in flight or when no thread could be
  // started.
  std::expected<Ticket, Error> join(const std::string& host, OneshotSender<Answer> waiter) {
    std::lock_guard lock(mu_);
    const std::uint64_t number = ++joined_;
    if (auto found = in_flight_.find(host); found != in_flight_.end()) {
      found->second->waiters.emplace_back(number, std::move(waiter));
      return Ticket{found->second, number};
    }
    if (in_flight_.size() >= kMaxNamesInFlight)
      return std::unexpected(Error("too many host name lookups in flight (" + std::to_string(kMaxNamesInFlight) +
                                   "); try again when some have ended"));
    auto pending = std::make_shared<Lookup>();
    pending->waiters.emplace_back(number, std::move(waiter));
    const auto entry = in_flight_.emplace(host, pending).first;
    try {
      // Until join returns, the thread's finish waits for the lock.
      std::thread([this, host, pending] { finish(host, *pending, lookup(host, 0)); }).detach();
    } catch (const std::system_error& e) {
      in_flight_.erase(entry);
      return std::unexpected(Error(std::string("could not start a thread for the host name lookup: ") + e.what()));
    }
    return Ticket{std::move(pending), number};
  }

  // The waiter of `ticket` stops waiting (answered, past its deadline,
  // cancelled, or its event loop going away): a stalled lookup then holds
  // nothing of it, however many callers come and go before it ends.
  void leave(const Ticket& ticket) {
    std::lock_guard lock(mu_);
    std::erase_if(ticket.lookup->waiters, [&](const auto& w) { return w.first == ticket.number; });
  }

  std::size_t in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_.size();
  }

 private:
  // On the lookup's thread: the name is no longer in flight (the next call
  // for it starts afresh), and each caller still waiting gets the answer,
  // woken on its own executor.
  void finish(const std::string& host, Lookup& done, const Answer& answer) {
    std::lock_guard lock(mu_);
    in_flight_.erase(host);
    for (auto& [number, w] : done.waiters) w.send(answer);
    done.waiters.clear();
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> in_flight_;
  std::uint64_t joined_ = 0;
};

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
  auto [tx, rx] = oneshot<Answer>(co_await asio::this_coro::executor);
  auto ticket = Registry::process_wide().join(host, std::move(tx));
  if (!ticket) co_return std::unexpected(ticket.error());
  const Leave leave(std::move(*ticket));
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(Error("the host name lookup ended without an answer"));
  co_return at_port(std::move(*got), port);
}

std::size_t lookups_in_flight() { return Registry::process_wide().in_flight(); }

}  // namespace brelk::async
