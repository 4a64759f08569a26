// Runs one of the independent peers under tests/peers (a Node or Python
// program) on a JSON request and returns its JSON answer. The request goes
// through a private temporary file; a peer that fails or prints something
// that is not JSON fails the calling test.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace brelk_test {

inline nlohmann::json run_peer(const std::string& interpreter, const std::string& script,
                               const nlohmann::json& request) {
  char path[] = "/tmp/brelk-peer-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  const std::string body = request.dump();
  EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  const std::string cmd = interpreter + " " BRELK_SOURCE_DIR "/tests/peers/" + script + " " + path;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  ::unlink(path);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << cmd << " printed: " << out;
  return parsed;
}

}  // namespace brelk_test
