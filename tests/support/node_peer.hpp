// Runs one of the Node peers of tests/peers on an input file and returns
// what it printed: the input is written to a private temporary file whose
// path is the script's one argument. Nothing when the file cannot be made or
// the peer does not exit 0.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A long-lived Node peer of tests/peers: its standard input (`to`, whose
// closing is the peer's signal to end) and standard output (`from`). The
// caller reaps `pid`.
struct NodeChild {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

inline NodeChild spawn_node_peer(const std::string& script, std::vector<std::string> args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  args.insert(args.begin(), {"node", BRELK_SOURCE_DIR "/tests/peers/" + script});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  NodeChild child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.to = in[1];
  child.from = out[0];
  return child;
}

// One line of what the peer printed, without its line feed.
// One line from a peer, waiting at most a minute for each byte: a peer that
// hangs before it is ready fails its test at once instead of at CTest's
// time-out.
inline std::string read_peer_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1 || ::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

inline std::optional<std::string> run_node_peer(const std::string& script, const std::string& input) {
  char path[] = "/tmp/node_peer_input_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << input;
  const std::string cmd = std::string("node ") + BRELK_SOURCE_DIR "/tests/peers/" + script + " " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::remove(path);
    return std::nullopt;
  }
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  std::remove(path);
  if (status != 0) return std::nullopt;
  return output;
}

}  // namespace test_support
