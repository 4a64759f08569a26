// A blocking Redis connection over TCP or a Unix socket (hiredis), opened
// from a URL: redis://[[user]:password@]host[:port][/db] or
// unix://[[user]:password@]/path[?db=N]. TLS (rediss://) is refused. No
// error text repeats the URL or its password.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret.hpp"

struct redisContext;

namespace vesk_redis {

struct ConnectInfo {
  bool unix_socket = false;
  std::string host{};  // TCP host (an IPv6 address without brackets) or socket path
  std::uint16_t port = 6379;
  std::optional<std::string> user{};
  std::optional<brelk::SecretBytes> password{};
  std::uint32_t db = 0;
};

// Parses the URL; the error is our own text, which never quotes the URL.
std::expected<ConnectInfo, brelk::Error> parse_url(std::string_view url);

// An HGETALL reply: field name to raw value. Values live in wiping storage,
// and hiredis's own reply buffers are wiped before they are freed.
using HashReply = std::map<std::string, brelk::SecretBytes>;

class Connection {
 public:
  // One attempt: connect, then AUTH and SELECT when the URL asks for them.
  static std::expected<Connection, brelk::Error> open(const ConnectInfo& info);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // HGETALL `key`; a field name that is not UTF-8 is an error.
  std::expected<HashReply, brelk::Error> hgetall(std::string_view key);

 private:
  explicit Connection(redisContext* ctx) : ctx_(ctx) {}
  redisContext* ctx_ = nullptr;
};

// Opens with retries: up to `attempts` tries; before retry n it sleeps
// base × 2^(n−1) × U(0,1) through `sleep`. The last attempt's error text
// when all fail.
std::expected<Connection, brelk::Error> open_with_retries(
    const ConnectInfo& info, int attempts = 7, std::chrono::milliseconds base = std::chrono::milliseconds(200),
    const std::function<void(std::chrono::nanoseconds)>& sleep = {});

}  // namespace vesk_redis
