#include "redis/key_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/endian.hpp"
#include "common/utf8.hpp"

namespace vesk_redis::key_table {
namespace {

const brelk::SecretBytes* find(const HashReply& reply, std::string_view field) {
  auto it = reply.find(std::string(field));
  return it == reply.end() ? nullptr : &it->second;
}

RedisStoreError missing(std::string_view field) {
  return {RedisStoreError::Kind::MissingField, {}, std::string(field)};
}

RedisStoreError bad_length(std::string_view field, std::size_t expected, std::size_t actual) {
  return {RedisStoreError::Kind::InvalidFieldLength, {}, std::string(field), expected, actual};
}

template <class T>
T big_endian(const brelk::SecretBytes& v) {
  return brelk::endian::load_be<T>(std::span<const std::uint8_t, sizeof(T)>(v.data(), sizeof(T)));
}

// An optional fixed-size key: any other length reads as absent.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> lenient_bytes(const HashReply& reply, std::string_view field) {
  const auto* v = find(reply, field);
  if (!v || v->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// A required secret, written straight into its wiping container.
std::expected<void, RedisStoreError> secret_into(const HashReply& reply, std::string_view field,
                                                 brelk::Secret<32>& out) {
  const auto* v = find(reply, field);
  if (!v) return std::unexpected(missing(field));
  if (v->size() != 32) return std::unexpected(bad_length(field, 32, v->size()));
  std::copy(v->begin(), v->end(), out.data());
  return {};
}

}  // namespace

std::string_view status_name(SessionStatus s) {
  switch (s) {
    case SessionStatus::Active: return "Active";
    case SessionStatus::Suspended: return "Suspended";
    case SessionStatus::Revoked: return "Revoked";
  }
  return {};
}

std::expected<SessionStatus, RedisStoreError> session_status_from_bytes(std::string_view bytes) {
  if (bytes == "active") return SessionStatus::Active;
  if (bytes == "suspended") return SessionStatus::Suspended;
  if (bytes == "revoked") return SessionStatus::Revoked;
  return std::unexpected(RedisStoreError{RedisStoreError::Kind::InvalidFieldValue, brelk::utf8_lossy(bytes), "status"});
}

std::string session_key(std::uint64_t session_id) { return fmt::format("brelk:session:{}", session_id); }

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, RedisStoreError> extract_bytes(const HashReply& reply,
                                                                          std::string_view field) {
  const auto* v = find(reply, field);
  if (!v) return std::unexpected(missing(field));
  if (v->size() != N) return std::unexpected(bad_length(field, N, v->size()));
  std::array<std::uint8_t, N> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}
template std::expected<std::array<std::uint8_t, 16>, RedisStoreError> extract_bytes<16>(const HashReply&,
                                                                                       std::string_view);
template std::expected<std::array<std::uint8_t, 32>, RedisStoreError> extract_bytes<32>(const HashReply&,
                                                                                       std::string_view);

std::expected<std::uint64_t, RedisStoreError> extract_u64(const HashReply& reply, std::string_view field) {
  auto v = extract_u64_opt(reply, field);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(field));
  return **v;
}

std::expected<std::optional<std::uint64_t>, RedisStoreError> extract_u64_opt(const HashReply& reply,
                                                                             std::string_view field) {
  const auto* v = find(reply, field);
  if (!v) return std::nullopt;
  if (v->size() != 8) return std::unexpected(bad_length(field, 8, v->size()));
  return big_endian<std::uint64_t>(*v);
}

std::expected<std::optional<std::uint32_t>, RedisStoreError> extract_u32_opt(const HashReply& reply,
                                                                             std::string_view field) {
  const auto* v = find(reply, field);
  if (!v) return std::nullopt;
  if (v->size() != 4) return std::unexpected(bad_length(field, 4, v->size()));
  return big_endian<std::uint32_t>(*v);
}

std::optional<std::string> extract_string_opt(const HashReply& reply, std::string_view field) {
  const auto* v = find(reply, field);
  if (!v) return std::nullopt;
  return brelk::utf8_lossy(v->view());
}

std::expected<RawSessionRecord, RedisStoreError> decode_session(const HashReply& reply) {
  RawSessionRecord r;
#define TRY(lhs, expr)                             \
  do {                                             \
    auto v_ = (expr);                              \
    if (!v_) return std::unexpected(v_.error());   \
    lhs = std::move(*v_);                          \
  } while (0)
  r.pop_pub = lenient_bytes<32>(reply, "pop_pub");
  r.pop_transcript_version = extract_string_opt(reply, "pop_transcript_version");
  r.agent_instance_id = extract_string_opt(reply, "agent_instance_id");
  if (const auto* s = find(reply, "status")) TRY(r.status, session_status_from_bytes(s->view()));
  r.client_id = extract_string_opt(reply, "client_id");
  r.pk_c = lenient_bytes<32>(reply, "pk_c");
  r.audience = extract_string_opt(reply, "audience");
  r.scope_ceiling = extract_string_opt(reply, "scope_ceiling");
  TRY(r.session_created_at, extract_u64_opt(reply, "session_created_at"));
  TRY(r.session_expires_at, extract_u64_opt(reply, "session_expires_at"));
  r.profile = extract_string_opt(reply, "profile");
  if (const auto* t = find(reply, "trust_level"); t && !t->empty()) r.trust_level = (*t)[0];
  r.org_id = extract_string_opt(reply, "org_id");
  TRY(r.max_calls, extract_u32_opt(reply, "max_calls"));
  if (const auto* a = find(reply, "require_attestation")) r.require_attestation = !a->empty() && (*a)[0] != 0;
  r.sek_id = lenient_bytes<16>(reply, "sek_id");
  if (const auto* j = find(reply, "registered_scope_json")) r.registered_scope_json = std::string(j->view());
  TRY(r.tqs_public, extract_bytes<32>(reply, "tqs_public"));
  if (auto s = secret_into(reply, "sek_secret", r.sek_secret); !s) return std::unexpected(s.error());
  TRY(r.sek_public, extract_bytes<32>(reply, "sek_public"));
  TRY(r.sek_valid_from, extract_u64(reply, "sek_valid_from"));
  TRY(r.sek_valid_until, extract_u64(reply, "sek_valid_until"));
  if (auto s = secret_into(reply, "verifier_secret", r.verifier_secret); !s) return std::unexpected(s.error());
  if (auto s = secret_into(reply, "k_session_root", r.k_session_root); !s) return std::unexpected(s.error());
  TRY(r.current_epoch, extract_u64(reply, "current_epoch"));
#undef TRY
  return r;
}

std::expected<std::optional<RawSessionRecord>, RedisStoreError> get_session(Connection& conn,
                                                                            std::uint64_t session_id) {
  auto reply = conn.hgetall(session_key(session_id));
  if (!reply) return std::unexpected(RedisStoreError{RedisStoreError::Kind::Redis, reply.error().message()});
  if (reply->empty()) return std::nullopt;
  auto record = decode_session(*reply);
  if (!record) return std::unexpected(record.error());
  return std::optional<RawSessionRecord>(std::move(*record));
}

}  // namespace vesk_redis::key_table
