// Every binary message set: the first byte picks the set, the second is the
// message type, the rest the body. A message that decodes and has an encoder
// must survive a second trip unchanged: encode(decode(encode(x))) == encode(x).
#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "fuzz.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/destination_policy.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "ipc/messages/relay.hpp"
#include "ipc/messages/supervisor.hpp"
#include "ipc/messages/tool_call.hpp"
#include "ipc/network/register_agent.hpp"

namespace ipc_messages_fuzz {

using namespace vesk_ipc::messages;
using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> bytes_of(const brelk::SecretBytes& b) { return Bytes(b.span().begin(), b.span().end()); }
std::optional<Bytes> bytes_of(const Bytes& b) { return b; }
std::optional<Bytes> bytes_of(const Encoded& e) { return bytes_of(e.body); }
template <class T, class E>
std::optional<Bytes> bytes_of(const std::expected<T, E>& e) {
  if (!e) return std::nullopt;
  return bytes_of(*e);
}

// The encoding of a decoded message, when it has an encoder.
template <class M>
std::optional<Bytes> encode(const M& m) {
  if constexpr (requires { m.encode(); }) {
    return bytes_of(m.encode());
  } else {
    return std::nullopt;
  }
}
template <class... Ts>
std::optional<Bytes> encode(const std::variant<Ts...>& v) {
  return std::visit([](const auto& m) { return encode(m); }, v);
}

// Decodes, and checks the second trip where an encoder exists.
template <class Decode>
void round_trip(Decode decode, std::span<const std::uint8_t> body) {
  brelk_fuzz::second_trip(decode, [](const auto& m) { return encode(m); }, body);
}

}  // namespace ipc_messages_fuzz

BRELK_FUZZ_ENTRY(ipc_messages)(const std::uint8_t* data, std::size_t size) {
  auto [set, rest] = brelk_fuzz::select({data, size});
  auto [type, body] = brelk_fuzz::select(rest);
  switch (set % 11) {
    case 0: round_trip([&](auto b) { return auth_tqs::parse_auth_tqs_message(type, b); }, body); break;
    case 1: round_trip([&](auto b) { return precompute_jit::parse_precompute_to_jit(type, b); }, body); break;
    case 2: round_trip([&](auto b) { return precompute_jit::parse_jit_to_precompute(type, b); }, body); break;
    case 3: round_trip([&](auto b) { return assembler::parse_tqs_to_assembler(type, b); }, body); break;
    case 4: round_trip([&](auto b) { return assembler::parse_agent_to_assembler(type, b); }, body); break;
    case 5: round_trip([&](auto b) { return supervisor::parse_supervisor_message(type, b); }, body); break;
    case 6: round_trip([](auto b) { return assembler::DestinationPolicyForward::decode(b); }, body); break;
    case 7: round_trip([](auto b) { return assembler::RequestRejected::decode(b); }, body); break;
    case 8: {
      namespace ra = vesk_ipc::network::register_agent;
      round_trip([](auto b) { return ra::OrgToken::decode(b); }, body);
      (void)ra::RegisterAgentResponse::decode(body);
      (void)ra::RegisterAgentRejection::decode(body);
      break;
    }
    case 9: round_trip([](auto b) { return auth_tqs::decode_lowercase_hex_32(b, "fuzz"); }, body); break;
    case 10: {
      // A relay request that decodes is written back byte for byte: a length
      // of 0 is the one spelling of "no bearer", and the body is the rest.
      auto request = relay::decode_request(body);
      if (request) {
        const std::optional<std::string_view> bearer =
            request->bearer ? std::optional<std::string_view>(*request->bearer) : std::nullopt;
        const std::vector<std::uint8_t> again = relay::encode_request(request->path, bearer, request->body);
        BRELK_FUZZ_CHECK(std::equal(again.begin(), again.end(), body.begin(), body.end()));
      }
      break;
    }
  }
  return 0;
}
