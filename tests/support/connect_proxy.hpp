// The stand-in HTTP proxy of tests/peers/connect_proxy.mjs, run for one
// test: a CONNECT proxy on 127.0.0.1 that takes every host asked for to be
// 127.0.0.1, and says, once it is ended, which tunnels it was asked for.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "node_peer.hpp"

namespace test_support {

class ConnectProxy {
 public:
  struct Asked {
    std::string target;         // "host:port"
    std::string authorization;  // the Proxy-Authorization value, "-" without one
  };

  // With `refuse`, every CONNECT is answered with that status.
  explicit ConnectProxy(std::optional<unsigned> refuse = std::nullopt) {
    std::vector<std::string> args;
    if (refuse) args.push_back(std::to_string(*refuse));
    child_ = spawn_node_peer("connect_proxy.mjs", args);
    const std::string ready = read_peer_line(child_.from);
    if (ready.starts_with("port ")) port_ = std::stoi(ready.substr(5));
  }
  ~ConnectProxy() { asked(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Zero when the proxy did not start.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Ends the proxy and returns the tunnels it was asked for, in order.
  const std::vector<Asked>& asked() {
    if (child_.pid < 0) return asked_;
    ::close(child_.to);
    for (std::string line = read_peer_line(child_.from); !line.empty() && line != "end";
         line = read_peer_line(child_.from)) {
      const auto tab = line.find('\t');
      asked_.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    ::close(child_.from);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    child_.pid = -1;
    return asked_;
  }

 private:
  NodeChild child_;
  int port_ = 0;
  std::vector<Asked> asked_;
};

}  // namespace test_support
