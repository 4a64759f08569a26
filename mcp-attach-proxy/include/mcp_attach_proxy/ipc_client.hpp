// The attach proxy's client of the assembler's agent socket. The assembler
// serves one request per connection, so every exchange opens its own
// connection: the expected uid resolved, the peer's uid checked before a
// byte is written, the version/role hello as Agent (the assembler must answer
// as Assembler), one ToolCallRequest frame, exactly one reply frame, close.
// Exchanges are taken one at a time, in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"
#include "ipc/messages/tool_call.hpp"
#include "mcp_attach_proxy/routing.hpp"
#include "sdk_ipc/connection.hpp"

namespace vesk_mcp_attach_proxy::ipc_client {

using vesk_ipc::messages::assembler::ToolCallRequest;
using vesk_ipc::messages::assembler::ToolCallResponse;

// How long an exchange waits for the assembler's hello once connected. It
// covers a seat whose assembler the connection itself starts (the seat's
// first dial), as the proxy's start waits for it.
inline constexpr std::chrono::seconds kAssemblerHelloLimit{30};

inline constexpr std::string_view kPendingText =
    "human approval pending or denied (step-up not resolvable via attach proxy)";

class AttachError {
 public:
  enum class Kind { Routing, Ipc, Rejected, Protocol };
  static AttachError routing(routing::AttachRoutingError e) { return AttachError(Kind::Routing, e.message(), {}); }
  static AttachError ipc(vesk_sdk_ipc::ConnectionError e) {
    std::string text = e.message();  // before e is moved: arguments have no order
    return AttachError(Kind::Ipc, std::move(text), std::move(e));
  }
  // A request the assembler could not read, refused before it is sent:
  // Ipc, "request too large for the assembler: N bytes (max 65536 bytes)",
  // its connection error the FrameTooLarge the assembler's reader would meet.
  static AttachError too_large_for_assembler(vesk_sdk_ipc::ConnectionError e);
  static AttachError rejected(std::string text) { return AttachError(Kind::Rejected, std::move(text), {}); }
  static AttachError protocol(std::string text) { return AttachError(Kind::Protocol, std::move(text), {}); }

  Kind kind() const { return kind_; }
  // The carried text alone: the routing error's, the IPC error's, the
  // refusal or the violation.
  const std::string& detail() const { return detail_; }
  // "route derivation failed (fail-closed): …", "assembler IPC transport
  // error: …", "assembler rejected the request: …", "assembler IPC protocol
  // violation: …".
  std::string message() const;
  const std::optional<vesk_sdk_ipc::ConnectionError>& ipc_error() const { return ipc_; }
  brelk::Error to_error() const { return brelk::Error(message()); }

 private:
  AttachError(Kind k, std::string d, std::optional<vesk_sdk_ipc::ConnectionError> ipc)
      : kind_(k), detail_(std::move(d)), ipc_(std::move(ipc)) {}
  Kind kind_;
  std::string detail_;
  std::optional<vesk_sdk_ipc::ConnectionError> ipc_;
};

// The request frame: type byte 82 and the JSON body.
std::expected<brelk::SecretBytes, AttachError> frame_message(const ToolCallRequest& request);

// The reply frame read by its first byte.
std::expected<ToolCallResponse, AttachError> decode_reply(std::span<const std::uint8_t> frame);

class AssemblerIpcClient {
 public:
  // Opens a connection to the socket and checks that its peer runs as the
  // expected uid (the socket's owner, or `expected_uid`:
  // VESK_SDK_EXPECTED_PEER_UID as the entry read it), so a missing socket,
  // one nobody listens on or a peer under another uid stops the proxy at
  // start-up instead of failing every call. The connection is closed at
  // once, before a byte is written: each exchange opens its own and checks
  // the peer's uid on it again.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AssemblerIpcClient>, AttachError>> connect(
      std::string socket_path, std::optional<std::string> expected_uid);

  // `hello_limit`: how long each exchange waits for the assembler's hello.
  explicit AssemblerIpcClient(std::string socket_path, std::optional<std::string> expected_uid = std::nullopt,
                              std::chrono::steady_clock::duration hello_limit = kAssemblerHelloLimit)
      : path_(std::move(socket_path)), expected_uid_(std::move(expected_uid)), hello_limit_(hello_limit) {}

  // One call on a fresh connection. A request frame the assembler would
  // not read (past 65,536 bytes, type byte included) is refused
  // (too_large_for_assembler) before anything is opened or written.
  boost::asio::awaitable<std::expected<ToolCallResponse, AttachError>> exchange(const ToolCallRequest& request);

 private:
  std::string path_;
  std::optional<std::string> expected_uid_;
  std::chrono::steady_clock::duration hello_limit_;
  brelk::async::Mutex lock_;
};

}  // namespace vesk_mcp_attach_proxy::ipc_client
