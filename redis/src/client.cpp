#include "redis/client.hpp"

#include <hiredis/hiredis.h>

#include <random>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "common/cloexec.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"

namespace vesk_redis {
namespace {

std::string decoded(boost::urls::pct_string_view s) { return s.decode(); }

// Frees a reply after wiping every string it holds: values may be keys.
void free_wiped(redisReply* r) {
  if (!r) return;
  if (r->str && r->len > 0) brelk::secure_wipe(r->str, r->len);
  for (std::size_t i = 0; i < r->elements; ++i) {
    redisReply* e = r->element[i];
    if (e && e->str && e->len > 0) brelk::secure_wipe(e->str, e->len);
  }
  freeReplyObject(r);
}

std::string context_error(const redisContext* ctx, std::string_view fallback) {
  if (ctx && ctx->err) return ctx->errstr;
  return std::string(fallback);
}

}  // namespace

std::expected<ConnectInfo, std::string> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("the URL is not a valid URI"));
  const boost::urls::url_view& u = *parsed;
  ConnectInfo info;
  const std::string scheme = u.scheme();
  if (scheme == "rediss")
    return std::unexpected(std::string("TLS (rediss://) is not supported by this client; use redis:// or unix://"));
  if (scheme != "redis" && scheme != "unix")
    return std::unexpected(fmt::format("unsupported URL scheme {}; use redis:// or unix://", scheme));
  if (u.has_userinfo()) {
    const std::string user = decoded(u.encoded_user());
    if (!user.empty()) info.user = user;
    if (u.has_password()) info.password = brelk::SecretBytes::from_string(decoded(u.encoded_password()));
  }
  if (scheme == "unix") {
    info.unix_socket = true;
    info.host = decoded(u.encoded_path());
    if (info.host.empty()) return std::unexpected(std::string("a unix:// URL needs a socket path"));
    for (auto param : u.params()) {
      if (param.key != "db") continue;
      auto db = brelk::parse_int<std::uint32_t>(param.value);
      if (!db) return std::unexpected(std::string("the database number is not a decimal number"));
      info.db = *db;
    }
    return info;
  }
  if (u.host_type() == boost::urls::host_type::ipv6) info.host = u.host_ipv6_address().to_string();
  else info.host = decoded(u.encoded_host());
  if (info.host.empty()) return std::unexpected(std::string("a redis:// URL needs a host"));
  if (u.has_port()) {
    auto port = brelk::parse_int<std::uint32_t>(u.port());
    if (!port || *port == 0 || *port > 65535) return std::unexpected(std::string("the port is not a TCP port number"));
    info.port = static_cast<std::uint16_t>(*port);
  }
  std::string path = decoded(u.encoded_path());
  if (!path.empty() && path != "/") {
    auto db = brelk::parse_int<std::uint32_t>(std::string_view(path).substr(1));
    if (!db) return std::unexpected(std::string("the database number is not a decimal number"));
    info.db = *db;
  }
  return info;
}

Connection::Connection(Connection&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (ctx_) redisFree(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}
Connection::~Connection() {
  if (ctx_) redisFree(ctx_);
}

std::expected<Connection, std::string> Connection::open(const ConnectInfo& info) {
  redisContext* ctx = info.unix_socket ? redisConnectUnix(info.host.c_str())
                                       : redisConnect(info.host.c_str(), info.port);
  if (!ctx) return std::unexpected(std::string("cannot allocate a redis context"));
  Connection conn(ctx);
  if (ctx->err) return std::unexpected(context_error(ctx, "connect failed"));
  // hiredis opens its socket without close-on-exec; no child may inherit it.
  (void)brelk::set_cloexec(ctx->fd);
  auto command = [&](std::vector<std::string_view> argv) -> std::expected<void, std::string> {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (auto a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    if (!reply) return std::unexpected(context_error(ctx, "no reply"));
    std::expected<void, std::string> out;
    if (reply->type == REDIS_REPLY_ERROR) out = std::unexpected(std::string(reply->str, reply->len));
    free_wiped(reply);
    return out;
  };
  if (info.password) {
    std::vector<std::string_view> argv{"AUTH"};
    if (info.user) argv.push_back(*info.user);
    argv.push_back(info.password->view());
    if (auto r = command(argv); !r) return std::unexpected(r.error());
  }
  if (info.db != 0) {
    const std::string db = std::to_string(info.db);
    if (auto r = command({"SELECT", db}); !r) return std::unexpected(r.error());
  }
  return conn;
}

std::expected<HashReply, std::string> Connection::hgetall(std::string_view key) {
  const char* argv[] = {"HGETALL", key.data()};
  const std::size_t lens[] = {7, key.size()};
  auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx_, 2, argv, lens));
  if (!reply) return std::unexpected(context_error(ctx_, "no reply"));
  std::expected<HashReply, std::string> out = HashReply{};
  if (reply->type == REDIS_REPLY_ERROR) {
    out = std::unexpected(std::string(reply->str, reply->len));
  } else if (reply->type != REDIS_REPLY_ARRAY || reply->elements % 2 != 0) {
    out = std::unexpected(std::string("HGETALL answered with something other than a field list"));
  } else {
    for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
      const redisReply* name = reply->element[i];
      const redisReply* value = reply->element[i + 1];
      if (name->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) {
        out = std::unexpected(std::string("HGETALL answered with a field that is not a string"));
        break;
      }
      std::string_view field(name->str, name->len);
      if (!brelk::is_valid_utf8(field)) {
        out = std::unexpected(std::string("a field name of the hash is not valid UTF-8"));
        break;
      }
      (*out)[std::string(field)] =
          brelk::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value->str),
                                                           value->len));
    }
  }
  free_wiped(reply);
  return out;
}

std::expected<Connection, std::string> open_with_retries(const ConnectInfo& info, int attempts,
                                                         std::chrono::milliseconds base,
                                                         const std::function<void(std::chrono::nanoseconds)>& sleep) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> factor(0.0, 1.0);
  std::string last;
  for (int n = 0; n < attempts; ++n) {
    if (n > 0) {
      const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(
          std::chrono::duration<double, std::nano>(base).count() * static_cast<double>(1ull << (n - 1)) *
          factor(rng)));
      if (sleep) sleep(wait);
      else std::this_thread::sleep_for(wait);
    }
    auto conn = Connection::open(info);
    if (conn) return conn;
    last = conn.error();
  }
  return std::unexpected(last);
}

}  // namespace vesk_redis
