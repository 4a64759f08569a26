// The state-key hand-over record.
#include <utility>

#include "eib/ipc.hpp"
#include "ipc_fields.hpp"

namespace vesk_eib::ipc {

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;

// The numbers go straight into the record's key: no generic value, no
// string, no other copy of the key is made while reading.
bool read_key(Reader& r, ProvideStateEncryptionKey& out) {
  return r.read_byte_array(out.key.span(), "an array of length 32");
}

const Field kKeyFields[] = {{"key", {}, Presence::Required, vesk_json::custom<&read_key>}};
constexpr RecordSpec kKey{"struct ProvideStateEncryptionKey", kKeyFields, false, true, true};

void append_decimal(brelk::SecretBytes& out, std::uint8_t b) {
  if (b >= 100) out.push_back(static_cast<std::uint8_t>('0' + b / 100));
  if (b >= 10) out.push_back(static_cast<std::uint8_t>('0' + b / 10 % 10));
  out.push_back(static_cast<std::uint8_t>('0' + b % 10));
}

}  // namespace

brelk::SecretBytes ProvideStateEncryptionKey::to_json() const {
  // Written by hand into zeroizing storage of the largest size it can take.
  brelk::SecretBytes out;
  out.reserve(137);
  out.append(std::string_view(R"({"key":[)"));
  for (std::size_t i = 0; i < 32; ++i) {
    if (i > 0) out.push_back(',');
    append_decimal(out, key[i]);
  }
  out.append(std::string_view("]}"));
  return out;
}

std::expected<ProvideStateEncryptionKey, brelk::Error> ProvideStateEncryptionKey::from_json(std::string_view text) {
  ProvideStateEncryptionKey out;
  auto done = read_body(text, [&out](Reader& r) { return vesk_json::read_record(r, out, kKey); });
  if (!done) return std::unexpected(brelk::Error(std::move(done.error())));
  return out;
}

}  // namespace vesk_eib::ipc
