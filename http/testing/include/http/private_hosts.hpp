// A private /etc/hosts for a test's child process: a name with the addresses
// a case needs, seen by that process alone. Needs root;
// test_support::private_mounts_refused says why a test must be skipped.
#pragma once

#include "private_mounts.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk_http::testing {

// enter_private_mounts, then `hosts` (lines as /etc/hosts has them) over
// /etc/hosts, with localhost kept. The system resolver gives every address a
// name has here, in the order of the lines (glibc's files source, checked
// with a name on two lines).
inline std::string enter_private_hosts(const std::filesystem::path& dir, std::string_view hosts) {
  if (auto failed = test_support::enter_private_mounts(); !failed.empty()) return failed;
  std::string content = "127.0.0.1 localhost\n::1 localhost\n";
  content += hosts;
  return test_support::bind_file_over(dir, "hosts", content, "/etc/hosts");
}

}  // namespace vesk_http::testing
