// The supervisor relay's cost, alternated round by round with its floor
// inside one benchmark (wall clock: both cross threads and sockets).
//   relayed POST  a child's request frame through supervisor.sock (a fresh
//                 connection with peer check and hello, the frame decoded,
//                 the route checked, the POST made by the relay's client to
//                 a plain HTTP server on 127.0.0.1, the reply frame back),
//                 against the same POST made directly by http/'s client.
// The upstream server and the runtime are shared by both sides.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "bench_main.hpp"
#include "common/async_runtime.hpp"
#include "common/async_task_group.hpp"
#include "common/log.hpp"
#include "http/client.hpp"
#include "http/testing.hpp"
#include "ipc/relay_client.hpp"
#include "proc_hardening/socket.hpp"
#include "ratio_reporter.hpp"
#include "socket_root.hpp"
#include "supervisor/as_relay.hpp"

namespace supervisor_relay_bench {

using bench_support::PairSpec;
using bench_support::Timing;
namespace relay = vesk_supervisor::as_relay;

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";

struct RelaySides {
  test_support::SocketRoot root;
  std::optional<vesk_http::testing::TestServer> upstream;
  std::optional<brelk::async::Runtime> rt;
  std::unique_ptr<brelk::async::TaskGroup> tasks;
  std::shared_ptr<relay::RelayContext> context;
  std::optional<vesk_http::Client> direct;
  std::string socket_path;
  std::vector<std::uint8_t> payload;

  bool start() {
    if (!root.ok()) return false;
    upstream.emplace();
    upstream->route("POST", "/proxy", [](auto&) { return vesk_http::testing::Reply{200, {}, "{\"ok\":true}"}; });
    auto made = brelk::async::Runtime::start(2);
    if (!made) return false;
    rt.emplace(std::move(*made));
    auto ctx =
        relay::RelayContext::for_rsv(upstream->base_url() + "/proxy", "bench", std::nullopt, brelk::env::Snapshot());
    if (!ctx) return false;
    context = *ctx;
    direct.emplace(context->client().options());
    socket_path = root / "supervisor.sock";
    auto listener = vesk_proc_hardening::bind_peer_owned_uds(socket_path, vesk_proc_hardening::own_euid());
    if (!listener) return false;
    tasks = std::make_unique<brelk::async::TaskGroup>(rt->executor());
    if (!relay::serve_supervisor_listener(rt->executor(), *tasks, std::move(*listener),
                                          relay::SupervisorListener{"bench", relay::kAssemblerSocketLabel, context,
                                                                    vesk_proc_hardening::own_euid()}))
      return false;
    payload = vesk_ipc::messages::relay::encode_request(
        "/proxy", std::nullopt, std::span(reinterpret_cast<const std::uint8_t*>(kBody.data()), kBody.size()));
    return true;
  }
  ~RelaySides() {
    if (tasks) {
      tasks->cancel_all();
      rt->block_on(tasks->wait());
    }
    context.reset();
    rt.reset();
  }
  bool subject() {
    auto r = rt->block_on(vesk_ipc::relay::relay_exchange(socket_path, payload,
                                                          vesk_ipc::handshake::IpcRole::Assembler,
                                                          std::chrono::seconds(30)));
    return r && r->status == 200;
  }
  bool floor() {
    vesk_http::Request req;
    req.method = "POST";
    req.url = upstream->base_url() + "/proxy";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = kBody;
    auto r = rt->block_on(direct->send(std::move(req)));
    return r && r->status == 200;
  }
};

std::unique_ptr<RelaySides> make_sides() {
  auto s = std::make_unique<RelaySides>();
  if (!s->start()) return nullptr;
  return s;
}

void add_pairs() {
  brelk::log::init(brelk::log::Output::None, std::nullopt, "off");
  bench_support::add_pair("BM_supervisor_relay_post",
                          PairSpec{"POST relayed through supervisor.sock / same POST by http/", std::nullopt,
                                   Timing::Wall, 40, 5},
                          make_sides);
}

}  // namespace supervisor_relay_bench

BRELK_BENCH_MAIN(supervisor_relay_bench)(int argc, char** argv) {
  return bench_support::run_pairs(argc, argv, add_pairs, [](const bench_support::RatioReporter&) {});
}
