// The identity broker against its floors, each pair alternated round by
// round:
//   seal + open of 20 grants / bare EVP AES-256-GCM seal + open of the same
//       JSON (cpu): what the state file's serialisation, strict reading and
//       wiping cost over the cipher itself
// and, over the real program started as a process (`eib`, its key handed
// over and one grant delivered; wall clock):
//   GetBearerToken round trip / JSON-frame echo over a socketpair: the
//       daemon's reading, checks and reply over the framing and socket hop
//   GetBearerToken while another client upserts / the same, idle: every
//       upsert seals and fsyncs the state file, yet a bearer lookup never
//       waits for a save, so this should sit near 1.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.hpp"
#include "daemon.hpp"
#include "eib/at_rest.hpp"
#include "eib/types.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"

namespace eib_bench {

using bench_support::PairSpec;
using bench_support::Timing;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr char kUuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::array<std::uint8_t, 32> key_bytes() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 1);
  return k;
}

// ---- the state file ---------------------------------------------------------

// Twenty grants shaped like real ones: provider tokens of typical length,
// scopes, tools, half of them bound to a destination.
vesk_eib::EibState twenty_grants() {
  vesk_eib::EibState s;
  const auto uuid = *vesk_eib::Uuid::parse(kUuid);
  for (int i = 0; i < 20; ++i) {
    vesk_eib::OAuthGrant g;
    g.provider = "provider-" + std::to_string(i);
    g.access_token = brelk::SecretBytes::from_string("gho_" + std::string(36, static_cast<char>('a' + i)));
    g.refresh_token = brelk::SecretBytes::from_string("ghr_" + std::string(76, static_cast<char>('A' + i)));
    g.expires_at = 4102444800 + i;
    g.obtained_at = 1760000000 + i;
    g.scopes = {"repo", "read:user", "workflow"};
    if (i % 3 == 0) g.account_ref = "acct-" + std::to_string(i);
    g.allowed_tools = {"fetch", "search_issues"};
    if (i % 2 == 0)
      g.destination = vesk_eib::OAuthDestination{"svc-" + std::to_string(i), std::string(64, 'f'), "anchor-" + std::to_string(i)};
    s.grants.push_back({{uuid, g.provider}, std::move(g)});
  }
  return s;
}

struct Seal {
  vesk_eib::EibState state = twenty_grants();
  vesk_eib::StateKey key{key_bytes()};
  brelk::SecretBytes json = vesk_eib::write_state(state);
  std::array<std::uint8_t, 32> raw_key = key_bytes();
  Bytes sealed, opened;
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};

  Seal() : sealed(json.size()), opened(json.size()) {}

  bool subject() {
    auto bytes = vesk_eib::encrypt_state(state, key);
    if (!bytes) return false;
    auto back = vesk_eib::decrypt_state(bytes->span(), key);
    benchmark::DoNotOptimize(back);
    return back && back->grants.size() == 20;
  }
  // The cipher alone on the same plaintext: a fresh nonce, one complete
  // seal and one complete open on the bare EVP interface.
  bool floor() {
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
    const bool ok = gcm(true, json.span(), sealed) && gcm(false, sealed, opened);
    benchmark::DoNotOptimize(opened.data());
    benchmark::ClobberMemory();
    return ok;
  }

 private:
  bool gcm(bool encrypting, std::span<const std::uint8_t> in, Bytes& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), raw_key.data(), nonce.data(), encrypting ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1;
    if (ok && encrypting)
      ok = EVP_CipherFinal_ex(ctx, nullptr, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    else if (ok)
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
           EVP_CipherFinal_ex(ctx, nullptr, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }
};

// ---- the live daemon --------------------------------------------------------

Bytes json_frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

bool read_json_frame(int fd, std::string& body) {
  std::uint8_t head[4];
  if (!bench_support::read_full(fd, head, 4)) return false;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | head[3];
  body.resize(n);
  return bench_support::read_full(fd, reinterpret_cast<std::uint8_t*>(body.data()), n);
}

const Bytes& bearer_request() {
  static const Bytes f = json_frame(std::string(R"({"kind":"GetBearerToken","provider":"gh","auth_uuid":")") + kUuid +
                                    R"(","requesting_tool":"fetch","destination":null})");
  return f;
}

Bytes deliver(std::string_view provider, int n) {
  return json_frame(std::string(R"({"kind":"DeliverExchangedGrant","provider":")") + std::string(provider) +
                    R"(","auth_uuid":")" + kUuid + R"(","access_token":"gho_)" + std::to_string(n) +
                    std::string(32, 'x') +
                    R"(","refresh_token":null,"expires_at":4102444800,"scopes":["repo"],"account_ref":null,)"
                    R"("allowed_tools":["fetch"],"destination":null,"provider_config":null})");
}

// The real broker serving our own uid on all three sockets, with one grant
// for "gh"; an upserting client on its supervisor socket runs while `busy`.
struct LiveBroker {
  test_support::SocketRoot dir;
  std::unique_ptr<test_support::Daemon> daemon;
  std::string auth = dir / "auth-to-eib.sock", assembler = dir / "eib-assembler.sock",
              supervisor = dir / "eib-supervisor.sock";
  int asm_fd = -1, sup_fd = -1;
  std::string reply;
  bool ready = false;

  std::atomic<bool> busy{false}, quit{false}, failed{false};
  std::atomic<std::uint64_t> upserts{0};
  std::thread upserter;

  LiveBroker() {
    if (!dir.ok()) return;
    const std::string me = std::to_string(::geteuid());
    test_support::ProcessOptions o;
    // Logging at WARN: the pipe the harness reads the daemon's lines from is
    // not the work measured.
    o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"}, {"VESK_LOG", "warn"}};
    o.unset = {"VESK_PRODUCTION_MODE", "VESK_AUTH_UUID", "VESK_EIB_DESTINATION_BINDING", "VESK_EIB_ENDPOINT_ALLOWLIST",
               "VESK_EIB_TLS_TRUST_ANCHORS", "VESK_EIB_SUPERVISOR_LISTEN_FD", "VESK_EIB_DEV_SEED_BEARER"};
    daemon = std::make_unique<test_support::Daemon>(
        BRELK_MANAGER_BIN,
        std::vector<std::string>{"eib", "--auth-uuid", kUuid, "--state-dir", dir / "state", "--auth-socket", auth,
                                 "--assembler-socket", assembler, "--supervisor-socket", supervisor,
                                 "--authenticator-uid", me, "--assembler-uid", me, "--supervisor-uid", me},
        o);
    if (!daemon->wait_for_socket(auth, 60s)) {
      fail("no key socket");
      return;
    }
    {
      std::string key = "{\"key\":[";
      for (auto b : key_bytes()) key += std::to_string(b) + ",";
      key.back() = ']';
      key += "}";
      const int fd = test_support::connect_to(auth);
      const bool sent = fd >= 0 && bench_support::write_full(fd, json_frame(key));
      if (fd >= 0) ::close(fd);
      if (!sent) {
        fail("key hand-over");
        return;
      }
    }
    if (!daemon->wait_for_socket(supervisor, 60s) || !daemon->wait_for_socket(assembler, 60s)) {
      fail("sockets not bound");
      return;
    }
    sup_fd = bench_support::with_read_deadline(test_support::connect_to(supervisor), 30s);
    asm_fd = bench_support::with_read_deadline(test_support::connect_to(assembler), 30s);
    if (sup_fd < 0 || asm_fd < 0 || !upsert("gh", 0) || !bearer()) {
      fail("first grant or bearer");
      return;
    }
    upserter = std::thread([this] {
      for (int n = 1; !quit; ++n) {
        if (!busy) {
          std::this_thread::sleep_for(100us);
          continue;
        }
        if (!upsert("other", n)) {
          failed = true;
          return;
        }
        ++upserts;
      }
    });
    ready = true;
  }
  ~LiveBroker() {
    quit = true;
    if (upserter.joinable()) upserter.join();
    for (int fd : {asm_fd, sup_fd})
      if (fd >= 0) ::close(fd);
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(30s);
    }
  }
  void fail(const char* what) {
    std::fprintf(stderr, "eib set-up failed (%s); its output:\n%s\n%s\n", what, daemon->out().c_str(),
                 daemon->err().c_str());
  }
  bool upsert(std::string_view provider, int n) {
    std::string got;
    return bench_support::write_full(sup_fd, deliver(provider, n)) && read_json_frame(sup_fd, got) &&
           got.starts_with(R"({"kind":"GrantInitiated")");
  }
  bool bearer() {
    return bench_support::write_full(asm_fd, bearer_request()) && read_json_frame(asm_fd, reply) &&
           reply.starts_with(R"({"kind":"BearerTokenResponse")");
  }
  // Starts or stops the upserting client; returns once it is writing (at
  // least one further save acknowledged) or has finished its last upsert.
  bool set_busy(bool on) {
    busy = on;
    const auto until = std::chrono::steady_clock::now() + 30s;
    const auto seen = upserts.load();
    while (!failed && std::chrono::steady_clock::now() < until) {
      if (on ? upserts.load() > seen + 1 : upserts.load() == seen) {
        if (!on) {
          // One more look after a pause: a save in flight would have moved it.
          std::this_thread::sleep_for(2ms);
          if (upserts.load() != seen) return set_busy(false);
        }
        return true;
      }
      std::this_thread::sleep_for(200us);
    }
    return false;
  }
};

// The same round trip against a thread that answers each frame with the
// frame it read.
struct Echo {
  int fd[2] = {-1, -1};
  std::string got;
  std::thread server;

  Echo() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return;
    server = std::thread([this] {
      std::string body;
      while (read_json_frame(fd[1], body) && bench_support::write_full(fd[1], json_frame(body))) {
      }
    });
  }
  ~Echo() {
    if (fd[0] >= 0) ::shutdown(fd[0], SHUT_RDWR);
    if (server.joinable()) server.join();
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool call() { return bench_support::write_full(fd[0], bearer_request()) && read_json_frame(fd[0], got); }
};

struct BearerVsEcho {
  LiveBroker live;
  Echo echo;
  bool subject() { return live.bearer(); }
  bool floor() { return echo.call(); }
};

// Both sides are the same bearer round trip; what differs is the upserting
// client, switched on before the subject's batch and off (its last save
// finished) before the floor's, outside the timed calls.
void bearer_under_upserts(benchmark::State& state, const PairSpec& spec) {
  LiveBroker live;
  if (!live.ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  double t_subject = 0, t_floor = 0;
  bool subject_first = true;
  auto batch = [&](bool loaded, double& total) {
    if (!live.set_busy(loaded)) return false;
    const double start = bench_support::now_ns(spec.timing);
    for (int i = 0; i < spec.batch; ++i)
      if (!live.bearer()) return false;
    total += bench_support::now_ns(spec.timing) - start;
    return true;
  };
  for (int i = 0; i < spec.batch; ++i)
    if (!live.bearer()) return state.SkipWithError("warm-up round failed");
  for (auto _ : state) {
    const bool ok = subject_first ? batch(true, t_subject) && batch(false, t_floor)
                                  : batch(false, t_floor) && batch(true, t_subject);
    if (!ok) return state.SkipWithError("a call failed");
    subject_first = !subject_first;
  }
  live.set_busy(false);
  state.counters["upserts"] = static_cast<double>(live.upserts.load());
  bench_support::finish_pair(state, spec, t_subject, t_floor, static_cast<double>(state.iterations()) * spec.batch);
}

void add_pairs() {
  using bench_support::add_pair;
  add_pair("BM_state_seal_open_20", PairSpec{"encrypt_state+decrypt_state, 20 grants / bare EVP AES-256-GCM", std::nullopt},
           [] { return std::make_unique<Seal>(); });
  add_pair("BM_bearer_round_trip",
           PairSpec{"GetBearerToken round trip / JSON-frame echo", std::nullopt, Timing::Wall, 50, 20},
           []() -> std::unique_ptr<BearerVsEcho> {
             auto b = std::make_unique<BearerVsEcho>();
             if (!b->live.ready || b->echo.fd[0] < 0) return nullptr;
             return b;
           });
  const PairSpec loaded{"GetBearerToken, upserts running / idle", bench_support::Goal{1.5}, Timing::Wall, 30, 20};
  benchmark::RegisterBenchmark("BM_bearer_under_upserts",
                               [loaded](benchmark::State& s) { bearer_under_upserts(s, loaded); })
      ->Iterations(loaded.rounds)
      ->Repetitions(bench_support::pair_repetitions())
      ->UseRealTime();
}

}  // namespace eib_bench

BRELK_BENCH_MAIN(eib_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, eib_bench::add_pairs, [](const bench_support::RatioReporter&) {});
}
