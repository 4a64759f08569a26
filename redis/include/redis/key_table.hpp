// The Redis session key table: one hash per session under
// "brelk:session:{id}", raw big-endian integers and raw key bytes, decoded
// row by row in a fixed order, the first failing row ending the read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "redis/client.hpp"
#include "redis/error.hpp"

namespace vesk_redis::key_table {

using error::RedisStoreError;

enum class SessionStatus { Active, Suspended, Revoked };
std::string_view status_name(SessionStatus s);  // "Active", ...
// The three exact stored values; any other is InvalidFieldValue for "status".
std::expected<SessionStatus, RedisStoreError> session_status_from_bytes(std::string_view bytes);

std::string session_key(std::uint64_t session_id);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, RedisStoreError> extract_bytes(const HashReply& reply,
                                                                          std::string_view field);
std::expected<std::uint64_t, RedisStoreError> extract_u64(const HashReply& reply, std::string_view field);
std::expected<std::optional<std::uint64_t>, RedisStoreError> extract_u64_opt(const HashReply& reply,
                                                                             std::string_view field);
std::expected<std::optional<std::uint32_t>, RedisStoreError> extract_u32_opt(const HashReply& reply,
                                                                             std::string_view field);
// Invalid UTF-8 replaced by U+FFFD; never fails.
std::optional<std::string> extract_string_opt(const HashReply& reply, std::string_view field);

// The decoded session. The three secrets wipe themselves when dropped.
struct RawSessionRecord {
  std::optional<std::array<std::uint8_t, 32>> pop_pub;
  std::optional<std::string> pop_transcript_version;
  std::optional<std::string> agent_instance_id;
  SessionStatus status = SessionStatus::Active;
  std::optional<std::string> client_id;
  std::optional<std::array<std::uint8_t, 32>> pk_c;
  std::optional<std::string> audience;
  std::optional<std::string> scope_ceiling;
  std::optional<std::uint64_t> session_created_at;
  std::optional<std::uint64_t> session_expires_at;
  std::optional<std::string> profile;
  std::optional<std::uint8_t> trust_level;
  std::optional<std::string> org_id;
  std::optional<std::uint32_t> max_calls;
  std::optional<bool> require_attestation;
  std::optional<std::array<std::uint8_t, 16>> sek_id;
  std::optional<std::string> registered_scope_json;  // bytes as stored
  std::array<std::uint8_t, 32> tqs_public{};
  brelk::Secret<32> sek_secret;
  std::array<std::uint8_t, 32> sek_public{};
  std::uint64_t sek_valid_from = 0;
  std::uint64_t sek_valid_until = 0;
  brelk::Secret<32> verifier_secret;
  brelk::Secret<32> k_session_root;
  std::uint64_t current_epoch = 0;
};

// Decodes an HGETALL reply (non-empty) row by row.
std::expected<RawSessionRecord, RedisStoreError> decode_session(const HashReply& reply);

// One HGETALL of the session's key: nothing when the hash has no field.
std::expected<std::optional<RawSessionRecord>, RedisStoreError> get_session(Connection& conn,
                                                                            std::uint64_t session_id);

}  // namespace vesk_redis::key_table
