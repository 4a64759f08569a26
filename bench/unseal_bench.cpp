// The unseal orchestrator against its floors, each pair alternated round by
// round:
//   derive_k_unseal / a bare EVP_KDF HKDF of the same inputs (cpu; the same
//                     derivation, so the ratio should sit near 1)
// and, over the real program started as a process (`unseal-orch`, its
// master key fetched once from a fake identity provider on 127.0.0.1 in the
// warm-up, so every timed exchange is served in the ACTIVE state; wall
// clock):
//   unseal exchange, 1 client / bare exchange, 1 client
//   unseal exchange, 16 clients / bare exchange, 16 clients
// An exchange is what an agent's client does: connect, send the 16 UUID
// bytes, read "OK" and the 32-byte key, see the close. The bare side runs the
// same client against a trivial server thread that accepts, reads 16 bytes,
// writes 34 and closes, so the ratio is the cost of the daemon's peer check,
// listener task, main loop and derivation over the socket work itself. With
// 16 clients a round is 16 exchanges started together from 16 waiting
// threads and ends when all have finished.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.hpp"
#include "daemon.hpp"
#include "http/testing.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"
#include "unseal_orch/orchestrator.hpp"
#include "unseal_orch/paths.hpp"

namespace unseal_bench {

using bench_support::PairSpec;
using bench_support::Timing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 16> kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr char kMasterHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::array<std::uint8_t, 32> master_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// ---- the derivation ---------------------------------------------------------

struct Derive {
  std::array<std::uint8_t, 32> master = master_key();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::array<std::uint8_t, 32> zero_salt{};
  std::array<std::uint8_t, 16 + vesk_unseal_orch::orchestrator::kUnsealLabel.size()> info{};
  std::array<std::uint8_t, 32> out{};

  Derive() {
    std::copy(kUuid.begin(), kUuid.end(), info.begin());
    const auto label = vesk_unseal_orch::orchestrator::kUnsealLabel;
    std::copy(label.begin(), label.end(), info.begin() + 16);
  }
  ~Derive() { EVP_KDF_free(kdf); }

  bool subject() {
    auto k = vesk_unseal_orch::orchestrator::derive_k_unseal(master, kUuid);
    benchmark::DoNotOptimize(k);
    return k.has_value();
  }
  bool floor() {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, zero_salt.data(), zero_salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master.data(), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    return ok;
  }
};

// ---- the exchange -----------------------------------------------------------

// One client exchange; true when it read "OK" and 32 bytes and then the
// close. A connection closed before anything was read (the daemon's cap of
// 16 connections per socket, when a previous round's connection has not yet
// left the daemon's count) is tried again.
bool exchange(const std::string& path) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = test_support::connect_to(path);
    if (fd < 0) return false;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<std::uint8_t, 35> got{};
    std::size_t n = 0;
    bool sent = bench_support::write_full(fd, Bytes(kUuid.begin(), kUuid.end()));
    for (ssize_t r; sent && n < got.size() && (r = ::read(fd, got.data() + n, got.size() - n)) > 0;)
      n += static_cast<std::size_t>(r);
    ::close(fd);
    if (n == 0) continue;
    return n == 34 && got[0] == 'O' && got[1] == 'K';
  }
  return false;
}

// A trivial server on its own thread: accept, read 16 bytes, write 34, close.
class BareServer {
 public:
  explicit BareServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) return;
    std::copy(path_.begin(), path_.end(), addr.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stop_ = true;
    if (thread_.joinable()) {
      ::close(test_support::connect_to(path_));  // wakes the accept
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void serve() {
    Bytes reply(34, 0x5a);
    reply[0] = 'O';
    reply[1] = 'K';
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::array<std::uint8_t, 16> in{};
      if (bench_support::read_full(c, in.data(), in.size())) (void)bench_support::write_full(c, reply);
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `n` client threads waiting at a barrier; run() lets them each do one
// exchange against `path` and returns when all are done.
class Crowd {
 public:
  explicit Crowd(int n) : n_(n), start_(n + 1), done_(n + 1) {
    for (int i = 0; i < n_; ++i)
      threads_.emplace_back([this] {
        for (;;) {
          start_.arrive_and_wait();
          if (quit_) return;
          if (!exchange(*path_)) failed_ = true;
          done_.arrive_and_wait();
        }
      });
  }
  ~Crowd() {
    quit_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  bool run(const std::string& path) {
    if (n_ == 1) return exchange(path);
    path_ = &path;
    failed_ = false;
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return !failed_;
  }

 private:
  int n_;
  std::barrier<> start_, done_;
  std::vector<std::thread> threads_;
  const std::string* path_ = nullptr;
  std::atomic<bool> quit_{false}, failed_{false};
};

// The real daemon serving one agent to our own uid, its master key from a
// fake identity provider; the bare server beside it in the same directory.
struct Exchange {
  test_support::SocketRoot dir;
  vesk_http::testing::TestServer idp;
  std::unique_ptr<test_support::Daemon> daemon;
  std::unique_ptr<BareServer> bare;
  std::string orch_path, bare_path;
  Crowd crowd;
  bool ready = false;

  explicit Exchange(int clients) : crowd(clients) {
    if (!dir.ok()) return;
    idp.route("POST", "/v1/unseal/request", [](const vesk_http::testing::RecordedRequest&) {
      return vesk_http::testing::Reply{200, {}, std::string(R"({"master_key_hex":")") + kMasterHex +
                                                     R"(","expires_at":0})"};
    });
    const std::string socket_dir = dir / "orch";
    const std::string hex = vesk_unseal_orch::paths::uuid_hex(kUuid);
    orch_path = vesk_unseal_orch::paths::unseal_socket_path(socket_dir, hex);
    bare_path = dir / "bare.sock";
    test_support::ProcessOptions o;
    // Logging at WARN: the pipe the harness reads the daemon's lines from is
    // not the work measured.
    o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
             {"VESK_LOG", "warn"},
             {"VESK_ORCH_SOCKET_DIR", socket_dir},
             {"BRELK_IDP_ENDPOINT", idp.base_url()},
             {"VESK_EMPLOYEE_ID", "emp-bench"},
             {"BRELK_ORG_ID", "org-bench"},
             {"VESK_ORCH_ZEROIZE_TIMER", "3600"},
             {"VESK_ORCH_AUTH_UUIDS", hex},
             {"VESK_ORCH_AUTH_UUID_PEER_UIDS", hex + ":" + std::to_string(::geteuid())}};
    o.unset = {"VESK_PRODUCTION_MODE", "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS", "VESK_ORCH_UNSEAL_LISTENER_FDS",
               "VESK_REQUIRED_ISOLATION_POSTURE"};
    daemon = std::make_unique<test_support::Daemon>(BRELK_MANAGER_BIN, std::vector<std::string>{"unseal-orch"}, o);
    if (!daemon->wait_for_socket(orch_path, std::chrono::seconds(30)) || !exchange(orch_path)) {
      std::fprintf(stderr, "unseal-orch set-up failed; its output:\n%s\n%s\n", daemon->out().c_str(),
                   daemon->err().c_str());
      return;
    }
    bare = std::make_unique<BareServer>(bare_path);
    ready = bare->ok();
  }
  ~Exchange() {
    bare.reset();
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(std::chrono::seconds(30));
    }
  }
  bool subject() { return crowd.run(orch_path); }
  bool floor() { return crowd.run(bare_path); }
};

void add_pairs() {
  using bench_support::add_pair;
  add_pair("BM_derive_k_unseal", PairSpec{"derive_k_unseal / bare EVP_KDF HKDF", std::nullopt},
           [] { return std::make_unique<Derive>(); });
  for (const int clients : {1, 16}) {
    add_pair("BM_unseal_exchange/" + std::to_string(clients),
             PairSpec{"unseal exchange / bare exchange, " + std::to_string(clients) + " client(s)", std::nullopt,
                      Timing::Wall, 20, clients == 1 ? 10 : 2},
             [clients]() -> std::unique_ptr<Exchange> {
               auto e = std::make_unique<Exchange>(clients);
               if (!e->ready) return nullptr;
               return e;
             });
  }
}

}  // namespace unseal_bench

BRELK_BENCH_MAIN(unseal_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
