/*
 * Turns relay requests and replies into flat byte bodies and back. A request is two
 * length-prefixed texts, path then bearer, with the body filling the rest; take reads one prefixed
 * field and hands on the offset where the next begins. A reply is a two-byte status and the body.
 */
#include "ipc/messages/relay.hpp"

#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "common/wiping.hpp"

namespace vesk_ipc::messages::relay {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::size_t n) {
  auto v = static_cast<std::uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// One length-prefixed field at `offset`: its bytes and the offset after them.
struct Field {
  std::string_view bytes;
  std::size_t next = 0;
};

// The order of the checks keeps each subtraction from wrapping: offset inside the payload, then
// two length bytes, then len bytes. Bytes 00 03 61 62 63 at offset 0 give len 3, start 2 and next
// 5. The view borrows from payload.
std::optional<Field> take(std::span<const std::uint8_t> payload, std::size_t offset) {
  if (payload.size() < offset || payload.size() - offset < 2) return std::nullopt;
  const std::size_t len = (std::size_t{payload[offset]} << 8) | payload[offset + 1];
  const std::size_t start = offset + 2;
  if (payload.size() - start < len) return std::nullopt;
  return Field{std::string_view(reinterpret_cast<const char*>(payload.data()) + start, len), start + len};
}

}  // namespace

RelayRequest::~RelayRequest() {
  if (bearer) brelk::wipe_string(*bearer);
  brelk::secure_wipe(body.data(), body.size());
}

std::vector<std::uint8_t> encode_request(std::string_view path, std::optional<std::string_view> bearer,
                                         std::span<const std::uint8_t> body) {
  // An absent bearer is written like an empty one, as length 0, and decode_request reads both back
  // as absent.
  std::string_view t = bearer.value_or(std::string_view{});
  std::vector<std::uint8_t> out;
  out.reserve(4 + path.size() + t.size() + body.size());
  put_u16(out, path.size());
  out.insert(out.end(), path.begin(), path.end());
  put_u16(out, t.size());
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<RelayRequest, RequestDecodeError> decode_request(std::span<const std::uint8_t> payload) {
  auto path = take(payload, 0);
  if (!path) return std::unexpected(RequestDecodeError::Truncated);
  if (!brelk::is_valid_utf8(path->bytes)) return std::unexpected(RequestDecodeError::PathNotUtf8);
  auto bearer = take(payload, path->next);
  if (!bearer) return std::unexpected(RequestDecodeError::Truncated);
  if (!bearer->bytes.empty() && !brelk::is_valid_utf8(bearer->bytes))
    return std::unexpected(RequestDecodeError::BearerNotUtf8);
  RelayRequest out;
  out.path.assign(path->bytes);
  if (!bearer->bytes.empty()) out.bearer.emplace(bearer->bytes);
  // The body has no length of its own. take has already kept next within the payload, so the body
  // may be empty.
  out.body.assign(payload.begin() + static_cast<std::ptrdiff_t>(bearer->next), payload.end());
  return out;
}

// The status goes high byte first: 404 is 0x0194, sent as 01 94.
std::vector<std::uint8_t> encode_reply(std::uint16_t status, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + body.size());
  out.push_back(static_cast<std::uint8_t>(status >> 8));
  out.push_back(static_cast<std::uint8_t>(status & 0xFF));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace vesk_ipc::messages::relay
