// One client-side Unix-socket connect (brelk::connect_unix) for every caller:
// a path no socket address can hold (longer than 107 bytes, or holding a
// NUL) is each caller's own connect failure, in its own words, never an
// exception that ends the task or the process. The assembler's bearer query
// with such a path is in assembler_test.cpp (the agent gets its refusal).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include "assembler/eib_client.hpp"
#include "auth/channel.hpp"
#include "auth_bin/eib_handoff.hpp"
#include "common/secret.hpp"
#include "common/unix_connect.hpp"
#include "ipc/backoff.hpp"
#include "ipc/relay_client.hpp"
#include "ipc/supervisor_link.hpp"
#include "manager/mgr/control_exchange.hpp"
#include "sdk_ipc/connection.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"

namespace unix_connect_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Text = asio::awaitable<std::string>;

// Each caller's error text for one connect to `path` ("connected" when it
// did connect).
struct Caller {
  const char* name;
  // The path is taken by value, so each coroutine frame holds its own copy; an awaitable starts
  // only once it is awaited or spawned, after this call has returned.
  std::function<Text(std::string)> connect;
};

// Each entry flattens one caller's own error type to text. "connected" contains neither of the
// texts the test looks for, so a connect that wrongly succeeds fails the check too.
const Caller kCallers[] = {
    {"connect_unix", [](std::string path) -> Text {
       asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
       auto ec = co_await brelk::connect_unix(s, path);
       co_return ec ? ec.message() : "connected";
     }},
    {"connect_with_backoff", [](std::string path) -> Text {
       auto r = co_await vesk_ipc::backoff::connect_with_backoff("test", path, std::chrono::steady_clock::now(),
                                                                 "unix_connect_test");
       co_return r ? "connected" : r.error().text();
     }},
    {"relay_exchange", [](std::string path) -> Text {
       const std::vector<std::uint8_t> payload{0};
       auto r = co_await vesk_ipc::relay::relay_exchange(path, payload, vesk_ipc::handshake::IpcRole::Assembler, 5s);
       co_return r ? "connected" : r.error().text;
     }},
    {"SupervisorLink::open", [](std::string path) -> Text {
       auto r = co_await vesk_ipc::supervisor_link::SupervisorLink::open(path, vesk_ipc::handshake::IpcRole::Tqs);
       co_return r ? "connected" : r.error().text;
     }},
    {"IpcConnection::connect", [](std::string path) -> Text {
       auto r = co_await vesk_sdk_ipc::IpcConnection::connect(path, std::to_string(::geteuid()));
       co_return r ? "connected" : r.error().message();
     }},
    {"handoff_eib_state_key", [](std::string path) -> Text {
       // Lives in the coroutine frame, so the reference passed below stays valid across the
       // suspension. Its content is not checked, only the error.
       brelk::Secret<32> key;
       auto r = co_await vesk_auth_bin::eib_handoff::handoff_eib_state_key(path, {}, key);
       co_return r ? "connected" : r.error().debug();
     }},
    {"prepare_via_control_socket", [](std::string path) -> Text {
       brelk_manager::subcommands::manager::ipc::PrepareRequest req;
       req.socket_path = path;
       auto r = co_await brelk_manager::subcommands::manager::ipc::prepare_via_control_socket(req);
       co_return r ? "connected" : r.error().chain();
     }},
    {"UnixTqsIpc::send_session_context", [](std::string path) -> Text {
       // The result is used without a check, so the bad path has to surface as the error of the
       // send below; an exception from here would fail the test.
       auto tqs = vesk_auth::channel::UnixTqsIpc::create(path);
       vesk_ipc::messages::auth_tqs::SetSessionContext ctx;
       ctx.session_id = "s";
       auto r = co_await tqs->send_session_context(ctx);
       co_return r ? "connected" : r.error().message();
     }},
    {"EibClient::get_bearer_token", [](std::string path) -> Text {
       vesk_assembler::EibClient client(path, 5s);
       auto r = co_await client.get_bearer_token("p", {}, "t", std::nullopt);
       co_return r ? "connected" : r.error().display();
     }},
};

TEST(UnixConnect, APathNoAddressHoldsIsEachCallersConnectError) {
  test_support::SocketRoot root;
  ASSERT_TRUE(root.ok());
  // Pads to exactly 200 bytes, well over the 107 limit: a 20-byte root gives 20 + 1 + 179. The
  // root must be under 200 bytes, or the unsigned subtraction wraps.
  const std::string too_long = root.path() + "/" + std::string(200 - root.path().size() - 1, 'x');
  ASSERT_EQ(too_long.size(), 200u);
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. A plain literal would convert to a string ending
  // at "a.sock", a path an address can hold, and the case would test nothing.
  const std::string with_nul = root / "a.sock\0b"s;
  // These are the system's texts for ENAMETOOLONG and EINVAL, so the two kinds of bad path must
  // stay distinguishable through each caller's wrapping.
  const std::pair<std::string, std::string> paths[] = {{too_long, "File name too long"}, {with_nul, "Invalid argument"}};
  for (const auto& caller : kCallers) {
    for (const auto& [path, says] : paths) {
      SCOPED_TRACE(std::string(caller.name) + " " + says);
      std::string text;
      // If this throws, text stays empty, so the next check fails as well and the loop still goes
      // on to the remaining callers.
      EXPECT_NO_THROW(text = test_support::run(caller.connect(path)));
      // A substring match, because callers may put their own words around the system's reason.
      EXPECT_NE(text.find(says), std::string::npos) << text;
    }
  }
}

}  // namespace unix_connect_test
