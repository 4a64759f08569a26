// Host names to TCP addresses through the system's resolver, so /etc/hosts,
// `localhost`, resolv.conf's nameservers and options and IPv6 scope ids all
// hold as they do for any program of the host. getaddrinfo has no
// asynchronous form and no way to stop a lookup, so each name being looked
// up has a thread of its own, started for it and ended when getaddrinfo
// returns; the event loop never waits on a lookup.
//
// Calls for the same name while its lookup is under way share that lookup
// (each gets the answer at its own port), so a name the resolver never
// answers holds one thread however many calls wait for it, and lookups of
// other names, /etc/hosts ones included, go on at their own pace beside
// it. At most kMaxNamesInFlight names are looked up at once; a call for
// another name past that is refused at once rather than queued behind
// stalled ones. A lookup stays counted until the resolver answers, long
// after its callers have given up, so a requester that names itself (an
// egress broker, for its one agent) may start at most
// kMaxNamesPerRequester of them: one agent asking for slow names on purpose
// fills its own share, never the others'. Named requesters together may
// start no more than kMaxNamesInFlight - kNamesKeptForTheProcess: the rest
// is kept for the process's own calls (a supervisor's relays and uploads,
// through the HTTP client, which name no requester), so that however many
// agents stall their names, the process's own lookups still run. A caller
// that stops waiting (its
// deadline passed, its task was cancelled, its event loop is shutting down)
// leaves at once; the answer still reaches the callers that remain, and
// nothing of a loop that is going or gone. Nothing is cached: a call after a
// lookup has ended starts a new one. An address literal is answered without
// a lookup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace brelk::async {

using TcpAddresses = std::vector<boost::asio::ip::tcp::endpoint>;

// Distinct host names looked up at once, far more than a daemon's concurrent
// calls: only many names that stall at the same time come near it.
inline constexpr std::size_t kMaxNamesInFlight = 128;
// Of those, the names one named requester may have started and not yet seen
// answered.
inline constexpr std::size_t kMaxNamesPerRequester = 16;
// Of those, the names no named requester may take: the process's own
// calls (no requester) keep them, however many requesters stall together
// (it takes seven, each with its whole share, to fill what the named ones
// may hold).
inline constexpr std::size_t kNamesKeptForTheProcess = 16;

// The addresses of `host` (a name or an address literal) for `port`, in the
// resolver's order; the resolver's own text (gai_strerror) on failure, or
// "too many host name lookups in flight (128)..." past the bound, or
// "too many host name lookups in flight for {requester} (16)..." past the
// requester's share, "too many host name lookups in flight for named
// requesters (112 of 128...)..." past what named requesters together may
// hold; "host name holds a NUL byte" for a host the C library would cut
// short. `requester` names who asks, for that share; empty (the process's
// own calls, through the HTTP client) is bounded by the total alone, and
// has the names kept for the process whatever the named ones hold. A call for a name already in flight joins its lookup whoever
// started it, and counts against nobody's share. A name is looked up only
// from a coroutine on an io_context's executor or a strand of one (the
// answer comes back through that loop's own queue); on any other executor
// it is refused.
boost::asio::awaitable<std::expected<TcpAddresses, Error>> resolve_tcp(std::string host, std::uint16_t port,
                                                                       std::string requester = {});

// Names being looked up now (each holds one thread), for tests and
// diagnostics.
std::size_t lookups_in_flight();

namespace detail {
// For tests only: when set, each lookup's thread calls it once it has
// handed its answer over and released the registry, before it lets go of
// the lookup itself, so a test can put a loop's shutdown exactly there.
extern std::atomic<void (*)()> lookup_handed_over;
}  // namespace detail

}  // namespace brelk::async
