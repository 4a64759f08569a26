// Typed-frame round trip (write_frame + read_frame) over a Unix socketpair,
// against a bare write()/read() of the same bytes on another socketpair in the
// same run. The "x_bare" counter of the codec benchmark is its time per round
// trip divided by the bare one, i.e. the codec's overhead as a ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "ipc/framing.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using vesk_ipc::framing::Socket;

// 64 B, and the largest payload a frame can carry (N = 64 KiB).
constexpr std::int64_t kSmall = 64;
constexpr std::int64_t kLarge = 65535;

class RawPair {
 public:
  RawPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~RawPair() {
    if (fd_[0] >= 0) ::close(fd_[0]);
    if (fd_[1] >= 0) ::close(fd_[1]);
  }
  bool ok() const { return fd_[0] >= 0; }

  // One blocking write of all bytes on one end and a read of all of them on
  // the other.
  bool round_trip(const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in) {
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fd_[0], out.data() + done, out.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    for (std::size_t done = 0; done < in.size();) {
      ssize_t n = ::read(fd_[1], in.data() + done, in.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_[2] = {-1, -1};
};

// Nanoseconds per bare round trip of `frame_len` bytes.
double bare_ns_per_round_trip(std::size_t frame_len, std::int64_t reps) {
  RawPair pair;
  if (!pair.ok()) return 0;
  std::vector<std::uint8_t> out(frame_len, 0x5a), in(frame_len);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < reps; ++i)
    if (!pair.round_trip(out, in)) return 0;
  benchmark::DoNotOptimize(in.data());
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(reps);
}

void BM_BareRoundTrip(benchmark::State& state) {
  const auto frame_len = static_cast<std::size_t>(state.range(0)) + 5;
  RawPair pair;
  std::vector<std::uint8_t> out(frame_len, 0x5a), in(frame_len);
  for (auto _ : state) {
    if (!pair.round_trip(out, in)) {
      state.SkipWithError("bare round trip failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_len));
}

void BM_FrameRoundTrip(benchmark::State& state) {
  const auto payload_len = static_cast<std::size_t>(state.range(0));
  asio::io_context ioc(1);
  Socket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  const std::vector<std::uint8_t> payload(payload_len, 0x5a);
  double codec_ns = 0;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        for (auto _ : state) {
          auto written = co_await vesk_ipc::framing::write_frame(a, 0x10, payload);
          auto frame = co_await vesk_ipc::framing::read_frame(b);
          if (!written || !frame) {
            state.SkipWithError("frame round trip failed");
            break;
          }
          benchmark::DoNotOptimize(frame->payload.data());
        }
        codec_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      },
      asio::detached);
  ioc.run();

  const std::int64_t iters = state.iterations();
  state.SetBytesProcessed(iters * static_cast<std::int64_t>(payload_len + 5));
  if (iters > 0) {
    const double codec_per = codec_ns / static_cast<double>(iters);
    const double bare_per = bare_ns_per_round_trip(payload_len + 5, iters);
    state.counters["bare_ns"] = bare_per;
    state.counters["x_bare"] = bare_per > 0 ? codec_per / bare_per : 0;
  }
}

}  // namespace

BENCHMARK(BM_BareRoundTrip)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_FrameRoundTrip)->Arg(kSmall)->Arg(kLarge);

BENCHMARK_MAIN();
