#include "tqs_precompute_bin/endpoints.hpp"

#include <sys/stat.h>

#include <boost/system/error_code.hpp>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "proc_hardening/peer_gate.hpp"

namespace vesk_tqs_precompute_bin::runtime {

namespace hardening = vesk_proc_hardening;

namespace {
constexpr std::string_view kEndpointsTarget = "vesk_tqs_precompute_bin::runtime";
}

std::expected<std::size_t, brelk::Error> read_pool_size() {
  const auto value = brelk::env::read_utf8(brelk::vars::VESK_TQS_POOL_SIZE);
  std::size_t n = 1;
  if (value)
    if (auto parsed = brelk::parse_int<std::uint64_t>(*value)) n = static_cast<std::size_t>(*parsed);
  // Past 256 seats the one-byte seat numbers would repeat and two JITs would
  // share a name (and each other's approvals).
  if (n > kMaxSeats)
    return std::unexpected(brelk::Error("VESK_TQS_POOL_SIZE=" + std::to_string(n) +
                                        " exceeds the 256 seats a one-byte seat number can name — refusing to start"));
  return n;
}

std::expected<hardening::UnixListener, brelk::Error> bind_auth_socket(std::string_view path) {
  // Whoever connects first is the one authenticator this daemon ever admits:
  // the socket is created 0600 so that no other local user can be first. A
  // socket file left by a daemon that was killed is replaced, so a restart
  // is not blocked by it; a live listener or any other file is refused.
  auto listener = hardening::bind_unix_listener(path, mode_t{0177}, hardening::ExistingSocketFile::ReplaceStale);
  if (!listener)
    return std::unexpected(brelk::Error("failed to bind auth socket " + std::string(path) + ": " + listener.error().message()));
  return std::move(*listener);
}

std::expected<std::vector<JitEndpoint>, brelk::Error> bind_jit_endpoints(std::size_t n,
                                                                          const boost::asio::any_io_executor& ex) {
  std::vector<JitEndpoint> endpoints;
  endpoints.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = brelk::vars::VESK_TQS_JIT_PRECOMPUTE_SOCKET_ + std::to_string(i);
    const auto path = brelk::env::read_utf8(name);
    if (!path) return std::unexpected(brelk::Error(name + " not set — expected Supervisor to provide"));
    // A seat admits exactly one JIT: owned by our uid with mode 0600, so no
    // other local user can take the seat (or end it) by connecting first.
    auto bound = hardening::bind_peer_owned_uds(*path, hardening::own_euid());
    if (!bound) return std::unexpected(brelk::Error("bind " + *path + ": " + bound.error().message()));
    auto acceptor = hardening::into_asio_acceptor(ex, std::move(*bound));
    if (!acceptor)
      return std::unexpected(brelk::Error("register with the I/O driver " + *path + ": " + acceptor.error().message()));
    brelk::log::info(kEndpointsTarget, "JIT-precompute endpoint bound (awaiting its JIT)",
                     {brelk::log::field("jit_index", std::uint64_t{i}), brelk::log::field("sock_path", *path)});
    endpoints.push_back(JitEndpoint{static_cast<std::uint8_t>(i), std::move(*acceptor), *path});
  }
  brelk::log::info(kEndpointsTarget, "all JIT-precompute endpoints bound — JITs may start whenever",
                   {brelk::log::field("endpoints", std::uint64_t{n})});
  return endpoints;
}

}  // namespace vesk_tqs_precompute_bin::runtime
