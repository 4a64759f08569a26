// No socket of ours reaches a child: a program started while an HTTP
// exchange and a Unix connection are open sees only its standard streams.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "as_client/relay.hpp"
#include "common/cloexec.hpp"
#include "http/client.hpp"
#include "http/testing.hpp"
#include "support.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using as_client_test::TempDir;

// The descriptors a freshly started `ls -l /proc/self/fd` holds beyond 0–2,
// one "N -> target" line each (its own handle on the directory left out).
std::vector<std::string> child_descriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  const char* argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "ls", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return {"spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> held;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(space + 1, arrow - space - 1);
    const std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    held.push_back(fd + " -> " + target);
  }
  return held;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Whatever the test process itself inherited without close-on-exec (normally
// nothing) is not ours to judge.
const std::string& inherited_at_start() {
  static const std::string baseline = joined(child_descriptors());
  return baseline;
}

TEST(CloseOnExec, ChildDuringAnHttpExchangeSeesNoSocket) {
  const std::string before = inherited_at_start();
  vesk_http::testing::TestServer server;
  // The handler runs while the client's connection and the server's
  // accepted connection and listener are all open.
  server.route("GET", "/fds", [](const vesk_http::testing::RecordedRequest&) {
    return vesk_http::testing::Reply(200, {}, joined(child_descriptors()));
  });
  vesk_http::ClientOptions options;
  options.allow_plain_loopback = true;
  vesk_http::Client client(options);
  auto r = vesk_http::send_blocking(client, vesk_http::Request{"GET", server.base_url() + "/fds", {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, before);
}

TEST(CloseOnExec, ChildDuringAUnixConnectionSeesNoSocket) {
  const std::string before = inherited_at_start();
  TempDir dir;
  const std::string path = dir.file("relay.sock");
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io);
  const asio::local::stream_protocol::endpoint endpoint(path);
  ASSERT_FALSE(brelk::open_cloexec(acceptor, endpoint.protocol()));
  acceptor.bind(endpoint);
  acceptor.listen();
  std::string seen = "nothing accepted";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, conn] = co_await brelk::async_accept_cloexec(acceptor);
        if (ec) co_return;
        // The relay's connection, our accepted end and the listener are open.
        seen = joined(child_descriptors());
      },
      asio::detached);
  std::vector<std::uint8_t> body{1};
  // The relay connects through its own code path; it fails at the hello,
  // which this listener never sends.
  auto call = vesk_auth::as_relay_client::relay_call(path, "/x", body, std::nullopt, std::chrono::seconds(5));
  std::optional<std::expected<vesk_auth::as_relay_client::RelayReply, vesk_auth::as_relay_client::RelayClientError>> got;
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr, auto result) { got = std::move(result); });
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(seen, before);
}

}  // namespace
