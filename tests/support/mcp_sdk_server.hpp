// The official TypeScript SDK's MCP server (tests/peers/mcp_server.mjs) as
// a child process on 127.0.0.1, for the tests of MCP clients.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "node_peer.hpp"

namespace test_support {

// One peer process; ends when its stdin closes.
class SdkServer {
 public:
  explicit SdkServer(std::vector<std::string> args) {
    auto child = spawn_node_peer("mcp_server.mjs", std::move(args));
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    port_ = read_peer_line(from_);
  }
  ~SdkServer() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/mcp"; }
  nlohmann::json log() const {
    vesk_http::ClientOptions o;
    o.allow_plain_loopback = true;
    auto r = vesk_http::send_blocking(vesk_http::Client(o), vesk_http::Request{"GET", "http://127.0.0.1:" + port_ + "/_log", {}, {}});
    if (!r) throw std::runtime_error(r.error().message);
    return nlohmann::json::parse(r->body);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string port_;
};

}  // namespace test_support
