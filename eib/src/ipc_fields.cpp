/*
 * Supplies the steps the channel records share: reading and writing nested records and UUID
 * strings, parsing a frame body, and sealing finished text. The json_read and json_write overloads
 * are found through their argument types, so the UUID pair lives beside Reader and Writer and the
 * nested pair beside its own types. Incoming text goes through read_body, which runs a caller's
 * reader and flattens its error to a string. Outgoing text ends in take_secret, and
 * write_fitting_frame calls such a writer twice to keep a quoted text within one frame.
 */
#include "ipc_fields.hpp"

#include <algorithm>
#include <utility>

#include "common/cut_text.hpp"
#include "ipc/framing.hpp"

namespace vesk_eib::ipc {

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::RecordSpec;
using vesk_json::member;

const Field kDestinationFields[] = {
    {"canonical_service_id", {}, Presence::Required, member<&SerializableOAuthDestination::canonical_service_id>},
    {"aud_hash", {}, Presence::Required, member<&SerializableOAuthDestination::aud_hash>},
    {"tls_trust_anchor", {}, Presence::Required, member<&SerializableOAuthDestination::tls_trust_anchor>},
};
// Closed, unlike the channel records that contain it: an unknown member here fails the read of the
// whole frame.
constexpr RecordSpec kDestination{"struct SerializableOAuthDestination", kDestinationFields, /*closed=*/true,
                                  /*accept_array=*/true, /*credential_bearing=*/true};

}  // namespace

bool json_read(vesk_json::Reader& r, SerializableOAuthDestination& out) {
  return vesk_json::read_record(r, out, kDestination);
}
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const SerializableOAuthDestination& d) {
  return vesk_json::write_record(w, d, kDestination);
}

namespace {

// Optional members use Default presence: the array form may leave them off
// at its end ("client_secret" still needs its element, since required
// members follow it).
const Field kProviderFields[] = {
    {"provider", {}, Presence::Required, member<&SerializableProviderConfig::provider>},
    {"auth_url", {}, Presence::Required, member<&SerializableProviderConfig::auth_url>},
    {"token_url", {}, Presence::Required, member<&SerializableProviderConfig::token_url>},
    {"client_id", {}, Presence::Required, member<&SerializableProviderConfig::client_id>},
    {"client_secret", {}, Presence::Default, member<&SerializableProviderConfig::client_secret>},
    {"redirect_uri", {}, Presence::Required, member<&SerializableProviderConfig::redirect_uri>},
    {"scopes", {}, Presence::Required, member<&SerializableProviderConfig::scopes>},
    {"account_ref", {}, Presence::Default, member<&SerializableProviderConfig::account_ref>},
    {"revocation_url", {}, Presence::Default, member<&SerializableProviderConfig::revocation_url>},
    {"destination", {}, Presence::Default, member<&SerializableProviderConfig::destination>},
};
constexpr RecordSpec kProvider{"struct SerializableProviderConfig", kProviderFields, /*closed=*/true,
                               /*accept_array=*/true, /*credential_bearing=*/true};

}  // namespace

bool json_read(vesk_json::Reader& r, SerializableProviderConfig& out) {
  return vesk_json::read_record(r, out, kProvider);
}

std::expected<void, std::string> read_body(std::string_view text,
                                           const std::function<bool(vesk_json::Reader&)>& read) {
  auto done = vesk_json::parse_text(text, read);
  if (!done) return std::unexpected(done.error().message());
  return {};
}

brelk::SecretBytes take_secret(vesk_json::Writer&& w) {
  // The text leaves the writer by move, so this string is the copy to wipe once its bytes are in
  // the secret storage. Reserving the full size first lets the append fill one buffer without
  // growing it.
  std::string text = std::move(w).take();
  brelk::SecretBytes out;
  out.reserve(text.size());
  out.append(text);
  vesk_json::wipe_text(text);
  return out;
}

brelk::SecretBytes write_fitting_frame(std::string_view text,
                                       const std::function<brelk::SecretBytes(std::string_view)>& write) {
  // What the record adds to its text, written, leaves the text's room; the
  // cut counts each byte as the writer escapes it, so it fits at once.
  const std::size_t record = write({}).size();
  // The min keeps the unsigned subtraction from wrapping. With a limit of 1000, a 40-byte record
  // leaves 960 for the text, and a 1200-byte record leaves 0 instead of a huge number.
  const std::size_t room = vesk_ipc::framing::kMaxFrameLen - std::min(record, vesk_ipc::framing::kMaxFrameLen);
  // Room is spent in escaped bytes: a double quote costs two, so a text full of quotes is cut at
  // about half the length of a plain one.
  return write(brelk::cut_to_fit(text, room, vesk_json::escaped_size));
}

}  // namespace vesk_eib::ipc

namespace vesk_json {

bool json_read(Reader& r, brelk::Uuid& out) {
  // The kind is checked by peeking, so a wrong type is refused before the token is taken.
  if (r.peek().kind != TokenKind::String) return r.invalid_type("a formatted UUID string");
  Token t = r.take();
  auto u = brelk::Uuid::parse(t.text);
  // The token is already consumed, so the failure is pinned to it explicitly; out keeps its old
  // value unless parsing succeeds.
  if (!u) return r.fail_at(t, "UUID parsing failed: " + u.error().message());
  out = *u;
  return true;
}

std::expected<void, WriteError> json_write(Writer& w, const brelk::Uuid& u) {
  w.string(u.to_string());
  return {};
}

}  // namespace vesk_json
