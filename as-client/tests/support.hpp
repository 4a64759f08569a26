// Test peers for the authorization-server client: the fake AS's keys and
// answers (its Node peer and the fake relay live in tests/support), and
// small helpers.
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
#include "fake_as.hpp"
#include "socket_root.hpp"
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

// A private directory for socket files, removed at the end.
using TempDir = test_support::SocketRoot;

using test_support::FakeAsPeer;
using test_support::FakeRelay;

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

// The fake AS's whole answer to one registration relayed through the fake
// supervisor (the request body follows a 22-byte relay header): its
// "response" and the session it made ("k_session_root", …).
inline nlohmann::json register_via_fake_as(const FakeRelay::Request& req) {
  Bytes body(req.payload.begin() + 22, req.payload.end());
  return FakeAsPeer::instance().ask({{"op", "register"},
                                     {"server", server_secrets()},
                                     {"request", hex(body)},
                                     {"session", session_plain()},
                                     {"faults", nlohmann::json::object()}});
}
// The relay's reply carrying that answer.
inline FakeRelay::Reply relayed_registration_reply(const nlohmann::json& answer) {
  return FakeRelay::status(200, unhex(answer["response"].get<std::string>()));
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
