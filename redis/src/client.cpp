#include "redis/client.hpp"

#include <hiredis/hiredis.h>

#include <optional>
#include <random>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "common/cloexec.hpp"
#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/parse_int.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "common/wiping.hpp"
#include "url/url.hpp"

namespace vesk_redis {
namespace {

using brelk::codec::percent_decode_into;

std::string percent_decoded(std::string_view s) {
  std::string out;
  percent_decode_into(s, out);
  return out;
}

// The password, decoded straight into wiped storage.
brelk::SecretBytes decoded_secret(std::string_view s) {
  brelk::WipedBuffer bytes;
  bytes.reserve(s.size());
  percent_decode_into(s, bytes);
  return brelk::SecretBytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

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

std::expected<ConnectInfo, brelk::Error> parse_url(std::string_view url) {
  // Read by the one URL reader of the system; its refusal reasons may quote
  // part of the authority, where the password is, so none is repeated.
  const auto not_a_url = [] {
    return std::unexpected(brelk::Error(
        "the URL is not a valid URL; write redis://[[user]:password@]host[:port][/db] or "
        "unix://[[user]:password@]/path[?db=N]"));
  };
  // The Unix-socket form puts its credentials before an empty host
  // ("unix://user:pw@/path"), which a URL reader refuses (credentials
  // without a host): they are read on their own, as the user information of
  // a URL with a stand-in host, and the rest as "unix:///path".
  std::optional<vesk_url::Url> credentials;
  std::string rest;
  struct WipeText {
    std::string& s;
    ~WipeText() { brelk::wipe_string(s); }
  } wiped_rest{rest};
  std::string_view text = url;
  constexpr std::string_view kUnix = "unix://";
  if (url.size() > kUnix.size() && brelk::env::ascii_lower(url.substr(0, kUnix.size())) == kUnix) {
    const std::string_view after = url.substr(kUnix.size());
    const std::string_view authority = after.substr(0, after.find('/'));
    if (!authority.empty() && authority.back() == '@') {
      std::string probe;  // built in place: a temporary would leave the password behind
      probe.reserve(kUnix.size() + authority.size() + 2);
      probe.append(kUnix).append(authority).append("h/");
      auto read = vesk_url::parse(probe);
      brelk::wipe_string(probe);
      if (!read) return not_a_url();
      credentials = std::move(*read);
      rest.append(kUnix).append(after.substr(authority.size()));
      text = rest;
    }
  }
  auto parsed = vesk_url::parse(text);
  if (!parsed) return not_a_url();
  vesk_url::Url& u = *parsed;
  struct Wipe {
    std::optional<vesk_url::Url>& a;
    vesk_url::Url& b;
    ~Wipe() {
      for (vesk_url::Url* x : {a ? &*a : nullptr, &b}) {
        if (x == nullptr) continue;
        brelk::wipe_string(x->username);
        brelk::wipe_string(x->password);
      }
    }
  } wiped{credentials, u};
  if (credentials) {
    u.username = std::move(credentials->username);
    u.password = std::move(credentials->password);
  }
  ConnectInfo info;
  if (u.scheme == "rediss")
    return std::unexpected(brelk::Error("TLS (rediss://) is not supported by this client; use redis:// or unix://"));
  if (u.scheme != "redis" && u.scheme != "unix")
    return std::unexpected(
        brelk::Error(fmt::format("unsupported URL scheme {}; use redis:// or unix://", brelk::quoted(u.scheme))));
  if (u.fragment) return std::unexpected(brelk::Error("a Redis URL has no fragment: remove the text from \"#\" on"));
  if (!u.username.empty()) info.user = percent_decoded(u.username);
  if (!u.password.empty()) info.password = decoded_secret(u.password);
  if (u.scheme == "unix") {
    // The socket is a file path: unix:///path, or unix://user:pw@/path.
    if (u.opaque_path || (u.host.kind != vesk_url::HostKind::Empty && u.host.kind != vesk_url::HostKind::None))
      return std::unexpected(brelk::Error("a unix:// URL names an absolute socket path: unix:///path/to/redis.sock"));
    info.unix_socket = true;
    info.host = percent_decoded(u.pathname());
    if (info.host.empty() || info.host == "/")
      return std::unexpected(brelk::Error("a unix:// URL needs a socket path: unix:///path/to/redis.sock"));
    if (u.query) {
      for (std::string_view rest = *u.query; !rest.empty();) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        if (percent_decoded(pair.substr(0, eq)) != "db") continue;
        const std::string value = eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
        auto db = brelk::parse_int<std::uint32_t>(value);
        if (!db) return std::unexpected(brelk::Error("the database number is not a decimal number"));
        info.db = *db;
      }
    }
    return info;
  }
  switch (u.host.kind) {
    case vesk_url::HostKind::Ipv6: {
      const std::string bracketed = u.host.serialize();
      info.host = bracketed.substr(1, bracketed.size() - 2);
      break;
    }
    case vesk_url::HostKind::Ipv4:
    case vesk_url::HostKind::Domain:
    case vesk_url::HostKind::Opaque:
      info.host = percent_decoded(u.hostname());
      break;
    default:
      break;
  }
  if (info.host.empty()) return std::unexpected(brelk::Error("a redis:// URL needs a host"));
  if (u.port) {
    if (*u.port == 0) return std::unexpected(brelk::Error("the port is not a TCP port number"));
    info.port = *u.port;
  }
  const std::string path = percent_decoded(u.pathname());
  if (!path.empty() && path != "/") {
    auto db = brelk::parse_int<std::uint32_t>(std::string_view(path).substr(1));
    if (!db) return std::unexpected(brelk::Error("the database number is not a decimal number"));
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

std::expected<Connection, brelk::Error> Connection::open(const ConnectInfo& info) {
  redisContext* ctx = info.unix_socket ? redisConnectUnix(info.host.c_str())
                                       : redisConnect(info.host.c_str(), info.port);
  if (!ctx) return std::unexpected(brelk::Error("cannot allocate a redis context"));
  Connection conn(ctx);
  if (ctx->err) return std::unexpected(brelk::Error(context_error(ctx, "connect failed")));
  // hiredis opens its socket without close-on-exec; no child may inherit it.
  (void)brelk::set_cloexec(ctx->fd);
  auto command = [&](std::vector<std::string_view> argv) -> std::expected<void, brelk::Error> {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (auto a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    if (!reply) return std::unexpected(brelk::Error(context_error(ctx, "no reply")));
    std::expected<void, brelk::Error> out;
    if (reply->type == REDIS_REPLY_ERROR) out = std::unexpected(brelk::Error(std::string(reply->str, reply->len)));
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

std::expected<HashReply, brelk::Error> Connection::hgetall(std::string_view key) {
  const char* argv[] = {"HGETALL", key.data()};
  const std::size_t lens[] = {7, key.size()};
  auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx_, 2, argv, lens));
  if (!reply) return std::unexpected(brelk::Error(context_error(ctx_, "no reply")));
  std::expected<HashReply, brelk::Error> out = HashReply{};
  if (reply->type == REDIS_REPLY_ERROR) {
    out = std::unexpected(brelk::Error(std::string(reply->str, reply->len)));
  } else if (reply->type != REDIS_REPLY_ARRAY || reply->elements % 2 != 0) {
    out = std::unexpected(brelk::Error("HGETALL answered with something other than a field list"));
  } else {
    for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
      const redisReply* name = reply->element[i];
      const redisReply* value = reply->element[i + 1];
      if (name->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) {
        out = std::unexpected(brelk::Error("HGETALL answered with a field that is not a string"));
        break;
      }
      std::string_view field(name->str, name->len);
      if (!brelk::is_valid_utf8(field)) {
        out = std::unexpected(brelk::Error("a field name of the hash is not valid UTF-8"));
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

std::expected<Connection, brelk::Error> open_with_retries(const ConnectInfo& info, int attempts,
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
    last = conn.error().message();
  }
  return std::unexpected(brelk::Error(last));
}

}  // namespace vesk_redis
