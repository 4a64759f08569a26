// The attach proxy's two hot paths, each alternated round by round with its
// floor inside one benchmark (wall clock: both cross threads and sockets).
//   tool call   a tools/call line through the MCP session and the tool
//               server (route lookup, request built, a fresh assembler
//               connection with peer check and hello, the reply mapped and
//               written back), against the same assembler exchange made by a
//               bare client with raw system calls. The stand-in assembler
//               serves both.
//   record      ConsoleSink::record while the collector stalls (so the queue
//               is full and every record takes the drop path), against a bare
//               try_send on a full channel of the same type.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "common/async_runtime.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "console_sink/denial_event.hpp"
#include "mcp/server.hpp"
#include "mcp_attach_proxy/server.hpp"
#include "ratio_reporter.hpp"
#include "raw_io.hpp"
#include "socket_root.hpp"
#include "stand_in_assembler.hpp"

namespace attach_proxy_bench {

namespace asio = boost::asio;
namespace ap = vesk_mcp_attach_proxy;
using bench_support::Goal;
using bench_support::PairSpec;
using bench_support::read_full;
using bench_support::Timing;

std::vector<std::uint8_t> ok_reply(const test_support::StandInAssembler::Seen&) {
  return test_support::StandInAssembler::frame(0x53, R"({"request_id":"r","http_status":200,"headers":{},"body":"aGk="})");
}

bool write_all(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct ToolCallSides {
  test_support::SocketRoot root;
  std::optional<test_support::StandInAssembler> asmb;
  std::optional<brelk::async::Runtime> rt;
  std::optional<asio::local::stream_protocol::socket> server;
  int client = -1;
  std::string pending;
  std::vector<std::uint8_t> frame;
  int next_id = 1;

  bool start() {
    if (!root.ok()) return false;
    asmb.emplace(root / "asm.sock", ok_reply);
    if (!asmb->ok()) return false;
    rt.emplace(std::move(*brelk::async::Runtime::start(2)));
    server.emplace(rt->context());
    asio::local::stream_protocol::socket peer(rt->context());
    asio::local::connect_pair(*server, peer);
    client = ::dup(peer.native_handle());
    peer.close();
    ap::routing::AttachRoutingConfig routes;
    routes.tools["t"] = {"https://rs/t", "POST", {"read"}, "doc", ""};
    std::shared_ptr<vesk_mcp::server::Handler> handler = ap::server::AttachProxy::with_denial_sink(
        routes, std::make_shared<ap::ipc_client::AssemblerIpcClient>(asmb->path()), std::nullopt, "bench", {});
    asio::co_spawn(rt->context(), vesk_mcp::server::serve(vesk_mcp::server::stream_of(*server, *server), handler),
                   asio::detached);
    // The request frame the bare client sends: one the proxy would build.
    frame = test_support::StandInAssembler::frame(
        0x52, R"({"request_id":"00000000-0000-4000-8000-000000000000","target_rs_url":"https://rs/t","http_method":"POST","headers":{},"tool":"t","action":["read"],"resource":"doc","constraints":{},"tool_arguments":{},"transport":"mcp_meta","mcp_tool_name":"t"})");
    return line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})");
  }
  ~ToolCallSides() {
    // The session ends at the end of its stream; the socket then goes before
    // the context it was made on.
    if (client >= 0) ::close(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rt->stop();
    server.reset();
    rt.reset();
  }
  // Writes one line and reads the answer line.
  bool line(const std::string& text) {
    std::string out = text + "\n";
    if (!write_all(client, out.data(), out.size())) return false;
    char buf[4096];
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        pending.erase(0, nl + 1);
        return true;
      }
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool subject() {
    return line(R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
                R"(,"method":"tools/call","params":{"name":"t","arguments":{}}})");
  }
  bool floor() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, asmb->path().c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::uint8_t hello[14] = {0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 4};
    std::uint8_t theirs[14], len[4];
    ok = ok && read_full(fd, theirs, 14) && write_all(fd, hello, 14) && write_all(fd, frame.data(), frame.size()) &&
         read_full(fd, len, 4);
    if (ok) {
      std::vector<std::uint8_t> body((std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                                     (std::size_t{len[2]} << 8) | len[3]);
      ok = read_full(fd, body.data(), body.size());
      benchmark::DoNotOptimize(body.data());
    }
    ::close(fd);
    return ok;
  }
};

// A collector that accepts connections and never answers.
struct Stalled {
  int fd = -1;
  int port = 0;
  Stalled() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Stalled() { ::close(fd); }
};

struct RecordSides {
  Stalled collector;
  std::optional<brelk::async::Runtime> rt;
  std::optional<ap::denial_sink::ConsoleSink<ap::denial_sink::DenialEvent>> sink;
  std::optional<brelk::async::Channel<ap::denial_sink::DenialEvent>> bare;
  ap::denial_sink::DenialEvent event{"2026-12-13T18:25:00+00:00", "bench", "t", std::nullopt, "not_entitled", 1, "d"};

  bool start() {
    if (collector.port == 0) return false;
    rt.emplace(std::move(*brelk::async::Runtime::start(2)));
    const std::string url = "http://127.0.0.1:" + std::to_string(collector.port) + "/ingest";
    const brelk::env::Snapshot settings{{"BENCH_SINK_URL", url}, {"BENCH_SINK_TOKEN", "t"}};
    sink.emplace(ap::denial_sink::ConsoleSink<ap::denial_sink::DenialEvent>::start(
        rt->executor(), ap::denial_sink::target_from(settings, "BENCH_SINK_URL", "BENCH_SINK_TOKEN", "bench")));
    // Fill the queue: the task holds 100 in its stalled flush, the queue the rest.
    for (int i = 0; i < 2000; ++i) sink->record(event);
    bare.emplace(rt->executor(), ap::denial_sink::kQueueCapacity);
    for (std::size_t i = 0; i < ap::denial_sink::kQueueCapacity; ++i) {
      auto e = event;
      bare->try_send(e);
    }
    return sink->dropped_total() > 0;
  }
  ~RecordSides() {
    sink.reset();
    bare.reset();
    rt.reset();
  }
  bool subject() {
    sink->record(event);
    return true;
  }
  bool floor() {
    auto e = event;
    benchmark::DoNotOptimize(bare->try_send(e));
    return true;
  }
};

template <class Sides>
std::unique_ptr<Sides> make_sides() {
  auto s = std::make_unique<Sides>();
  if (!s->start()) return nullptr;
  return s;
}

void add_pairs() {
  brelk::log::init(brelk::log::Output::None, std::nullopt, "off");
  bench_support::add_pair("BM_tool_call_via_proxy",
                          PairSpec{"tool call via MCP session / bare assembler exchange", std::nullopt, Timing::Wall, 50, 5},
                          make_sides<ToolCallSides>);
  bench_support::add_pair("BM_console_sink_record",
                          PairSpec{"ConsoleSink::record (stalled) / bare try_send (full)", std::nullopt, Timing::Cpu},
                          make_sides<RecordSides>);
}

}  // namespace attach_proxy_bench

BRELK_BENCH_MAIN(attach_proxy_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
