// Typed-frame round trip (write_frame, then read_frame on the other end of a
// Unix socketpair, inside one coroutine) at 64 B and at the largest payload
// (N = 64 KiB), alternated round by round with two baselines on socketpairs
// of their own. Both ends of every side run in this one thread, so its CPU
// time (user and kernel) holds the whole round trip; the goals are judged on
// it, because on a busy machine the wall clock mostly measures how long the
// thread waited for a core. The wall-clock ratios are printed beside them.
//   protocol floor  a raw-syscall codec: one writev of header and payload,
//                   one read of the 4 length bytes, one read of the N bytes
//                   into a fresh buffer, and a wipe (goal: <= 1.15x);
//   bare            one write and one read of the same bytes (no goal).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "bench_main.hpp"
#include "ipc/framing.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"

namespace frame_roundtrip_bench {

namespace asio = boost::asio;
using bench_support::Goal;
using bench_support::now_ns;
using bench_support::PairSpec;
using bench_support::read_full;
using bench_support::Timing;
using vesk_ipc::framing::Socket;

class RawPair {
 public:
  RawPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~RawPair() {
    if (fd_[0] >= 0) ::close(fd_[0]);
    if (fd_[1] >= 0) ::close(fd_[1]);
  }
  RawPair(const RawPair&) = delete;
  RawPair& operator=(const RawPair&) = delete;
  bool ok() const { return fd_[0] >= 0; }
  int out() const { return fd_[0]; }
  int in() const { return fd_[1]; }

 private:
  int fd_[2] = {-1, -1};
};

// The least a frame codec has to do for one round trip.
bool protocol_floor(const RawPair& pair, std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  const std::size_t n = payload.size() + 1;
  std::uint8_t head[5] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), type};
  iovec iov[2] = {{head, sizeof head}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  if (::writev(pair.out(), iov, 2) != static_cast<ssize_t>(n + 4)) return false;
  std::uint8_t len[4];
  if (!read_full(pair.in(), len, 4)) return false;
  const std::size_t got_n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[got_n]);
  if (!read_full(pair.in(), body.get(), got_n)) return false;
  benchmark::DoNotOptimize(body.get());
  sodium_memzero(body.get(), got_n);
  return true;
}

// One write of all the bytes on one end and a read of all of them on the
// other.
bool bare(const RawPair& pair, const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in) {
  if (::write(pair.out(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  if (!read_full(pair.in(), in.data(), in.size())) return false;
  benchmark::DoNotOptimize(in.data());
  return true;
}

void frame_round_trip(benchmark::State& state, std::size_t payload_len, const PairSpec& vs_floor,
                      const PairSpec& vs_floor_wall, const PairSpec& vs_bare) {
  asio::io_context ioc(1);
  Socket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  RawPair floor_pair, bare_pair;
  if (!floor_pair.ok() || !bare_pair.ok()) {
    state.SkipWithError("no socketpair");
    return;
  }
  const std::vector<std::uint8_t> payload(payload_len, 0x5a);
  const std::vector<std::uint8_t> bare_out(payload_len + 5, 0x5a);
  std::vector<std::uint8_t> bare_in(payload_len + 5);
  constexpr int kBatch = 10;
  double t_codec = 0, t_floor = 0, t_bare = 0;
  double w_codec = 0, w_floor = 0, w_bare = 0;
  bool failed = false;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto codec_batch = [&]() -> asio::awaitable<bool> {
          for (int i = 0; i < kBatch; ++i) {
            auto written = co_await vesk_ipc::framing::write_frame(a, 0x10, payload);
            auto frame = co_await vesk_ipc::framing::read_frame(b);
            if (!written || !frame) co_return false;
            benchmark::DoNotOptimize(frame->payload.data());
          }
          co_return true;
        };
        auto floor_batch = [&] {
          for (int i = 0; i < kBatch; ++i)
            if (!protocol_floor(floor_pair, 0x10, payload)) return false;
          return true;
        };
        auto bare_batch = [&] {
          for (int i = 0; i < kBatch; ++i)
            if (!bare(bare_pair, bare_out, bare_in)) return false;
          return true;
        };
        // Warm-up.
        if (!co_await codec_batch() || !floor_batch() || !bare_batch()) {
          failed = true;
          co_return;
        }
        int round = 0;
        for (auto _ : state) {
          // The order of the three sides rotates from round to round.
          for (int k = 0; k < 3; ++k) {
            const int side = (round + k) % 3;
            const double start = now_ns(Timing::Cpu), wall_start = now_ns(Timing::Wall);
            const bool ok = side == 0 ? co_await codec_batch() : side == 1 ? floor_batch() : bare_batch();
            const double took = now_ns(Timing::Cpu) - start, wall_took = now_ns(Timing::Wall) - wall_start;
            if (!ok) {
              failed = true;
              co_return;
            }
            (side == 0 ? t_codec : side == 1 ? t_floor : t_bare) += took;
            (side == 0 ? w_codec : side == 1 ? w_floor : w_bare) += wall_took;
          }
          ++round;
        }
      },
      asio::detached);
  ioc.run();
  if (failed) {
    state.SkipWithError("round trip failed");
    return;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  bench_support::finish_pair(state, vs_floor_wall, w_codec, w_floor, calls);
  bench_support::finish_pair(state, vs_bare, t_codec, t_bare, calls);
  state.counters["bare_ns"] = state.counters["floor_ns"];
  bench_support::finish_pair(state, vs_floor, t_codec, t_floor, calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(calls) * static_cast<std::int64_t>(payload_len + 5));
}

void register_size(const char* name, std::size_t payload_len, const char* size_text) {
  const PairSpec vs_floor{fmt::format("typed frame round trip {} / protocol floor", size_text), Goal{1.15},
                          Timing::Cpu};
  const PairSpec vs_floor_wall{fmt::format("typed frame round trip {} / protocol floor", size_text), std::nullopt,
                               Timing::Wall};
  const PairSpec vs_bare{fmt::format("typed frame round trip {} / bare write+read", size_text), std::nullopt,
                         Timing::Cpu};
  benchmark::RegisterBenchmark(name, [=](benchmark::State& state) {
    frame_round_trip(state, payload_len, vs_floor, vs_floor_wall, vs_bare);
  })->Iterations(payload_len > 1024 ? 200 : 1000)->Repetitions(bench_support::pair_repetitions());
}

}  // namespace frame_roundtrip_bench

BRELK_BENCH_MAIN(frame_roundtrip_bench)(int argc, char** argv) {
  return bench_support::run_pairs(
      argc, argv,
      [] {
        register_size("BM_FrameRoundTrip/64", 64, "64 B");
        register_size("BM_FrameRoundTrip/65535", 65535, "64 KiB");
      },
      [](const bench_support::RatioReporter&) {});
}
