// The egress broker's costs against the floor of the same work on loopback,
// both sides alternating round by round inside one benchmark, wall clock
// (the work crosses threads and sockets):
//   relay     64 MiB each way at once through the broker after CONNECT,
//             against the same transfer on a direct loopback connection;
//   set-up    connect, SOCKS5 greeting and CONNECT by name with an instant
//             resolver, up to the success reply, against a bare TCP connect
//             to the same listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.hpp"
#include "common/async_runtime.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"
#include "supervisor/egress_broker.hpp"

namespace egress_broker_bench {

namespace asio = boost::asio;
namespace eb = vesk_supervisor::egress_broker;
using bench_support::PairSpec;
using bench_support::Timing;

constexpr std::size_t kTransfer = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

// Answers at once with the one loopback address it was built with.
class InstantResolver final : public eb::Resolver {
 public:
  explicit InstantResolver(std::uint16_t port) : port_(port) {}
  asio::awaitable<eb::ResolveResult> resolve(std::string, std::uint16_t) override {
    co_return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_)};
  }

 private:
  std::uint16_t port_;
};

// Sends `n` bytes, then half-closes.
bool send_then_half_close(int fd, std::size_t n) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < n;) {
    const ssize_t w = ::send(fd, chunk.data(), std::min(kChunk, n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<std::size_t>(w);
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Reads to end of stream; the byte count.
std::size_t drain(int fd) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) return total;
    total += static_cast<std::size_t>(r);
  }
}

// Both directions at once on a connected socket: kTransfer out, kTransfer in.
bool exchange(int fd) {
  std::atomic<bool> sent{false};
  std::thread writer([&] { sent = send_then_half_close(fd, kTransfer); });
  const std::size_t got = drain(fd);
  writer.join();
  return sent && got == kTransfer;
}

// The destination: a loopback listener whose connections either exchange
// kTransfer each way or are closed at once.
class Destination {
 public:
  explicit Destination(bool transfer) : transfer_(transfer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { run(); });
  }
  ~Destination() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (transfer_) exchange(c);  // one transfer at a time: the client waits for it
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool transfer_;
  std::thread acceptor_;
};

int tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class BrokerSides {
 public:
  explicit BrokerSides(bool transfer) : dest_(transfer) {}

  bool start() {
    auto rt = brelk::async::Runtime::start(2);
    if (!rt || !root_.ok()) return false;
    rt_ = std::make_unique<brelk::async::Runtime>(std::move(*rt));
    eb::Lanes lanes;
    lanes["bench"].endpoints.push_back({"dest.internal.example", 443, {"127.0.0.0/8"}});
    path_ = root_ / "egress-broker.sock";
    auto b =
        eb::start(rt_->executor(), eb::BrokerSettings{path_, "bench", static_cast<std::uint32_t>(::geteuid()), lanes,
                                                      std::make_shared<InstantResolver>(dest_.port()), nullptr});
    if (!b) return false;
    broker_ = std::make_unique<eb::Broker>(std::move(*b));
    return true;
  }

  // A connection through the broker, CONNECT answered; -1 on failure.
  int through_broker() const {
    const int fd = test_support::connect_to(path_);
    if (fd < 0) return -1;
    const std::string host = "dest.internal.example";
    std::vector<std::uint8_t> req = {5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(443 >> 8);
    req.push_back(443 & 0xFF);
    std::uint8_t answer[12];
    if (!bench_support::write_full(fd, req) || !bench_support::read_full(fd, answer, sizeof answer) ||
        answer[3] != 0x00) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::uint16_t dest_port() const { return dest_.port(); }

 private:
  Destination dest_;
  test_support::SocketRoot root_;
  std::string path_;
  std::unique_ptr<brelk::async::Runtime> rt_;
  std::unique_ptr<eb::Broker> broker_;
};

struct RelaySides {
  BrokerSides s{true};
  bool subject() {
    const int fd = s.through_broker();
    const bool ok = fd >= 0 && exchange(fd);
    if (fd >= 0) ::close(fd);
    return ok;
  }
  bool floor() {
    const int fd = tcp_connect(s.dest_port());
    const bool ok = fd >= 0 && exchange(fd);
    if (fd >= 0) ::close(fd);
    return ok;
  }
};

struct SetupSides {
  BrokerSides s{false};
  bool subject() {
    const int fd = s.through_broker();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  bool floor() {
    const int fd = tcp_connect(s.dest_port());
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
};

}  // namespace egress_broker_bench

BRELK_BENCH_MAIN(egress_broker_bench)(int argc, char** argv) {
  return bench_support::run_pairs(
      argc, argv,
      [] {
        bench_support::add_pair("BM_EgressRelay64MiB",
                                PairSpec{"64 MiB each way through the broker / direct loopback", std::nullopt,
                                         Timing::Wall, 3, 1},
                                []() -> std::unique_ptr<RelaySides> {
                                  auto r = std::make_unique<RelaySides>();
                                  if (!r->s.start()) return nullptr;
                                  return r;
                                });
        bench_support::add_pair("BM_EgressConnectSetup",
                                PairSpec{"CONNECT set-up through the broker / bare TCP connect", std::nullopt,
                                         Timing::Wall, 50, 10},
                                []() -> std::unique_ptr<SetupSides> {
                                  auto r = std::make_unique<SetupSides>();
                                  if (!r->s.start()) return nullptr;
                                  return r;
                                });
      },
      [](const bench_support::RatioReporter&) {});
}
