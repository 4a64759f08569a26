// Runs one of the Node peers of tests/peers on an input file and returns
// what it printed: the input is written to a private temporary file whose
// path is the script's one argument. Nothing when the file cannot be made or
// the peer does not exit 0.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace test_support {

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
