// The example host's agent. It holds the conversation the supervisor bridges
// to its descriptor 3 (chat frames: a 4-byte big-endian length, a type byte,
// a JSON body) and turns each prompt into one tool call on its assembler
// seat, answering with what came back.
//
//   http <tool> <url> [action]    a direct HTTP call (token in the header);
//                                 the action is "read" unless named
//   proxy <provider> <tool> <url> the same call through the resource-server
//                                 proxy, with an OAuth bearer of <provider>
//   anything else                 echoed back
//
// DEMO_AGENT_EXIT_AT_START=1 in its environment makes it exit at once.
//
// The seat is seat 1 of the agent's socket directory (seat 0 is the attach
// proxy's); the assembler's uid is checked before a byte is written.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/handshake.hpp"
#include "json/reader.hpp"
#include "ipc/messages/tool_call.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace am = vesk_ipc::messages::assembler;

constexpr std::uint8_t kPrompt = 0x62, kFinal = 0x64, kError = 0x65;
constexpr std::uint8_t kToolCallResponse = 83, kRequestRejected = 84, kPendingNotification = 86;

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_frame(int fd, std::uint8_t type, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size() + 1);
  Bytes f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n), type};
  f.insert(f.end(), body.begin(), body.end());
  return write_all(fd, f);
}

// One frame, up to `limit` bytes; nothing at end of stream.
std::optional<std::pair<std::uint8_t, std::string>> read_frame(int fd, std::uint32_t limit) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | head[3];
  if (n == 0 || n > limit) return std::nullopt;
  Bytes rest(n);
  if (!read_exact(fd, rest.data(), n)) return std::nullopt;
  return std::make_pair(rest[0], std::string(rest.begin() + 1, rest.end()));
}

std::string uuid_v4() {
  std::random_device rd;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The assembler of seat 1, its uid checked against what the supervisor said
// it runs as.
int dial_seat(std::string& why) {
  const char* dir = std::getenv("VESK_AGENT_SOCKET_DIR");
  if (dir == nullptr || *dir == '\0') {
    why = "VESK_AGENT_SOCKET_DIR is not set";
    return -1;
  }
  const std::string path = std::string(dir) + "/agent-assembler-1.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    why = "seat path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = "connect " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  const char* expected = std::getenv("VESK_SDK_EXPECTED_PEER_UID");
  const uid_t want = expected != nullptr && *expected != '\0' ? static_cast<uid_t>(std::strtoul(expected, nullptr, 10))
                                                              : ::geteuid();
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != want) {
    why = "the seat is not served by uid " + std::to_string(want);
    ::close(fd);
    return -1;
  }
  return fd;
}

// One tool call; the answer text for the chat, or the refusal.
std::pair<bool, std::string> call_tool(const std::string& tool, const std::string& url, const std::string& action,
                                       const std::optional<std::string>& provider) {
  am::ToolCallRequest req;
  req.request_id = uuid_v4();
  req.target_rs_url = url;
  req.http_method = "GET";
  req.tool = tool;
  req.action = {action};
  req.resource = "docs/*";
  req.transport = am::TokenTransport::HttpHeader;
  req.provider = provider;
  auto encoded = req.encode();
  if (!encoded) return {false, "encode: " + encoded.error().message()};
  std::string why;
  const int fd = dial_seat(why);
  if (fd < 0) return {false, why};
  // The version and role hello first, both ways.
  namespace hs = vesk_ipc::handshake;
  const auto hello = hs::IpcHandshake::local(hs::IpcRole::Agent).encode();
  if (!write_frame(fd, hs::kHandshakeType, std::string(hello.begin(), hello.end()))) {
    ::close(fd);
    return {false, "hello to the seat failed"};
  }
  auto peer = read_frame(fd, 64);
  if (!peer || peer->first != hs::kHandshakeType) {
    ::close(fd);
    return {false, "the seat answered no hello"};
  }
  const std::string body(encoded->body.begin(), encoded->body.end());
  if (!write_frame(fd, encoded->type, body)) {
    ::close(fd);
    return {false, "write to the seat failed"};
  }
  // One answer per call; the assembler then closes the connection.
  auto f = read_frame(fd, 16u * 1024 * 1024);
  ::close(fd);
  if (!f) return {false, "the seat closed without an answer"};
  // The assembler polls a hold silently: a pending notification is its
  // answer when the hold ended without a token (declined, expired, or ended
  // with its session), not a sign that another answer follows.
  if (f->first == kPendingNotification) return {false, "human approval pending or denied"};
  if (f->first == kToolCallResponse) {
    auto r = am::ToolCallResponse::from_json(f->second);
    if (!r) return {false, "bad ToolCallResponse: " + r.error().message()};
    return {r->http_status < 400, std::to_string(r->http_status) + " " + std::string(r->body.begin(), r->body.end())};
  }
  if (f->first == kRequestRejected) {
    auto j = vesk_json::parse_generic(f->second);
    const bool has_reason = j && j->is_object() && j->contains("reason") && (*j)["reason"].is_string();
    return {false, has_reason ? (*j)["reason"].get<std::string>() : f->second};
  }
  return {false, "unexpected frame type " + std::to_string(f->first)};
}

std::string json_of(const char* member, const std::string& text) { return nlohmann::json{{member, text}}.dump(); }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("demo agent started\n");
  // An operator's switch (forwarded by env_passthrough) that makes the agent
  // end as soon as it starts: how the supervisor's give-up on an agent that
  // keeps dying is seen.
  if (const char* quit = std::getenv("DEMO_AGENT_EXIT_AT_START"); quit != nullptr && std::strcmp(quit, "1") == 0) {
    std::printf("demo agent exiting at start (DEMO_AGENT_EXIT_AT_START=1)\n");
    return 3;
  }
  // Descriptor 3 is the chat channel; its end of stream ends the agent.
  for (;;) {
    auto frame = read_frame(3, 65536);
    if (!frame) return 0;
    if (frame->first != kPrompt) return 1;
    auto j = vesk_json::parse_generic(frame->second);
    const std::string text =
        j && j->is_object() && j->contains("text") && (*j)["text"].is_string() ? (*j)["text"].get<std::string>() : "";
    std::istringstream words(text);
    std::string verb, a, b, c;
    words >> verb >> a >> b >> c;
    std::pair<bool, std::string> out;
    if (verb == "http" && !b.empty()) out = call_tool(a, b, c.empty() ? "read" : c, std::nullopt);
    else if (verb == "proxy" && !c.empty()) out = call_tool(b, c, "read", a);
    else out = {true, "echo: " + text};
    std::printf("%s %s: %s\n", verb.c_str(), out.first ? "ok" : "refused", out.second.substr(0, 200).c_str());
    if (!write_frame(3, out.first ? kFinal : kError, out.first ? json_of("text", out.second) : json_of("message", out.second)))
      return 0;
  }
}
