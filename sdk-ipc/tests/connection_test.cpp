// The expected-uid rule and the error texts of the agent-side connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "sdk_ipc/connection.hpp"
#include "socket_root.hpp"

namespace {

using test_support::SocketRoot;
using vesk_sdk_ipc::IpcError;
using vesk_sdk_ipc::resolve_expected_peer_uid;

void make_socket_file(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(ExpectedPeerUid, OverrideIsParsedStrictly) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> uid;
    std::string error;
  };
  const Case cases[] = {
      {"0", 0u, ""},
      {"+1000", 1000u, ""},
      {"4294967295", 4294967295u, ""},
      {" 1000", std::nullopt,
       "io error: VESK_SDK_EXPECTED_PEER_UID=\" 1000\" could not be parsed as u32: invalid digit found in string"},
      {"-1", std::nullopt,
       "io error: VESK_SDK_EXPECTED_PEER_UID=\"-1\" could not be parsed as u32: invalid digit found in string"},
      {"", std::nullopt,
       "io error: VESK_SDK_EXPECTED_PEER_UID=\"\" could not be parsed as u32: cannot parse integer from empty string"},
      {"4294967296", std::nullopt,
       "io error: VESK_SDK_EXPECTED_PEER_UID=\"4294967296\" could not be parsed as u32: number too large to fit in "
       "target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Nothing on disk is consulted.
    auto r = resolve_expected_peer_uid("/nonexistent/dir/x.sock", c.value);
    if (c.uid) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.uid);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), IpcError::Kind::Io);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().io_code(), std::errc::invalid_argument);
    }
  }
}

TEST(ExpectedPeerUid, InferredFromTheSocketAndItsParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  SocketRoot root;
  ASSERT_TRUE(root.ok());

  const std::string own = root.mkdir("own", 0700);
  make_socket_file(own + "/a.sock");
  ASSERT_EQ(::chown(own.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((own + "/a.sock").c_str(), 1000, 1000), 0);
  EXPECT_EQ(resolve_expected_peer_uid(own + "/a.sock", std::nullopt).value(), 1000u);
  // A link: the target's owner counts, the parent is the link's own.
  ASSERT_EQ(::symlink((own + "/a.sock").c_str(), (root / "link.sock").c_str()), 0);
  auto via_link = resolve_expected_peer_uid(root / "link.sock", std::nullopt);
  ASSERT_FALSE(via_link.has_value());
  EXPECT_EQ(via_link.error().message(),
            "io error: refusing inode-owner inference: socket " + (root / "link.sock") +
                " is owned by uid 1000 but its parent directory is owned by uid 0; set VESK_SDK_EXPECTED_PEER_UID");

  struct Case {
    std::string dir;
    mode_t mode;
    std::string shown;
  };
  for (const Case& c : {Case{"g", 0775, "0o775"}, Case{"t", 01777, "0o1777"}}) {
    const std::string d = root.mkdir(c.dir, c.mode);
    make_socket_file(d + "/s.sock");
    auto r = resolve_expected_peer_uid(d + "/s.sock", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "io error: refusing inode-owner inference: parent directory " + d +
                                       " is group/other-writable (mode " + c.shown + "); set VESK_SDK_EXPECTED_PEER_UID");
    EXPECT_EQ(r.error().io_code(), std::errc::permission_denied);
  }

  auto missing = resolve_expected_peer_uid(root / "none.sock", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
  auto slash = resolve_expected_peer_uid("/", std::nullopt);
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().message(), "io error: socket path has no parent directory; set VESK_SDK_EXPECTED_PEER_UID");
  // A bare name's parent is the empty path, which does not exist.
  ASSERT_EQ(::chdir(own.c_str()), 0);
  auto bare = resolve_expected_peer_uid("a.sock", std::nullopt);
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "io error: No such file or directory (os error 2)");
}

TEST(IpcErrorText, Variants) {
  EXPECT_EQ(IpcError::frame_too_large(16777217).message(), "frame too large: 16777217 bytes (max 16777216 bytes)");
  EXPECT_EQ(IpcError::peer_cred_mismatch(1001, 1000).message(),
            "peer credentials check failed: peer uid 1001 != expected uid 1000");
  EXPECT_EQ(IpcError::peer_cred_unsupported().message(), "peer credentials unsupported on this platform");
  EXPECT_EQ(IpcError::errno_error(ENOTCONN).message(), "os error: ENOTCONN (Transport endpoint is not connected)");
}

}  // namespace
