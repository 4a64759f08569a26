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

namespace test_support {

// One peer process; ends when its stdin closes.
class SdkServer {
 public:
  explicit SdkServer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = BRELK_SOURCE_DIR "/tests/peers/mcp_server.mjs";
      std::vector<char*> argv{const_cast<char*>("node"), script.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = line;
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
