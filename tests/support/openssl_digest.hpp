// SHA-256 computed by the openssl command-line tool, an implementation
// independent of the one under test. Each call uses a file of its own, so
// tests running in parallel processes never read each other's input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace test_support {

inline std::string sha256_by_openssl(const std::string& text) {
  char path[] = "/tmp/brelk-digest-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  std::size_t off = 0;
  while (off < text.size()) {
    auto n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  FILE* p = ::popen((std::string("openssl dgst -sha256 -r ") + path).c_str(), "r");
  char buf[128] = {};
  std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) ::pclose(p);
  ::unlink(path);
  return std::string(buf, n).substr(0, 64);
}

}  // namespace test_support
