// Test peers for the authorization-server client: the independent fake AS
// (a Node process with its own crypto), a fake supervisor relay on a real
// Unix socket, and small helpers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "env_guard.hpp"
#include "http/testing.hpp"
#include "ipc/network/register_agent.hpp"
#include "keystore/memory.hpp"

namespace as_client_test {

using Bytes = std::vector<std::uint8_t>;

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

inline Bytes unhex(const std::string& h) { return *brelk::codec::hex_decode(h); }
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(const std::string& h) {
  std::array<std::uint8_t, N> out{};
  auto b = unhex(h);
  if (b.size() != N) throw std::runtime_error("unhex_array: wrong length");
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
inline std::string hex(std::span<const std::uint8_t> b) { return brelk::codec::hex_encode(b); }

// Sets (or unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) {
    if (value) guard_.set(name, *value);
    else guard_.unset(name);
  }

 private:
  test_support::EnvGuard guard_;
};

// A private directory for socket files, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "asclient-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The fake authorization server's crypto: one long-lived Node process that
// answers one JSON line per request line (tests/peers/fake_as.mjs).
class FakeAsPeer {
 public:
  static FakeAsPeer& instance() {
    static FakeAsPeer peer;
    return peer;
  }

  nlohmann::json ask(const nlohmann::json& request) {
    std::lock_guard lock(mu_);
    std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("fake AS: write failed");
    }
    std::string out;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') out.push_back(c);
    auto j = nlohmann::json::parse(out);
    if (j.contains("error")) throw std::runtime_error("fake AS: " + j["error"].get<std::string>());
    return j;
  }

  ~FakeAsPeer() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  FakeAsPeer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string script = BRELK_SOURCE_DIR "/tests/peers/fake_as.mjs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("node", "node", script.c_str(), "--serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  std::mutex mu_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Test keys of the fake server (little-endian scalars below the group order).
inline const nlohmann::json& server_secrets() {
  static const nlohmann::json s = {
      {"ik_sp", "0101010101010101010101010101010101010101010101010101010101010101"},
      {"spk", "0202020202020202020202020202020202020202020202020202020202020202"},
      {"opk", "0303030303030303030303030303030303030303030303030303030303030303"},
  };
  return s;
}
inline std::array<std::uint8_t, 32> server_ik_sp() {
  static const auto pub = unhex_array<32>(
      FakeAsPeer::instance().ask({{"op", "keys"}, {"secrets", {server_secrets()["ik_sp"]}}})["pubs"][0].get<std::string>());
  return pub;
}
inline std::array<std::uint8_t, 32> other_ik_sp() {
  static const auto pub = unhex_array<32>(
      FakeAsPeer::instance()
          .ask({{"op", "keys"}, {"secrets", {"0909090909090909090909090909090909090909090909090909090909090909"}}})["pubs"][0]
          .get<std::string>());
  return pub;
}

inline nlohmann::json session_plain(const std::string& session_id = "sess-1", const std::string& scope = "aud-1") {
  return {{"session_id", session_id},
          {"scope", scope},
          {"verifier_secret", std::string(64, 'a')},
          {"sek_public", std::string(64, 'b')}};
}

// An org token with an empty payload (124 bytes) and a parseable proof.
inline vesk_ipc::network::register_agent::OrgToken org_token() {
  vesk_ipc::network::register_agent::OrgToken t;
  t.token_ref.fill(0x11);
  t.salt_context = 0x0102030405060708ull;
  t.salt_key.fill(0x22);
  t.zkp_r.fill(0x33);
  t.zkp_s.fill(0x04);
  return t;
}

// A fake supervisor relay on a Unix socket: answers the hello with `role`,
// records the hello and the request frame, and replies as the handler says.
class FakeRelay {
 public:
  struct Request {
    Bytes hello;            // the client's 14 hello bytes as received
    std::uint32_t count = 0;  // the request frame's length field
    std::uint8_t type = 0;
    Bytes payload;
  };
  struct Reply {
    std::uint8_t type = 0x85;
    Bytes payload;
    bool close = false;  // close without replying
    bool hang = false;   // never reply
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeRelay(std::string path, Handler handler, std::uint8_t role = 1)
      : path_(std::move(path)), handler_(std::move(handler)), role_(role) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("fake relay: bind");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

  static Reply status(std::uint16_t s, const Bytes& body = {}) {
    Reply r;
    r.payload = {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s & 0xFF)};
    r.payload.insert(r.payload.end(), body.begin(), body.end());
    return r;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (!wait_readable(fd)) return false;
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void write_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    Request req;
    req.hello.resize(14);
    if (!read_exact(c, req.hello.data(), 14)) return;
    write_all(c, {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, role_});
    std::uint8_t head[4];
    if (!read_exact(c, head, 4)) return;
    req.count = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
    if (req.count == 0 || req.count > 65536) return;
    Bytes rest(req.count);
    if (!read_exact(c, rest.data(), rest.size())) return;
    req.type = rest[0];
    req.payload.assign(rest.begin() + 1, rest.end());
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.close) return;
    if (reply.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    auto n = static_cast<std::uint32_t>(reply.payload.size() + 1);
    Bytes frame = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n), reply.type};
    frame.insert(frame.end(), reply.payload.begin(), reply.payload.end());
    write_all(c, frame);
  }

  std::string path_;
  Handler handler_;
  std::uint8_t role_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// The shared test PKI.
inline const vesk_http::testing::TestPki& pki() {
  static const auto p = vesk_http::testing::TestPki::make();
  return p;
}
inline vesk_http::ClientOptions trusting_test_ca() {
  vesk_http::ClientOptions o;
  o.extra_root_pems = {pki().ca.cert_pem};
  o.replace_default_roots = true;
  o.total_timeout = std::chrono::milliseconds(5000);
  return o;
}

// The fake AS's two renewal endpoints, answering from the independent peer:
// the prekey with an upper-case challenge, and the re-X3DH answer for the
// session "sess-2" / "scope-2" with the numeric session id 77.
struct FakeRenewalAs {
  std::string org_id_hex;  // the organisation the proof of possession names
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json faults = nlohmann::json::object();
  nlohmann::json last;  // the peer's answer to the last re-X3DH request

  std::string prekey_json() {
    return FakeAsPeer::instance()
        .ask({{"op", "prekey"}, {"server", server_secrets()}, {"now", now}, {"challenge", "ABCDEF0123"}})["json"]
        .get<std::string>();
  }
  std::string renewal_json(const std::string& request) {
    last = FakeAsPeer::instance().ask({{"op", "renew"},
                                       {"server", server_secrets()},
                                       {"request_json", request},
                                       {"org_id", org_id_hex},
                                       {"now", now},
                                       {"session", session_plain("sess-2", "scope-2")},
                                       {"numeric_session_id", 77},
                                       {"faults", faults}});
    return last["json"].get<std::string>();
  }
  void serve(vesk_http::testing::TestServer& server) {
    using vesk_http::testing::RecordedRequest;
    using vesk_http::testing::Reply;
    server.route("POST", "/v1/agent/x3dh/prekey", [this](const RecordedRequest&) { return Reply{200, {}, prekey_json()}; });
    server.route("POST", "/v1/agent/x3dh", [this](const RecordedRequest& r) { return Reply{200, {}, renewal_json(r.body)}; });
  }
  // The relay's answer to one relayed renewal request (path, then body).
  FakeRelay::Reply relayed(const FakeRelay::Request& req) {
    const auto plen = static_cast<std::size_t>((req.payload[0] << 8) | req.payload[1]);
    const std::string path(req.payload.begin() + 2, req.payload.begin() + 2 + static_cast<std::ptrdiff_t>(plen));
    const std::string body(req.payload.begin() + 4 + static_cast<std::ptrdiff_t>(plen), req.payload.end());
    const std::string answer = path == "/v1/agent/x3dh/prekey" ? prekey_json() : renewal_json(body);
    return FakeRelay::status(200, Bytes(answer.begin(), answer.end()));
  }
};

// A key store that counts what registration stored, over the memory store.
class CountingStore final : public vesk_keystore::KeyStore {
 public:
  std::shared_ptr<vesk_keystore::memory::MemoryKeyStore> inner = vesk_keystore::memory::MemoryKeyStore::create();
  std::atomic<int> imports{0};

  using Point = vesk_keystore::Point;
  template <class T>
  using Task = vesk_keystore::Task<T>;
  Task<Point> generate_ik(std::string id) override { return inner->generate_ik(std::move(id)); }
  Task<Point> load_ik_public(std::string id) override { return inner->load_ik_public(std::move(id)); }
  Task<brelk::Secret<32>> dh_with_ik(std::string id, Point p) override { return inner->dh_with_ik(std::move(id), p); }
  Task<vesk_keystore::SchnorrSignature> sign_with_ik(std::string id, std::vector<std::uint8_t> m,
                                                     std::vector<std::uint8_t> c) override {
    return inner->sign_with_ik(std::move(id), std::move(m), std::move(c));
  }
  Task<Point> import_ik(std::string id, brelk::Secret<32> s) override {
    ++imports;
    return inner->import_ik(std::move(id), std::move(s));
  }
  Task<bool> has_key(std::string id) override { return inner->has_key(std::move(id)); }
  Task<void> delete_key(std::string id) override { return inner->delete_ik(std::move(id)); }
};

}  // namespace as_client_test
