// The expected-uid rule and the error texts of the agent-side connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "sdk_ipc/connection.hpp"
#include "socket_root.hpp"

namespace {

using test_support::SocketRoot;
using vesk_sdk_ipc::ConnectionError;
using vesk_sdk_ipc::resolve_expected_peer_uid;

// Leaves a socket file with no listener behind it: bind creates the file, and closing the
// descriptor does not remove it. That is enough here, as the uid rule only calls stat.
void make_socket_file(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is left out of the copy, so the path stays
  // terminated; a longer one would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Covers both ends of the u32 range: 4294967295 is accepted, and one more is an overflow. A
// leading plus sign is allowed, while white space, a minus sign and an empty value are refused,
// each with its own text.
TEST(ExpectedPeerUid, OverrideIsParsedStrictly) {
  struct Case {
    std::string value;
    // Set when parsing must succeed; none means that `error` is the expected message.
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
      EXPECT_EQ(r.error().kind(), ConnectionError::Kind::Io);
      EXPECT_EQ(r.error().message(), c.error);
      // Holds because the code was made from the same std::errc value, so callers can branch on it
      // without reading the text.
      EXPECT_EQ(r.error().io_code(), std::errc::invalid_argument);
    }
  }
}

TEST(ExpectedPeerUid, InferredFromTheSocketAndItsParent) {
  // Giving files to uid 1000 takes root, and the link case below expects its directory to belong
  // to uid 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  SocketRoot root;
  ASSERT_TRUE(root.ok());

  // Mode 0700 has no write bit for group or others, so only ownership decides the outcome here.
  const std::string own = root.mkdir("own", 0700);
  make_socket_file(own + "/a.sock");
  // Directory and socket must both change hands; with only one of them at uid 1000 the owners
  // would differ and the inference be refused.
  ASSERT_EQ(::chown(own.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((own + "/a.sock").c_str(), 1000, 1000), 0);
  EXPECT_EQ(resolve_expected_peer_uid(own + "/a.sock", std::nullopt).value(), 1000u);
  // A link: the target's owner counts, the parent is the link's own.
  ASSERT_EQ(::symlink((own + "/a.sock").c_str(), (root / "link.sock").c_str()), 0);
  auto via_link = resolve_expected_peer_uid(root / "link.sock", std::nullopt);
  ASSERT_FALSE(via_link.has_value());
  // The owner comparison runs before the mode check, so this text appears whatever the mode of the
  // root directory.
  EXPECT_EQ(via_link.error().message(),
            "io error: refusing inode-owner inference: socket " + (root / "link.sock") +
                " is owned by uid 1000 but its parent directory is owned by uid 0; set VESK_SDK_EXPECTED_PEER_UID");

  struct Case {
    std::string dir;
    mode_t mode;
    std::string shown;
  };
  // These directories and their sockets keep the same owner, so the first check passes and the
  // mode decides. The texts also pin the octal form, sticky bit included and file type left out.
  for (const Case& c : {Case{"g", 0775, "0o775"}, Case{"t", 01777, "0o1777"}}) {
    const std::string d = root.mkdir(c.dir, c.mode);
    make_socket_file(d + "/s.sock");
    auto r = resolve_expected_peer_uid(d + "/s.sock", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "io error: refusing inode-owner inference: parent directory " + d +
                                       " is group/other-writable (mode " + c.shown + "); set VESK_SDK_EXPECTED_PEER_UID");
    EXPECT_EQ(r.error().io_code(), std::errc::permission_denied);
  }

  // Here the directory exists and the socket does not, so the first stat fails.
  auto missing = resolve_expected_peer_uid(root / "none.sock", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
  // "/" itself can be examined, so this gets past the first stat and fails for want of a parent.
  auto slash = resolve_expected_peer_uid("/", std::nullopt);
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().message(), "io error: socket path has no parent directory; set VESK_SDK_EXPECTED_PEER_UID");
  // A bare name's parent is the empty path, which does not exist.
  ASSERT_EQ(::chdir(own.c_str()), 0);
  // The socket is found in the working directory, so the error can only come from the second stat,
  // the one on the empty parent.
  auto bare = resolve_expected_peer_uid("a.sock", std::nullopt);
  // Goes back before the result is checked, as a failed ASSERT would leave the test with the
  // process still in that directory.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "io error: No such file or directory (os error 2)");
}

TEST(IpcErrorText, Variants) {
  // Called without a maximum, the factory fills in the 16 MiB limit; the length is that limit plus
  // one.
  EXPECT_EQ(ConnectionError::frame_too_large(16777217).message(), "frame too large: 16777217 bytes (max 16777216 bytes)");
  EXPECT_EQ(ConnectionError::peer_cred_mismatch(1001, 1000).message(),
            "peer credentials check failed: peer uid 1001 != expected uid 1000");
  EXPECT_EQ(ConnectionError::peer_cred_unsupported().message(), "peer credentials unsupported on this platform");
  EXPECT_EQ(ConnectionError::errno_error(ENOTCONN).message(), "os error: ENOTCONN (Transport endpoint is not connected)");
}

// Frames on a connected pair: the 16 MiB limit both ways, the ends of a
// stream worded as I/O errors.
TEST(ConnectionFrames, LimitAndStreamEnds) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Runs one coroutine to its end on this thread and returns its result; an exception thrown
  // inside it comes out of get().
  auto run = [&io](auto op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    // A context that has run out of work stays stopped, so without this the second call's run()
    // would return at once and get() would wait forever.
    io.restart();
    io.run();
    return f.get();
  };
  struct Case {
    std::string name;
    // Built with an explicit length, since a plain literal would end at its first zero byte. A
    // frame is a four-byte big-endian length and then the body: 0 0 0 3 announces "abc", and 1 0 0
    // 1 is 16777217, refused on the length alone as no body follows.
    std::string sent;  // what the peer writes before closing
    std::string outcome;
  } cases[] = {
      {"empty frame", std::string("\0\0\0\0", 4), "0 bytes"},
      {"frame", std::string("\0\0\0\3abc", 7), "3 bytes"},
      {"over the limit", std::string("\x01\0\0\x01", 4), "frame too large: 16777217 bytes (max 16777216 bytes)"},
      {"no length", std::string("\0\0", 2), "io error: failed to fill whole buffer"},
      {"cut short", std::string("\0\0\0\3ab", 6), "io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in directly with empty credentials, which bypasses connect() and its uid check.
    vesk_sdk_ipc::IpcConnection conn{vesk_sdk_ipc::Socket(io), {}};
    vesk_sdk_ipc::Socket peer(io);
    asio::local::connect_pair(conn.socket, peer);
    // A blocking write with nobody reading yet; these few bytes fit in the socket's buffer.
    asio::write(peer, asio::buffer(c.sent));
    // What was written stays readable after the close and is followed by the end of the stream, so
    // the incomplete cases fail instead of waiting for more.
    peer.close();
    auto got = run(conn.recv_bytes());
    // Success and failure are folded into one string, so a single comparison covers both.
    EXPECT_EQ(got ? std::to_string(got->size()) + " bytes" : got.error().message(), c.outcome);
  }

  // A frame past the limit is refused before a byte is written; a peer that
  // has gone is the system's broken pipe.
  vesk_sdk_ipc::IpcConnection conn{vesk_sdk_ipc::Socket(io), {}};
  vesk_sdk_ipc::Socket peer(io);
  asio::local::connect_pair(conn.socket, peer);
  const std::vector<std::uint8_t> big(vesk_sdk_ipc::kMaxFrameLen + 1, 0x52);
  auto refused = run(conn.send_bytes(big));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ConnectionError::Kind::FrameTooLarge);
  EXPECT_EQ(refused.error().message(), "frame too large: 16777217 bytes (max 16777216 bytes)");
  // Without this the read below would block forever in the expected case, where nothing has
  // arrived.
  peer.non_blocking(true);
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  // would_block means an open stream with no data: not even the length prefix of the refused frame
  // was sent.
  EXPECT_EQ(ec, asio::error::would_block);
  const std::uint8_t small[] = {0x52};
  // The refusal leaves the connection usable, and a one-byte frame still goes through.
  ASSERT_TRUE(run(conn.send_bytes(small)).has_value());
  peer.close();
  auto broken = run(conn.send_bytes(small));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "io error: Broken pipe (os error 32)");
  // The system's number survives the codec and from_codec, not just its text.
  EXPECT_EQ(broken.error().io_code().value(), EPIPE);
}

}  // namespace
