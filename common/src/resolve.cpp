#include "common/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/blocking_pool.hpp"

namespace brelk::async {

namespace asio = boost::asio;

namespace {

std::expected<TcpAddresses, Error> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(Error(::gai_strerror(rc)));
  TcpAddresses out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin.sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), ntohs(sin.sin_port));
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, a->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6.sin6_scope_id), ntohs(sin6.sin6_port));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

asio::awaitable<std::expected<TcpAddresses, Error>> resolve_tcp(std::string host, std::uint16_t port) {
  // Named, then moved in: passed as a temporary, GCC 12 moved the lambda
  // into the coroutine's parameter without its string's move constructor,
  // leaving the string's small buffer pointer aimed into this frame.
  auto call = [host = std::move(host), port] { return lookup(host, port); };
  auto r = co_await BlockingPool::process_wide().run(std::move(call));
  if (!r) co_return std::unexpected(Error(r.error().message()));
  co_return std::move(*r);
}

}  // namespace brelk::async
