// The assembler's cost, as two ratios:
//
// - one tool call through a running assembler (agent hello and request, the
//   token request to an instant stand-in JIT, the encrypted POST to a plain
//   HTTP server on 127.0.0.1, the answer) over a bare POST of the same body
//   by the same HTTP client (wall time: the work crosses processes);
// - matched_entry over an allowlist of 1,000 entries (the owner is the last)
//   over one WHATWG parse of the same URL (CPU time).
//
// Run it from the build directory: it starts build-dir/manager/brelk-manager.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "assembler/destination.hpp"
#include "bench_main.hpp"
#include "common/sha256.hpp"
#include "daemon.hpp"
#include "flight_token.hpp"
#include "http/client.hpp"
#include "http/testing.hpp"
#include "ipc/messages/assembler.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"
#include "url/url.hpp"

namespace assembler_pipeline_bench {

namespace am = vesk_ipc::messages::assembler;
using bench_support::Goal;
using bench_support::PairSpec;
using bench_support::Timing;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Loops because a stream socket may hand over fewer bytes than asked for. An error or a peer that
// closes before n bytes have arrived gives false, with part of the buffer possibly filled. With n
// at 0 it returns true without touching the socket.
bool read_n(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Sends with a single call and counts a short send as failure instead of resuming it. MSG_NOSIGNAL
// turns a write to a closed peer into an error return; without it SIGPIPE would end the whole
// benchmark.
bool write_all(int fd, const Bytes& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

using bench_support::accept_within;
using bench_support::frame;
using bench_support::listen_at;
using bench_support::read_frame;

// The three hellos differ only in their last byte, the role this process plays on that link.
// Sending the wrong one would present it to the daemon as a different peer.
const Bytes kHelloTqs = {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 3};
const Bytes kHelloSup = {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 1};
const Bytes kHelloAgent = {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 4};

struct PipelineSides {
  test_support::SocketRoot dir;
  vesk_http::testing::TestServer server;
  std::unique_ptr<test_support::Daemon> daemon;
  int sup_listen = -1, tqs_listen = -1, sup = -1, tqs = -1;
  std::thread jit;
  Bytes request_frame;
  // The client is kept across rounds and posts to a plain HTTP server on loopback, which this
  // option permits.
  vesk_http::Client client{[] {
    vesk_http::ClientOptions o;
    o.allow_plain_loopback = true;
    return o;
  }()};
  std::string url;
  std::string body;

  // Also cleans up after a start() that failed halfway: descriptors still at -1 are skipped and a
  // thread that was never started is not joined. The daemon is stopped first, while its peers'
  // sockets are still open.
  ~PipelineSides() {
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(10s);
    }
    // The token thread may be blocked reading this socket. The shutdown ends that read so the join
    // can return, and closing waits until after the join, so the thread never works on a
    // descriptor that has been closed under it.
    if (tqs >= 0) ::shutdown(tqs, SHUT_RDWR);
    if (jit.joinable()) jit.join();
    for (int fd : {sup, tqs, sup_listen, tqs_listen})
      if (fd >= 0) ::close(fd);
  }

  // Brings the daemon up step by step, and each step relies on the one before. It returns false at
  // the first failed check and leaves the clean-up to the destructor.
  bool start() {
    server.route("POST", "/api", [](const vesk_http::testing::RecordedRequest&) {
      return vesk_http::testing::Reply(200, {}, "ok");
    });
    url = server.base_url() + "/api";
    // Both listeners are made before the daemon is launched, so its connections have something to
    // reach.
    sup_listen = listen_at(dir / "sup.sock");
    tqs_listen = listen_at(dir / "tqs.sock");
    test_support::ProcessOptions o;
    // This process plays the agent itself, so the expected agent uid is its own effective uid. The
    // socket paths all lie in the private directory.
    o.env = {{"VESK_ALLOW_UNHARDENED_DEV", "1"},
             {"VESK_LOG", "info"},
             {"VESK_ASSEMBLER_PEER_AGENT_UID", std::to_string(::geteuid())},
             {"VESK_ASSEMBLER_SUPERVISOR_SOCK", dir / "sup.sock"},
             {"VESK_ASSEMBLER_TQS_SOCK", dir / "tqs.sock"},
             {"VESK_ASSEMBLER_AGENT_SOCK", dir / "agent.sock"}};
    // Removed so that values from the shell running the benchmark cannot change how the daemon is
    // set up.
    o.unset = {"VESK_PRODUCTION_MODE", "VESK_ASSEMBLER_EIB_SOCK", "VESK_ASSEMBLER_AGENT_LISTEN_FD"};
    daemon = std::make_unique<test_support::Daemon>(BRELK_BINARY_DIR "/manager/brelk-manager",
                                                    std::vector<std::string>{"assembler"}, o);
    // The daemon connects and speaks first: its 14-byte hello is read before ours goes out. The
    // supervisor link is completed before the other one is accepted.
    sup = accept_within(sup_listen, 30000ms);
    Bytes hello(14);
    if (sup < 0 || !read_n(sup, hello.data(), 14) || !write_all(sup, kHelloSup)) return false;
    tqs = accept_within(tqs_listen, 30000ms);
    if (tqs < 0 || !read_n(tqs, hello.data(), 14) || !write_all(tqs, kHelloTqs)) return false;
    if (!daemon->wait_for_socket(dir / "agent.sock", 30s)) return false;
    auto mode = am::ModeSignal{am::AssemblerMode::Active}.encode();
    // The entry lists the very URL the request will name. Its owner, svc-a, is also the name
    // hashed into the token below, so the two have to change together.
    auto policy = am::DestinationPolicyForward{{am::RsAllowlistEntry{"svc-a", "x", std::nullopt, {url}}}}.encode();
    if (!write_all(tqs, frame(mode.type, mode.body.span())) || !write_all(tqs, frame(policy.type, policy.body.span())))
      return false;
    // Frames between calls race with an agent's connection: wait until both
    // are applied.
    if (!daemon->wait_for_line("destination policy forwarded from TQS", 30s)) return false;
    // The stand-in JIT answers every token request at once.
    am::TokenDelivery d;
    d.token_bytes = test_support::make_flight_token(42, brelk::sha256(std::string_view("svc-a")));
    auto delivery = d.encode();
    Bytes answer = frame(delivery->type, delivery->body.span());
    // Started only after the set-up traffic on this socket is over, so two threads never read it
    // at once. The descriptor and the ready-made answer are captured by value. The loop ends at a
    // failed read or write, or at a frame of another type.
    jit = std::thread([fd = tqs, answer] {
      Bytes body;
      while (read_frame(fd, body) == am::type::kPrepareInvocation)
        if (!write_all(fd, answer)) return;
    });
    am::ToolCallRequest r;
    r.request_id = "b1";
    r.target_rs_url = url;
    r.http_method = "POST";
    r.tool = "fetch";
    r.action = {"read"};
    // The floor's body follows from this size: 256 + 32 = 288 bytes. Change both together, or the
    // two sides post different amounts.
    r.plaintext_request_body = Bytes(256, 'p');
    auto encoded = r.encode();
    request_frame = frame(encoded->type, encoded->body.span());
    body.assign(256 + 32, 'c');  // the ciphertext's size
    return true;
  }

  // Opens a new connection for each call, so connecting and the hello exchange are part of the
  // measured cost. The request frame was encoded once in start() and is not. The descriptor is
  // closed on success and failure alike.
  bool subject() {
    const int fd = test_support::connect_to(dir / "agent.sock");
    if (fd < 0) return false;
    Bytes hello(14), reply;
    const bool ok = read_n(fd, hello.data(), 14) && write_all(fd, kHelloAgent) && write_all(fd, request_frame) &&
                    read_frame(fd, reply) == am::type::kToolCallResponse;
    ::close(fd);
    return ok;
  }

  // Posts to the same route the daemon forwards to, so both sides pay for the same handler.
  bool floor() {
    vesk_http::Request req{"POST", url, {{"Content-Type", "application/octet-stream"}}, body};
    auto r = vesk_http::send_blocking(client, std::move(req));
    return r && r->status == 200;
  }
};

struct MatchSides {
  vesk_assembler::DestinationPolicy policy;
  std::string url = "https://svc-999.example/api/v2/items?q=1";

  MatchSides() {
    std::vector<am::RsAllowlistEntry> entries;
    for (int i = 0; i < 1000; ++i)
      entries.push_back({"svc-" + std::to_string(i), "x", std::nullopt,
                         {"https://svc-" + std::to_string(i) + ".example/api"}});
    policy.update(std::move(entries));
  }
  // A null entry counts as a failed call, so a policy that stopped matching cannot pass for a fast
  // one.
  bool subject() {
    const auto* entry = policy.matched_entry(url);
    benchmark::DoNotOptimize(entry);
    return entry != nullptr;
  }
  bool floor() {
    auto parsed = vesk_url::parse(url);
    benchmark::DoNotOptimize(parsed);
    return parsed.has_value();
  }
};

}  // namespace assembler_pipeline_bench

BRELK_BENCH_MAIN(assembler_pipeline_bench)(int argc, char** argv) {
  return bench_support::run_pairs(
      argc, argv,
      [] {
        bench_support::add_pair("BM_ToolCallThroughAssembler",
                                PairSpec{"tool call through the assembler / bare POST", std::nullopt, Timing::Wall, 20, 5},
                                []() -> std::unique_ptr<PipelineSides> {
                                  auto s = std::make_unique<PipelineSides>();
                                  // Dropping s here runs the destructor, which stops whatever
                                  // start() had already launched.
                                  if (!s->start()) return nullptr;
                                  return s;
                                });
        bench_support::add_pair("BM_MatchedEntry1000",
                                PairSpec{"matched_entry over 1000 entries / one WHATWG parse", std::nullopt,
                                         Timing::Cpu, 20, 5},
                                [] { return std::make_unique<MatchSides>(); });
      },
      [](const bench_support::RatioReporter&) {});
}
