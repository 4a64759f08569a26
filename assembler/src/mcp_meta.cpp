/*
 * Builds and reads the JSON that carries token material inside MCP messages. Outgoing data passes
 * through the build functions, which base64url-encode raw bytes, and the write overloads, which
 * turn the structs into objects. Incoming data is read through field tables that state which
 * members are required, and the same tables serve both parsed values and raw text. Optional
 * members that are unset are left out, not written as null.
 */
#include "assembler/mcp_meta.hpp"

#include "brelk/version.hpp"
#include "common/codec.hpp"
#include "json/reader.hpp"

namespace vesk_assembler::mcp_meta {

// Found by argument-dependent lookup when an envelope is a member.
bool json_read(vesk_json::Reader& r, EncryptedEnvelope& out);

namespace {

std::string b64(std::span<const std::uint8_t> b) { return brelk::codec::base64url_encode(b); }

// These names must match the keys that write emits for an envelope. Only ct is required, which
// fits build_tbac_meta, where iv and aad are left unset.
const vesk_json::Field kEnvelopeFields[] = {
    {"ct", {}, vesk_json::Presence::Required, vesk_json::member<&EncryptedEnvelope::ct>},
    {"iv", {}, vesk_json::Presence::Optional, vesk_json::member<&EncryptedEnvelope::iv>},
    {"aad", {}, vesk_json::Presence::Optional, vesk_json::member<&EncryptedEnvelope::aad>},
};
constexpr vesk_json::RecordSpec kEnvelope{"struct EncryptedEnvelope", kEnvelopeFields};


// The enc member is itself a record, read through the json_read overload declared above; that is
// why the declaration has to precede this table.
const vesk_json::Field kMetaFields[] = {
    {"token", {}, vesk_json::Presence::Required, vesk_json::member<&VeskTbacMeta::token>},
    {"pop", {}, vesk_json::Presence::Optional, vesk_json::member<&VeskTbacMeta::pop>},
    {"enc", {}, vesk_json::Presence::Optional, vesk_json::member<&VeskTbacMeta::enc>},
};
constexpr vesk_json::RecordSpec kMeta{"struct VeskTbacMeta", kMetaFields};

bool read_meta(vesk_json::Reader& r, VeskTbacMeta& m) { return vesk_json::read_record(r, m, kMeta); }

}  // namespace

bool json_read(vesk_json::Reader& r, EncryptedEnvelope& out) { return vesk_json::read_record(r, out, kEnvelope); }

Value build_brelk_client_info() {
  Value p = Value::object();
  p["protocolVersion"] = "2025-06-18";
  Value caps = Value::object();
  // The capability is announced by its key alone, with an empty object as the value.
  // advertises_capability looks for the same key in the server's answer.
  caps["experimental"] = Value::object({{kCapability, Value::object()}});
  p["capabilities"] = std::move(caps);
  p["clientInfo"] = Value::object({{"name", "brelk-manager"}, {"version", BRELK_VERSION}});
  return p;
}

// An unset pop or ciphertext stays unset, but one that is set and empty is encoded and so still
// produces a member. Callers who want it omitted must pass nullopt, as execute_mcp_flight does for
// an empty proof.
VeskTbacMeta build_tbac_meta(std::span<const std::uint8_t> token, const std::optional<Bytes>& pop, const std::optional<Bytes>& ciphertext) {
  VeskTbacMeta m{b64(token), std::nullopt, std::nullopt};
  if (pop) m.pop = b64(*pop);
  if (ciphertext) m.enc = EncryptedEnvelope{b64(*ciphertext), std::nullopt, std::nullopt};
  return m;
}

Value write(const EncryptedEnvelope& env) {
  Value v = Value::object();
  v["ct"] = env.ct;
  if (env.iv) v["iv"] = *env.iv;
  if (env.aad) v["aad"] = *env.aad;
  return v;
}

Value write(const VeskTbacMeta& meta) {
  Value v = Value::object();
  v["token"] = meta.token;
  if (meta.pop) v["pop"] = *meta.pop;
  if (meta.enc) v["enc"] = write(*meta.enc);
  return v;
}

Value build_tools_call_params(std::string_view name, const Value& arguments, std::span<const std::uint8_t> token,
                              const std::optional<Bytes>& pop, const std::optional<Bytes>& ciphertext) {
  Value p = Value::object();
  p["name"] = name;
  // Copies the caller's arguments, so the result can later be moved apart without touching the
  // request.
  p["arguments"] = arguments;
  p["_meta"] = Value::object({{"vesk/tbac", write(build_tbac_meta(token, pop, ciphertext))}});
  return p;
}

// The bearer and account reference go in as given, while the token and the proof's byte fields are
// base64url-encoded. Without a proof there is no pop member at all.
Value build_meta_brelk(std::span<const std::uint8_t> token, const std::optional<std::string>& bearer,
                       const std::optional<std::string>& account_ref, const std::optional<ProofRecord>& proof) {
  Value v = Value::object();
  v["vesk_token"] = b64(token);
  if (bearer) v["oauth_bearer"] = *bearer;
  if (account_ref) v["account_ref"] = *account_ref;
  if (proof) {
    Value p = Value::object();
    p["pop_sig"] = b64(proof->pop_sig);
    p["request_nonce"] = b64(proof->request_nonce);
    p["method"] = proof->method;
    p["canonical_url"] = proof->canonical_url;
    if (proof->tool_arguments) {
      const auto& t = *proof->tool_arguments;
      // The serialised arguments travel as encoded bytes, not as nested JSON, so the receiver gets
      // back the exact text; key order or spacing cannot change on the way.
      p["tool_arguments"] = b64(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
    v["pop"] = std::move(p);
  }
  return v;
}

// Returns either a fully read record or the error; a partly filled record is dropped on failure.
std::expected<VeskTbacMeta, vesk_json::ReadError> read_tbac_meta(const Value& v) {
  VeskTbacMeta out;
  auto done = vesk_json::parse_value(v, [&](vesk_json::Reader& r) { return read_meta(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<VeskTbacMeta, vesk_json::ReadError> read_tbac_meta_text(std::string_view text) {
  VeskTbacMeta out;
  auto done = vesk_json::parse_text(text, [&](vesk_json::Reader& r) { return read_meta(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<EncryptedEnvelope, vesk_json::ReadError> read_envelope_text(std::string_view text) {
  EncryptedEnvelope out;
  auto done = vesk_json::parse_text(text, [&](vesk_json::Reader& r) { return json_read(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace vesk_assembler::mcp_meta
