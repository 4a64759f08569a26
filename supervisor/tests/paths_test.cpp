/*
 * Pins how a socket path is built from a base directory, an agent id and a purpose, and what
 * happens when it can't be. ipc_path_inner checks the id and the length and returns either a path
 * or a typed error, so its tests examine both outcomes. The wrappers return a plain path instead:
 * they start from an agent directory, and where the checked form fails they join the socket name
 * straight onto that directory. Expected values are literal strings, so a changed layout shows up
 * here as a mismatch.
 */
#include "supervisor/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace paths_test {

using namespace vesk_supervisor::paths;

TEST(IpcPaths, SocketsSplitBetweenTheAgentDirectoryAndCred) {
  struct Case {
    const char* purpose;
    const char* want;
  };
  // Cred is the default: a purpose lands there unless it is listed as staying outside, so a new
  // purpose needs a deliberate exception to sit directly in the agent directory.
  const Case cases[] = {
      {"auth-tqs", "/run/x/a1/cred/auth-tqs.sock"},
      {"auth-control", "/run/x/a1/cred/auth-control.sock"},
      {"jit-precompute-3", "/run/x/a1/cred/jit-precompute-3.sock"},
      {"auth-to-eib", "/run/x/a1/cred/auth-to-eib.sock"},
      {"supervisor", "/run/x/a1/supervisor.sock"},
      {"agent-chat", "/run/x/a1/agent-chat.sock"},
      {"attach-seat", "/run/x/a1/attach-seat.sock"},
      {"eib-supervisor", "/run/x/a1/eib-supervisor.sock"},
      {"auth-supervisor", "/run/x/a1/auth-supervisor.sock"},
      {"agent-assembler-3", "/run/x/a1/agent-assembler-3.sock"},
      {"assembler-tqs-3", "/run/x/a1/assembler-tqs-3.sock"},
      // Only the exact names and the two seat prefixes stay outside cred.
      {"supervisor2", "/run/x/a1/cred/supervisor2.sock"},
  };
  for (const auto& c : cases) {
    auto p = ipc_path_inner("/run/x", "a1", c.purpose);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure ends the
    // whole test, leaving later rows unchecked.
    ASSERT_TRUE(p) << c.purpose;
    EXPECT_EQ(p->string(), c.want);
  }
}

TEST(IpcPaths, AgentIdsThatAreNotOneSafeComponentAreRefused) {
  struct Case {
    std::string id;
    const char* message;
  };
  // The hex value is the first offending byte, so the two-byte character in the last row reports
  // 0xc3 and not 0xa9.
  const Case cases[] = {
      {"", "agent_id is empty"},
      {".", "agent_id is a traversal component: \".\""},
      {"..", "agent_id is a traversal component: \"..\""},
      {"a b", "agent_id contains a byte outside [A-Za-z0-9._-] (0x20): \"a b\""},
      {"a/b", "agent_id contains a byte outside [A-Za-z0-9._-] (0x2f): \"a/b\""},
      {"\xc3\xa9", "agent_id contains a byte outside [A-Za-z0-9._-] (0xc3): \"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto p = ipc_path_inner("/run/x", c.id, "auth-tqs");
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(p.error().kind, IpcPathError::Kind::InvalidAgentId);
    EXPECT_EQ(p.error().text(), std::string("unsafe agent_id: ") + c.message);
  }
  // A dot is fine inside an id; only the whole ids "." and ".." are refused.
  EXPECT_TRUE(validate_agent_id("Agent_1.x-2"));
}

TEST(IpcPaths, PathLengthStopsAt103Bytes) {
  // "/" + base + "/a1/supervisor.sock" (19 bytes after the base).
  const std::string base_103 = "/" + std::string(103 - 19 - 1, 'b');
  auto ok = ipc_path_inner(base_103, "a1", "supervisor");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->native().size(), 103u);
  // One more byte in the base gives 104, and the error carries the full length that was reached,
  // not the excess.
  auto too_long = ipc_path_inner(base_103 + "c", "a1", "supervisor");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, IpcPathError::Kind::PathTooLong);
  EXPECT_EQ(too_long.error().length, 104u);
  EXPECT_NE(too_long.error().text().find("104"), std::string::npos);
}

TEST(IpcPaths, WrappersDeriveTheBaseAndFallBackFlat) {
  EXPECT_EQ(auth_tqs_socket_path("/run/x/a1").string(), "/run/x/a1/cred/auth-tqs.sock");
  EXPECT_EQ(auth_tqs_socket_path("/run/x/a1/").string(), "/run/x/a1/cred/auth-tqs.sock");
  // The root has no last component to serve as the agent id, so "unknown" takes its place and the
  // cred split still applies.
  EXPECT_EQ(auth_tqs_socket_path("/").string(), "/unknown/cred/auth-tqs.sock");
  EXPECT_EQ(agent_chat_socket_path("/run/x/a1").string(), "/run/x/a1/agent-chat.sock");
  // A directory whose name fails the check: flat, no cred split.
  EXPECT_EQ(auth_control_socket_path("/run/x/a b").string(), "/run/x/a b/auth-control.sock");
  // Too long: flat as well, without a length check.
  const std::string deep = "/" + std::string(95, 'd') + "/a1";
  // The directory is 99 bytes, so the cred form would be 122; the flat result is still 117, over
  // the 103 limit, and is returned anyway.
  EXPECT_EQ(auth_control_socket_path(deep).string(), deep + "/auth-control.sock");

  EXPECT_EQ(assembler_tqs_socket_path("/run/x/a1", "a1", 2).string(), "/run/x/a1/assembler-tqs-2.sock");
  EXPECT_EQ(jit_precompute_socket_path("/run/x/a1", "a1", 7).string(), "/run/x/a1/cred/jit-precompute-7.sock");
  EXPECT_EQ(agent_assembler_socket_path("/run/x/a1", "a1", 0).string(), "/run/x/a1/agent-assembler-0.sock");
  EXPECT_EQ(assembler_supervisor_path("/run/x/a1", "a1").string(), "/run/x/a1/supervisor.sock");
  EXPECT_EQ(attach_seat_socket_path("/run/x/a1", "a1").string(), "/run/x/a1/attach-seat.sock");
  EXPECT_EQ(auth_supervisor_socket_path("/run/x/a1", "a1").string(), "/run/x/a1/auth-supervisor.sock");
  // The given agent id, not the directory's name, decides these.
  EXPECT_EQ(assembler_supervisor_path("/run/x/dir", "..").string(), "/run/x/dir/supervisor.sock");

  const auto eib = eib_socket_paths("/run/x/a1", "a1");
  EXPECT_EQ(eib.auth_to_eib.string(), "/run/x/a1/cred/auth-to-eib.sock");
  EXPECT_EQ(eib.eib_assembler.string(), "/run/x/a1/cred/eib-assembler.sock");
  EXPECT_EQ(eib.eib_supervisor.string(), "/run/x/a1/eib-supervisor.sock");
}

}  // namespace paths_test
