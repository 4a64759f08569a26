/*
 * Talks to the local Authenticator over a Unix socket in two exchanges, prepare and register, and
 * turns its JSON replies into results or errors. Each exchange opens its own connection, checks
 * who is listening, writes one frame and reads one back, all under a single time limit. The public
 * coroutines build the body, pass it through exchange, and hand the reply type and bytes to a
 * classify function that does no I/O. Helpers at the end prepare a provision bundle for printing.
 */
#include "manager/mgr/control_exchange.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async_select.hpp"
#include "common/codec.hpp"
#include "common/durations.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/peer_cred.hpp"
#include "common/secret.hpp"
#include "common/unix_connect.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "ipc/framing.hpp"
#include "ipc/messages/v070.hpp"

namespace brelk_manager::subcommands::manager::ipc {
namespace {

namespace asio = boost::asio;
namespace framing = vesk_ipc::framing;
using Socket = asio::local::stream_protocol::socket;
constexpr std::string_view kTarget = "brelk_manager::subcommands::manager::ipc";
// Upper bound handed to the frame reader; the length it limits covers the type byte as well as the
// body.
constexpr std::size_t kMaxReply = 65536;

// A reply frame split into its first byte and the rest. The body is kept in SecretBytes, and the
// classify functions only borrow a span of it.
struct Reply {
  std::uint8_t type = 0;
  brelk::SecretBytes body;
};

// The names that differ between the two exchanges.
struct Words {
  std::string_view request;  // "MSG_REGISTER_PREPARE_REQ"
  std::string_view kind;     // "prepare"
  std::string_view title;    // "Authenticator prepare handshake"
};
constexpr Words kPrepare{"MSG_REGISTER_PREPARE_REQ", "prepare", "Authenticator prepare handshake"};
constexpr Words kRegister{"MSG_REGISTER_REQ", "register", "Authenticator register handshake"};

brelk::Error os_error(std::string_view what, int code) { return brelk::Error(brelk::os_error_text(code)).context(std::string(what)); }
brelk::Error asio_error(std::string phrase, const boost::system::error_code& ec) {
  return brelk::Error(brelk::os_error_text(ec.value())).context(std::move(phrase));
}
// Like asio_error, but for framing failures: the phrase says which step failed and the inner error
// says why.
brelk::Error frame_error(std::string phrase, const vesk_ipc::IpcError& e) {
  return brelk::Error(framing::io_failure_text(e)).context(std::move(phrase));
}

// Only the authenticator that serves this user may receive enrollment
// material: a listener planted at the path would otherwise be handed an org
// token minted for the real identity. Root, this user, or the owner of the
// directory holding the socket (the credential principal owns its directory)
// are admitted; the socket file's owner does not count.
std::expected<void, brelk::Error> check_listener(Socket& socket, const std::string& path) {
  // The credentials come from the connected socket itself, so they describe the peer that would
  // receive the data, not whatever the path names by then.
  auto peer = brelk::read_peer_cred(socket.native_handle());
  if (!peer) return std::unexpected(os_error("reading the control socket's peer credentials", peer.error()));
  const std::uint32_t euid = ::geteuid();
  if (peer->uid == 0 || peer->uid == euid) return {};
  char resolved[PATH_MAX];
  std::filesystem::path dir;
  // Resolving links first makes the check use the directory that really holds the socket, not one
  // that holds a link to it. If resolving fails, the path is used as given.
  if (::realpath(path.c_str(), resolved)) {
    dir = std::filesystem::path(resolved).parent_path();
  } else {
    dir = std::filesystem::path(path).parent_path();
  }
  // A bare file name such as `control.sock` has an empty parent, which stat would refuse; it means
  // the working directory.
  if (dir.empty()) dir = ".";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(fmt::format("stat {}", dir.string()), errno));
  if (peer->uid == st.st_uid) return {};
  return std::unexpected(brelk::Error(fmt::format(
      "refusing to send enrollment material to {}: its listener runs as uid {}, not root, this user (uid {}) or the "
      "owner of {} (uid {})",
      path, peer->uid, euid, brelk::utf8_lossy(dir.native()), st.st_uid)));
}

// One full round trip on a new connection, which closes when the socket goes out of scope. The
// body is only a span, so its storage must outlive the awaited call; both callers hold it in their
// own coroutine frames.
asio::awaitable<std::expected<Reply, brelk::Error>> exchange_io(std::string path, Words w, std::uint8_t type,
                                                               std::span<const std::uint8_t> body) {
  Socket socket(co_await asio::this_coro::executor);
  if (auto cerr = co_await brelk::connect_unix(socket, path); cerr)
    co_return std::unexpected(asio_error(fmt::format("connect auth-control.sock at {}", path), cerr));
  // Must stay between connecting and writing: once the frame is written, a wrong listener already
  // has the material.
  if (auto ok = check_listener(socket, path); !ok) co_return std::unexpected(std::move(ok.error()));
  auto written = co_await framing::write_frame(socket, type, body);
  if (!written) co_return std::unexpected(frame_error(fmt::format("write {}", w.request), written.error()));
  auto n = co_await framing::read_frame_length(socket, kMaxReply);
  // An oversized length gets its own message with the offending size; other read failures go
  // through frame_error.
  if (!n && n.error().kind() == vesk_ipc::IpcError::Kind::MessageTooLarge)
    co_return std::unexpected(brelk::Error(fmt::format("{} response frame length {} out of range", w.kind, n.error().size())));
  if (!n) co_return std::unexpected(frame_error(fmt::format("read {} response length", w.kind), n.error()));
  // A frame holds at least its type byte, and the index 0 below relies on that. A length of 1 is
  // valid and gives an empty body, which then fails as JSON.
  if (*n == 0) co_return std::unexpected(brelk::Error(fmt::format("{} response frame length 0 out of range", w.kind)));
  auto buf = co_await framing::read_frame_bytes(socket, *n);
  if (!buf) co_return std::unexpected(frame_error(fmt::format("read {} response body", w.kind), buf.error()));
  Reply reply;
  reply.type = (*buf)[0];
  reply.body = brelk::SecretBytes(buf->span().subspan(1));
  co_return reply;
}

asio::awaitable<std::expected<Reply, brelk::Error>> exchange(std::string path, Words w, std::uint8_t type,
                                                            std::span<const std::uint8_t> body,
                                                            std::uint64_t timeout_secs) {
  // A time-out longer than the clock holds saturates: the exchange then
  // waits as long as it takes.
  const auto limit = brelk::durations::from_secs(timeout_secs);
  // Taken before the exchange starts, so that an error can be told from a time-out by its age.
  // With a limit of 5 s, a refused connection after 0.1 s keeps its own message, while an abort at
  // 5 s is reported as timed out.
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await brelk::async::with_timeout(exchange_io(path, w, type, body), limit);
  // A cancelled exchange ends with its own (aborted) error: past the
  // deadline that is the time-out.
  if (!r || (!*r && std::chrono::steady_clock::now() - start >= limit)) co_return std::unexpected(brelk::Error(fmt::format("{} timed out after {}s", w.title, timeout_secs)));
  co_return std::move(*r);
}

// A body read as a generic value; a non-object has no members.
std::expected<vesk_json::Value, brelk::Error> parse_body(std::span<const std::uint8_t> body, std::string_view kind) {
  auto v = vesk_json::read_text<vesk_json::Value>(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v) return std::unexpected(brelk::Error(v.error().message()).context(fmt::format("parse {} response JSON", kind)));
  return std::move(*v);
}

// Returns null when the value is not an object, the key is absent or the member is not a string,
// so `"error": null` does not count as a rejection. The pointer refers into v and is valid only
// while v lives and is unchanged.
const std::string* string_member(const vesk_json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Counts decoded bytes, not characters: 32 bytes need 64 hex digits. Text that does not decode
// gives false.
bool hex_of_length(const std::string& text, std::size_t n) {
  auto bytes = brelk::codec::hex_decode(text);
  return bytes && bytes->size() == n;
}

std::span<const std::uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

// The agent class is written twice, at the top level and again inside enroll_pop, both from the
// same field, so the two cannot differ.
std::string prepare_body(const PrepareRequest& r) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("agent_id"); w.string(r.agent_id);
  w.key("agent_class"); w.string(r.agent_class);
  w.key("enroll_pop");
  w.begin_object();
  w.key("id_token_hash_hex"); w.string(r.id_token_hash_hex);
  w.key("agent_class"); w.string(r.agent_class);
  w.key("hostname"); w.string(r.hostname);
  w.key("org_id"); w.string(r.org_id);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

// The initializer is positional, so its order must match the fields of RegisterAgentRequest. The
// org token is copied into a WipedBuffer and the finished JSON is returned as SecretBytes, not as
// a plain string.
brelk::SecretBytes register_body(const RegisterRequest& r) {
  vesk_ipc::messages::v070::RegisterAgentRequest request{r.agent_class, r.subject_user_id, r.prepared_agent_id,
                                                         brelk::WipedBuffer(r.org_token.begin(), r.org_token.end())};
  return request.to_json();
}

// Checks run from general to specific: frame type, JSON, the daemon's own error, then the two
// members. Looking at `error` before the members lets a rejection show its reason instead of a
// complaint about a missing key.
std::expected<Prepared, brelk::Error> classify_prepare_response(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (type != MSG_REGISTER_PREPARE_RESP)
    return std::unexpected(brelk::Error(fmt::format("unexpected prepare response type 0x{:02x}, want 0x0D", type)));
  auto v = parse_body(body, "prepare");
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto* e = string_member(*v, "error"))
    return std::unexpected(brelk::Error(fmt::format("Authenticator rejected prepare: {}", *e)));
  const std::string* key = string_member(*v, "agent_public_key");
  if (!key) return std::unexpected(brelk::Error("prepare response missing 'agent_public_key'"));
  if (!hex_of_length(*key, 32)) return std::unexpected(brelk::Error("agent_public_key is not 32 hex-encoded bytes"));
  const std::string* sig = string_member(*v, "pop_signature");
  if (!sig)
    return std::unexpected(brelk::Error(
        "prepare response missing 'pop_signature' \u2014 the Authenticator daemon predates the ADR-0023 D-23-2 "
        "enroll-PoP leg; upgrade the agent host"));
  if (!hex_of_length(*sig, 64)) return std::unexpected(brelk::Error("pop_signature is not 64 hex-encoded bytes"));
  // Copies the strings, since the pointers refer into v, which ends here. Both stay in the hex
  // form the daemon sent.
  return Prepared{*key, *sig};
}

// The flag in RegisterFailure is true only when the daemon answered with an `error` string. A
// wrong frame type, unreadable JSON or an unusable answer leaves it false, since none of those is
// an explicit refusal.
std::expected<std::string, RegisterFailure> classify_register_response(std::uint8_t type,
                                                                       std::span<const std::uint8_t> body) {
  if (type != MSG_REGISTER_RESP)
    return std::unexpected(RegisterFailure{
        brelk::Error(fmt::format("unexpected register response type 0x{:02x}, want 0x08", type)), false});
  auto v = parse_body(body, "register");
  if (!v) return std::unexpected(RegisterFailure{std::move(v.error()), false});
  if (auto* e = string_member(*v, "error"))
    return std::unexpected(RegisterFailure{brelk::Error(fmt::format("Authenticator rejected register: {}", *e)), true});
  const std::string* t = string_member(*v, "type");
  const std::string* id = string_member(*v, "client_id");
  // Success needs both a known type and a client_id that parses as a UUID. Degraded counts as
  // registered; its reason is fetched separately by degraded_reason_from_register_response.
  if (t && (*t == "Enrolled" || *t == "Degraded") && id && brelk::Uuid::parse(*id)) return *id;
  return std::unexpected(RegisterFailure{
      brelk::Error(fmt::format("register response carried no usable auth_uuid (type {}); refusing to report a "
                               "registration that did not happen",
                               t ? *t : std::string("<none>"))),
      false});
}

// Parses the body again on its own and answers nothing for any reply it cannot use. A Degraded
// reply without a reason string therefore still registers, just without an explanation.
std::optional<std::string> degraded_reason_from_register_response(std::span<const std::uint8_t> body) {
  auto v = vesk_json::read_text<vesk_json::Value>(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v) return std::nullopt;
  const std::string* t = string_member(*v, "type");
  const std::string* reason = string_member(*v, "reason");
  if (t && *t == "Degraded" && reason) return *reason;
  return std::nullopt;
}

// Takes the request by value so that it lives in the coroutine frame across the suspension. The
// body is a local for the same reason: exchange holds only a span of it.
asio::awaitable<std::expected<Prepared, brelk::Error>> prepare_via_control_socket(PrepareRequest request) {
  const std::string body = prepare_body(request);
  auto reply = co_await exchange(request.socket_path, kPrepare, MSG_REGISTER_PREPARE_REQ, span_of(body),
                                 request.timeout_secs);
  // A failed exchange and a rejected reply are folded into one result, so both get the same
  // context below.
  std::expected<Prepared, brelk::Error> out =
      reply ? classify_prepare_response(reply->type, reply->body.span()) : std::unexpected(std::move(reply.error()));
  if (!out) co_return std::unexpected(std::move(out.error()).context("Authenticator prepare handshake (MSG_REGISTER_PREPARE_REQ)"));
  co_return out;
}

asio::awaitable<std::expected<Registered, RegisterFailure>> deliver_via_control_socket(RegisterRequest request) {
  auto body = register_body(request);
  auto reply = co_await exchange(request.socket_path, kRegister, MSG_REGISTER_REQ, body.span(), request.timeout_secs);
  // The body carries the org token and is not needed once the exchange is over. Clearing it before
  // the reply is checked covers the failure path as well.
  body.clear();
  // Without a reply there is no refusal by the daemon, so the flag is false.
  if (!reply) co_return std::unexpected(RegisterFailure{std::move(reply.error()), false});
  brelk::log::info(kTarget, "daemon register response",
                   {brelk::log::field("resp_type", fmt::format("0x{:02x}", reply->type)),
                    brelk::log::field("detail", brelk::utf8_lossy(reply->body.view()))});
  auto id = classify_register_response(reply->type, reply->body.span());
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return Registered{std::move(*id), degraded_reason_from_register_response(reply->body.span())};
}

// Works on its own copy of the bundle. The token is wiped before the assignment, because assigning
// alone could leave the old bytes behind in memory.
ProvisionBundle redact_bundle_for_print(ProvisionBundle bundle) {
  vesk_json::wipe_text(bundle.org_token);
  bundle.org_token = std::string(kRedactedOrgToken);
  return bundle;
}

// Text fields pass through utf8_lossy so that stray bytes cannot reach the JSON writer. A missing
// agent_id is written as null, not left out, and a failed write gives an empty string.
std::string to_pretty_json(const ProvisionBundle& b) {
  vesk_json::Value v = vesk_json::Value::object();
  v["agent_class"] = brelk::utf8_lossy(b.agent_class);
  v["org_token"] = brelk::utf8_lossy(b.org_token);
  v["registration_nonce"] = brelk::utf8_lossy(b.registration_nonce);
  v["expires_at"] = b.expires_at;
  v["audit_id"] = b.audit_id;
  v["hostname"] = brelk::utf8_lossy(b.hostname);
  v["agent_id"] = b.agent_id ? vesk_json::Value(brelk::utf8_lossy(*b.agent_id)) : vesk_json::Value(nullptr);
  auto text = vesk_json::write_pretty(v);
  return text ? std::move(*text) : std::string();
}

}  // namespace brelk_manager::subcommands::manager::ipc
