// Audience-token mint round trips over the authenticator's TQS channel
// against a stand-in precompute on a real Unix socket, in two settings: a
// CIBA receive parked on the channel while the precompute writes a CIBA
// event every millisecond (which the receive loop takes, as the daemon's
// approval task does), and the same channel with neither. Prints p50 and p99
// of each and their ratios. Expect ratios near 1: events go to their own
// queue and a waiting receive holds no lock, so neither should delay a mint
// by more than the reader's share of one core.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/channel.hpp"
#include "common/async_runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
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

// The precompute's side: hello as role Tqs, 17 for a hand-over, 34 for a
// mint, and with `events` a CIBA event every millisecond. One thread does
// all the writing, so frames never interleave.
class FakePrecompute {
 public:
  FakePrecompute(std::string path, bool events) : path_(std::move(path)), events_(events) {
    std::filesystem::remove(path_);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePrecompute() {
    stop_ = true;
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
    std::filesystem::remove(path_);
  }
  std::size_t events_sent() const { return events_sent_; }

 private:
  bool wait(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(conn_fd_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void write_all(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(conn_fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void serve() {
    while (!stop_ && !wait(listen_fd_, 20)) {
    }
    if (stop_) return;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::uint8_t hello[14];
    if (conn_fd_ < 0 || !read_exact(hello, sizeof hello)) return;
    write_all({0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 3});
    const Bytes event_frame = [] {
      const auto n = static_cast<std::uint32_t>(kCibaEvent.size());
      Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      out.insert(out.end(), kCibaEvent.begin(), kCibaEvent.end());
      return out;
    }();
    const Bytes minted = frame(34, {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0xab, 0xcd});
    auto next_event = Clock::now();
    while (!stop_) {
      if (events_ && Clock::now() >= next_event) {
        write_all(event_frame);
        ++events_sent_;
        next_event += std::chrono::milliseconds(1);
      }
      if (!wait(conn_fd_, events_ ? 0 : 20)) {
        if (events_) std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      std::uint8_t len[4];
      if (!read_exact(len, 4)) return;
      const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                              (std::uint32_t{len[2]} << 8) | len[3];
      if (n == 0 || n > 65536) return;
      Bytes body(n);
      if (!read_exact(body.data(), n)) return;
      if (body[0] == 16) write_all(frame(17, {}));
      if (body[0] == 33) write_all(minted);
    }
  }

  std::string path_;
  bool events_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> events_sent_{0};
  std::thread thread_;
};

// The daemon's approval task in small: receive, and receive again.
struct ReceiveCounters {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
};

boost::asio::awaitable<void> receive_loop(std::shared_ptr<vesk_auth::channel::UnixTqsIpc> channel,
                                          std::shared_ptr<ReceiveCounters> counters) {
  while (!counters->stop) {
    auto r = co_await channel->recv_ciba_request();
    if (r) ++counters->taken;
    else if (!channel->connected()) co_return;
  }
}

std::string socket_path(bool busy) {
  return (std::filesystem::temp_directory_path() /
          fmt::format("bench-tqs-{}-{}.sock", ::getpid(), busy ? "busy" : "quiet"))
      .string();
}

// One channel connected to one stand-in, with or without the parked
// receive and the event stream.
class Setting {
 public:
  explicit Setting(bool busy)
      : rt_(std::move(*brelk::async::Runtime::start(2))),
        tqs_(socket_path(busy), busy),
        channel_(vesk_auth::channel::UnixTqsIpc::create(socket_path(busy))) {
    msg::SetSessionContext ctx;
    ctx.session_id = "bench";
    if (!rt_.block_on(channel_->send_session_context(ctx))) throw std::runtime_error("hand-over refused");
    if (busy) boost::asio::co_spawn(rt_.executor(), receive_loop(channel_, counters_), boost::asio::detached);
    request_.audience = "aud-1";
    request_.agent_instance_id = "c-1";
    request_.ttl_seconds = 60;
  }
  ~Setting() { counters_->stop = true; }

  // One mint's round trip, or a negative duration when it failed.
  Clock::duration mint_once() {
    auto request = request_;
    const auto start = Clock::now();
    auto r = rt_.block_on(channel_->mint_token_for_audience(std::move(request)));
    const auto took = Clock::now() - start;
    return r ? took : Clock::duration(-1);
  }
  std::size_t events_taken() const { return counters_->taken; }

 private:
  brelk::async::Runtime rt_;  // last to go: the receive loop ends with the stand-in's connection
  FakePrecompute tqs_;
  std::shared_ptr<vesk_auth::channel::UnixTqsIpc> channel_;
  std::shared_ptr<ReceiveCounters> counters_ = std::make_shared<ReceiveCounters>();
  msg::MintTokenForAudience request_;
};

std::map<std::string, std::vector<double>> g_latencies_us;  // every round trip, per benchmark
std::unique_ptr<Setting> g_quiet, g_busy;

void run_mints(benchmark::State& state, Setting& setting, const std::string& name) {
  // Google Benchmark calls this several times; the last call is the run it
  // reports, so only its samples are kept.
  auto& samples = g_latencies_us[name];
  samples.clear();
  for (auto _ : state) {
    const auto took = setting.mint_once();
    if (took < Clock::duration::zero()) {
      state.SkipWithError("mint failed");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
}

void BM_mint_quiet(benchmark::State& state) {
  if (!g_quiet) g_quiet = std::make_unique<Setting>(false);
  run_mints(state, *g_quiet, "BM_mint_quiet");
}
BENCHMARK(BM_mint_quiet)->UseRealTime();

void BM_mint_parked_receive_events_1khz(benchmark::State& state) {
  if (!g_busy) g_busy = std::make_unique<Setting>(true);
  run_mints(state, *g_busy, "BM_mint_parked_receive_events_1khz");
  state.counters["events_taken"] = static_cast<double>(g_busy->events_taken());
}
BENCHMARK(BM_mint_parked_receive_events_1khz)->UseRealTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[at];
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_with_ratios(argc, argv, [](const bench_support::RatioReporter& reporter) {
    const auto& quiet = g_latencies_us["BM_mint_quiet"];
    const auto& busy = g_latencies_us["BM_mint_parked_receive_events_1khz"];
    if (!quiet.empty() && !busy.empty()) {
      const double q50 = percentile(quiet, 0.50), q99 = percentile(quiet, 0.99);
      const double b50 = percentile(busy, 0.50), b99 = percentile(busy, 0.99);
      fmt::print("mint round trip quiet:  p50 {:8.1f} us  p99 {:8.1f} us  ({} samples)\n", q50, q99, quiet.size());
      fmt::print("mint round trip busy:   p50 {:8.1f} us  p99 {:8.1f} us  ({} samples)\n", b50, b99, busy.size());
      fmt::print("ratio {:<40} {:6.2f}  (busy p50 / quiet p50)\n", "mint p50, receive + events / neither", b50 / q50);
      fmt::print("ratio {:<40} {:6.2f}  (busy p99 / quiet p99)\n", "mint p99, receive + events / neither", b99 / q99);
    }
    reporter.ratio("mint mean, receive + events / neither", "BM_mint_parked_receive_events_1khz/real_time",
                   "BM_mint_quiet/real_time");
    g_busy.reset();
    g_quiet.reset();
  });
}
