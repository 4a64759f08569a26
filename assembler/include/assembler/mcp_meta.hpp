// The JSON an MCP tool call carries for the resource server: the token,
// proof and encrypted body under "_meta"."vesk/tbac", the "brelk" object
// (token again, the OAuth bearer, the proof record), the tools/call
// parameters and the initialize parameters declaring the capability a
// cooperating server echoes. Binary values are unpadded base64url. Every
// object keeps its members in the order written.
#pragma once

#include "json/error.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_assembler::mcp_meta {

using Bytes = std::vector<std::uint8_t>;
using vesk_json::Value;

inline constexpr const char* kCapability = "brelk-vesk-v7-2-5";

struct EncryptedEnvelope {
  std::string ct;
  std::optional<std::string> iv;
  std::optional<std::string> aad;
};

struct VeskTbacMeta {
  std::string token;
  std::optional<std::string> pop;
  std::optional<EncryptedEnvelope> enc;
};

struct ProofRecord {
  Bytes pop_sig;  // 64 bytes
  Bytes request_nonce;  // 16 bytes
  std::string method;
  std::string canonical_url;
  std::optional<std::string> tool_arguments;  // compact JSON text
};

Value build_brelk_client_info();
VeskTbacMeta build_tbac_meta(std::span<const std::uint8_t> token, const std::optional<Bytes>& pop, const std::optional<Bytes>& ciphertext);
Value write(const VeskTbacMeta& meta);
Value write(const EncryptedEnvelope& env);
Value build_tools_call_params(std::string_view name, const Value& arguments, std::span<const std::uint8_t> token,
                              const std::optional<Bytes>& pop, const std::optional<Bytes>& ciphertext);
Value build_meta_brelk(std::span<const std::uint8_t> token, const std::optional<std::string>& bearer,
                       const std::optional<std::string>& account_ref, const std::optional<ProofRecord>& proof);

// Strict readers: an object (names exact, others ignored, a member given
// twice refused, "token"/"ct" required, null reads as absent) or an array of
// exactly three elements in member order. Duplicate members can only be seen
// in text; a parsed value already holds one of them.
std::expected<VeskTbacMeta, vesk_json::ReadError> read_tbac_meta(const Value& v);
std::expected<VeskTbacMeta, vesk_json::ReadError> read_tbac_meta_text(std::string_view text);
std::expected<EncryptedEnvelope, vesk_json::ReadError> read_envelope_text(std::string_view text);

}  // namespace vesk_assembler::mcp_meta
