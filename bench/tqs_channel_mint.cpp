// Audience-token mint round trips over the authenticator's TQS channel
// against a bare round trip of frames of the same sizes to the same stand-in
// precompute, both timed inside one coroutine and alternated call by call
// (wall clock). Ratio lines: p50 and p99 of the mint over p50 and p99 of the
// bare round trip, per repetition (goals: p50 <= 1.5x, p99 <= 2x), in two
// settings: a quiet channel, and one with a CIBA receive parked on it while
// the stand-in writes a CIBA event every millisecond (no goal).
//
// The stand-in is one thread sleeping in ppoll until a frame arrives or its
// next event is due, so its own polling does not shape the figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_main.hpp"
#include "socket_root.hpp"
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/channel.hpp"
#include "common/async_runtime.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"

namespace tqs_channel_mint_bench {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using bench_support::Goal;
using bench_support::PairSpec;
using bench_support::Timing;
namespace msg = vesk_ipc::messages::auth_tqs;

constexpr std::string_view kCibaEvent =
    R"({"type":"CibaRequest","pending_id":"p-1","agent_instance_id":"c-1","session_id":42,"tool":"mail",)"
    R"("action":"send","resource":"inbox","purpose":"reply","org_id":"o-1","txn_id":"t",)"
    R"("approval_context_digest":"ab"})";

Bytes frame(std::uint8_t type, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size() + 1);
  Bytes out(4 + n);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  out[4] = type;
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

const Bytes kHello = {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 3};
const Bytes kMinted = frame(34, {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0xab, 0xcd});

// The precompute's side for any number of connections: a hello as role Tqs
// for a hello, 17 for a hand-over, 34 for a mint; with `events`, a CIBA event
// every millisecond on the first connection (the channel's).
class StandIn {
 public:
  StandIn(std::string path, bool events) : path_(std::move(path)), events_(events) {
    std::filesystem::remove(path_);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    const std::uint64_t one = 1;
    // Without the stop the join below would wait for ever.
    if (::write(stop_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::abort();
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_fd_);
    std::filesystem::remove(path_);
  }

 private:
  void serve() {
    const Bytes event_frame = [] {
      const auto n = static_cast<std::uint32_t>(kCibaEvent.size());
      Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      out.insert(out.end(), kCibaEvent.begin(), kCibaEvent.end());
      return out;
    }();
    auto next_event = Clock::now();
    for (;;) {
      std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      timespec wait{};
      timespec* timeout = nullptr;
      if (events_live_) {
        const auto left = std::max(Clock::duration::zero(), next_event - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &wait;
      }
      if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (events_live_ && Clock::now() >= next_event) {
        if (!bench_support::write_full(conns_[0], event_frame)) return;
        next_event += std::chrono::milliseconds(1);
      }
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back(fd);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int type = answer(fds[i].fd);
        if (type < 0) return;
        // Events start once the channel's session is set up, as the
        // precompute's would.
        if (events_ && type == 16 && fds[i].fd == conns_[0] && !events_live_) {
          events_live_ = true;
          next_event = Clock::now();
        }
      }
    }
  }

  // Reads one frame and answers it; the frame's type, or -1 when the
  // connection failed.
  static int answer(int fd) {
    std::uint8_t len[4];
    if (!bench_support::read_full(fd, len, 4)) return -1;
    const std::uint32_t n =
        (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
    if (n == 0 || n > 65536) return -1;
    Bytes body(n);
    if (!bench_support::read_full(fd, body.data(), n)) return -1;
    bool ok = true;
    if (body[0] == 0) ok = bench_support::write_full(fd, kHello);
    if (body[0] == 16) ok = bench_support::write_full(fd, frame(17, {}));
    if (body[0] == 33) ok = bench_support::write_full(fd, kMinted);
    return ok ? body[0] : -1;
  }

  std::string path_;
  bool events_;
  bool events_live_ = false;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<int> conns_;
  std::thread thread_;
};

// The daemon's approval task in small: receive, and receive again.
asio::awaitable<void> receive_loop(std::shared_ptr<vesk_auth::channel::UnixTqsIpc> channel,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  while (!*stop) {
    auto r = co_await channel->recv_ciba_request();
    if (!r && !channel->connected()) co_return;
  }
}

// The floor: the same request frame written with one send, the reply read
// as soon as it is there (length, then body), on a connection of its own.
class BareClient {
 public:
  BareClient(const asio::any_io_executor& ex, const std::string& path, Bytes request)
      : socket_(ex), request_(std::move(request)) {
    socket_.connect(asio::local::stream_protocol::endpoint(path));
    if (!bench_support::write_full(socket_.native_handle(), frame(0, Bytes(kHello.begin() + 5, kHello.end()))))
      throw std::runtime_error("bare hello");
    Bytes hello(kHello.size());
    if (!bench_support::read_full(socket_.native_handle(), hello.data(), hello.size())) throw std::runtime_error("bare hello reply");
  }
  asio::awaitable<bool> round_trip() {
    if (!bench_support::write_full(socket_.native_handle(), request_)) co_return false;
    std::uint8_t len[4];
    if (!co_await recv_exact(len, 4)) co_return false;
    const std::size_t n =
        (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
    body_.resize(n);
    co_return co_await recv_exact(body_.data(), n);
  }

 private:
  asio::awaitable<bool> recv_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(socket_.native_handle(), p, n, MSG_DONTWAIT);
      if (got > 0) {
        p += got;
        n -= static_cast<std::size_t>(got);
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        co_await socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
      } else {
        co_return false;
      }
    }
    co_return true;
  }
  asio::local::stream_protocol::socket socket_;
  Bytes request_;
  Bytes body_;
};

// The stand-in's socket, in a private directory made once for the run.
std::string socket_path(bool busy) {
  static const test_support::SocketRoot root;
  if (!root.ok()) {
    std::fprintf(stderr, "no private directory for the stand-in's socket under the build tree or /run\n");
    std::exit(1);
  }
  return root / fmt::format("tqs-{}.sock", busy ? "busy" : "quiet");
}

struct Samples {
  std::vector<double> mint, bare;
};

// Alternates `calls` mints with `calls` bare round trips inside one
// coroutine, timing each.
asio::awaitable<bool> sample(vesk_auth::channel::UnixTqsIpc& channel, BareClient& bare,
                             const msg::MintTokenForAudience& request, int calls, Samples& out) {
  for (int i = 0; i < calls; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool mint_side = (i % 2 == 0) == (k == 0);
      const auto start = Clock::now();
      bool ok = false;
      if (mint_side) {
        auto copy = request;
        auto r = co_await channel.mint_token_for_audience(std::move(copy));
        ok = r.has_value();
      } else {
        ok = co_await bare.round_trip();
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!ok) co_return false;
      (mint_side ? out.mint : out.bare).push_back(us);
    }
  }
  co_return true;
}

void mint_pair(benchmark::State& state, bool busy) {
  const std::string label = busy ? "TQS mint, parked receive + 1 kHz events" : "TQS mint";
  auto rt = brelk::async::Runtime::start(2);
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  StandIn tqs(socket_path(busy), busy);
  auto channel = vesk_auth::channel::UnixTqsIpc::create(socket_path(busy));
  msg::SetSessionContext ctx;
  ctx.session_id = "bench";
  if (!rt->block_on(channel->send_session_context(ctx))) {
    state.SkipWithError("hand-over refused");
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (busy) asio::co_spawn(rt->executor(), receive_loop(channel, stop), asio::detached);
  msg::MintTokenForAudience request;
  request.audience = "aud-1";
  request.agent_instance_id = "c-1";
  request.ttl_seconds = 60;
  auto encoded = request.encode();
  if (!encoded) {
    state.SkipWithError("request not encodable");
    return;
  }
  BareClient bare(rt->executor(), socket_path(busy), frame(msg::type::kMintTokenForAudience, Bytes(encoded->begin(), encoded->end())));

  Samples warm;
  if (!rt->block_on(sample(*channel, bare, request, 200, warm))) {
    state.SkipWithError("warm-up failed");
    return;
  }
  Samples s;
  for (auto _ : state) {
    if (!rt->block_on(sample(*channel, bare, request, 500, s))) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  *stop = true;
  const double m50 = bench_support::quantile_of(s.mint, 0.50), m99 = bench_support::quantile_of(s.mint, 0.99);
  const double b50 = bench_support::quantile_of(s.bare, 0.50), b99 = bench_support::quantile_of(s.bare, 0.99);
  if (b50 <= 0 || b99 <= 0) return;
  state.counters["mint_p50_us"] = m50;
  state.counters["mint_p99_us"] = m99;
  state.counters["bare_p50_us"] = b50;
  state.counters["bare_p99_us"] = b99;
  auto& book = bench_support::RatioBook::get();
  book.add(label + " p50 / bare round trip p50", busy ? std::nullopt : std::optional(Goal{1.5}), Timing::Wall,
           m50 / b50);
  book.add(label + " p99 / bare round trip p99", busy ? std::nullopt : std::optional(Goal{2.0}), Timing::Wall,
           m99 / b99);
  channel.reset();
}

void add_pairs() {
  for (bool busy : {false, true}) {
    benchmark::RegisterBenchmark(busy ? "BM_mint_parked_receive_events_1khz" : "BM_mint_quiet",
                                 [busy](benchmark::State& state) { mint_pair(state, busy); })
        ->Iterations(4)
        ->Repetitions(bench_support::pair_repetitions())
        ->UseRealTime();
  }
}

}  // namespace tqs_channel_mint_bench

BRELK_BENCH_MAIN(tqs_channel_mint_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
