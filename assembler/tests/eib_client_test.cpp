// The bearer query against a scripted broker on a real Unix socket.
#include "assembler/eib_client.hpp"

#include "socket_root.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace {

using namespace vesk_assembler;

// Accepts one connection, records the request frame's JSON text and writes
// `answer` (raw bytes: length prefix included) back.
class ScriptedBroker {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once even if the thread has not reached accept yet. The thread holds a pointer to this object,
  // which therefore must stay where it is until the destructor has joined.
  ScriptedBroker(const std::string& path, std::string answer, bool stay_silent = false) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) throw std::runtime_error("bind");
    thread_ = std::thread([this, answer = std::move(answer), stay_silent] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      unsigned char len[4];
      if (::recv(c, len, 4, MSG_WAITALL) == 4) {
        // The prefix is big-endian: bytes 00 00 01 2C announce 300 bytes of JSON.
        const std::size_t n = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
        request_.resize(n);
        ::recv(c, request_.data(), n, MSG_WAITALL);
        if (!stay_silent) (void)!::write(c, answer.data(), answer.size());
      }
      // Waiting here keeps the connection open. Closing at once would show a silent broker's
      // client an end of stream instead of letting it run into its timeout.
      char sink;
      (void)!::read(c, &sink, 1);  // until the client closes
      ::close(c);
    });
  }
  ~ScriptedBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a thread still waiting in accept when no client ever came; without
    // it this join could hang. The descriptor is closed only after the thread has finished using
    // it.
    thread_.join();
    ::close(fd_);
  }
  // Read without a lock, so ask only after a query has received its answer: the thread stores the
  // request before it writes the reply.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

// Puts the four-byte big-endian length in front, the same layout the broker reads. Each cast keeps
// the low eight bits of its shift.
std::string frame(std::string_view json) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(json.size() >> 24);
  out[1] = static_cast<char>(json.size() >> 16);
  out[2] = static_cast<char>(json.size() >> 8);
  out[3] = static_cast<char>(json.size());
  return out + std::string(json);
}

// Runs one query to completion on an io_context of its own. The client and the context are locals,
// which is enough because run does not return until the coroutine has ended.
std::expected<std::optional<BearerToken>, EibError> query(const std::string& path,
                                                          std::optional<vesk_eib::ipc::SerializableOAuthDestination> dest,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  boost::asio::io_context io;
  std::optional<std::expected<std::optional<BearerToken>, EibError>> out;
  EibClient client(path, timeout);
  auto uuid = *vesk_eib::ipc::Uuid::parse("0b4e7c2a-9d31-4f6e-8a55-3c1d2e0f9a77");
  boost::asio::co_spawn(io, client.get_bearer_token("github", uuid, "Query_DB", std::move(dest)),
                        [&](std::exception_ptr e, auto r) {
                          // An exception thrown here leaves through io.run() and fails the calling
                          // test, so the result is dereferenced below only after it has been set.
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  io.run();
  return std::move(*out);
}

// The outer expected tells whether the exchange worked, the inner optional whether a token was
// granted.
TEST(EibClient, SendsOneGetBearerTokenAndReadsEachAnswer) {
  test_support::SocketRoot root;
  const std::string path = root.path() + "/eib-assembler.sock";
  {
    ScriptedBroker broker(path, frame(R"({"kind":"BearerTokenResponse","access_token":"at-1","expires_at":99,"scopes":["s"],"account_ref":"acct"})"));
    auto r = query(path, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->access_token.view(), "at-1");
    EXPECT_EQ((*r)->account_ref, "acct");
    // A missing destination is sent as an explicit null, not left out.
    EXPECT_EQ(broker.request(),
              R"({"kind":"GetBearerToken","provider":"github","auth_uuid":"0b4e7c2a-9d31-4f6e-8a55-3c1d2e0f9a77","requesting_tool":"Query_DB","destination":null})");
  }
  ::unlink(path.c_str());
  {
    // The socket file outlives the broker, so it was unlinked above; otherwise this bind would
    // fail on an address in use. The refusal itself is a successful exchange with no token in it.
    ScriptedBroker broker(path, frame(R"({"kind":"Unavailable","reason":"no grant"})"));
    auto r = query(path, vesk_eib::ipc::SerializableOAuthDestination{"svc", "h", "pem"});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->has_value());
    EXPECT_NE(broker.request().find(R"("destination":{"canonical_service_id":"svc")"), std::string::npos) << broker.request();
  }
  ::unlink(path.c_str());
}

TEST(EibClient, FailuresNameTheStep) {
  test_support::SocketRoot root;
  const std::string path = root.path() + "/eib-assembler.sock";
  // The raw prefixes are built with an explicit length because they contain NUL bytes. 00 01 00 01
  // is 65537, one byte over the limit, and is refused on the prefix alone since no payload
  // follows. A zero length is read as an empty payload, which is not valid JSON.
  struct Case {
    std::string answer;
    const char* text;
  } cases[] = {
      {frame(R"({"kind":"Available","expires_at":1})"), "eib transport: EIB returned Available to GetBearerToken (protocol violation)"},
      {std::string("\x00\x01\x00\x01", 4), "eib transport: read response: message too large: 65537 bytes (max 65536)"},
      {std::string("\x00\x00\x00\x00", 4), "eib transport: read response: invalid payload: "},
      {frame("{"), "eib transport: read response: invalid payload: "},
  };
  for (const auto& c : cases) {
    {
      ScriptedBroker broker(path, c.answer);
      auto r = query(path, std::nullopt);
      ASSERT_FALSE(r.has_value()) << c.text;
      // Compared only as far as the expected text goes, as the JSON errors continue with the
      // parser's own words.
      EXPECT_EQ(r.error().display().substr(0, std::string_view(c.text).size()), c.text);
    }
    ::unlink(path.c_str());
  }
  // No broker was started here, so the failure comes from the connect step and names the path.
  auto none = query(root.path() + "/absent.sock", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().display().starts_with("eib transport: connect " + root.path() + "/absent.sock: "))
      << none.error().display();
  {
    // This broker takes the request and holds the connection open, leaving the client's own 200 ms
    // limit as the way out.
    ScriptedBroker silent(path, "", /*stay_silent=*/true);
    auto r = query(path, std::nullopt, std::chrono::milliseconds(200));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "eib transport: timed out after 200 ms");
  }
}

}  // namespace
