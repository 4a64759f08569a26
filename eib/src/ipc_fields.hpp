// Member readers and writers shared by the EIB's records.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "eib/ipc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_json {

// A UUID member: a string in one of the standard forms ("invalid type: …,
// expected a formatted UUID string"; "UUID parsing failed: …"), written in
// the hyphenated lower-case form. Declared with the reader, where the record
// readers and writers look for them.
bool json_read(Reader& r, brelk::Uuid& out);
std::expected<void, WriteError> json_write(Writer& w, const brelk::Uuid& u);

}  // namespace vesk_json

namespace vesk_eib::ipc {

// The two nested records; both refuse unknown members. The destination is
// also written, by the same table.
bool json_read(vesk_json::Reader& r, SerializableOAuthDestination& out);
bool json_read(vesk_json::Reader& r, SerializableProviderConfig& out);
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const SerializableOAuthDestination& d);

// Runs `read` over one frame body; the error is the reader's message with its
// position. Every record and tagged enum read here is credential-bearing, so
// no found string is echoed in a refusal.
std::expected<void, std::string> read_body(std::string_view text, const std::function<bool(vesk_json::Reader&)>& read);

// The writer's text moved into zeroizing storage, its own buffer wiped.
brelk::SecretBytes take_secret(vesk_json::Writer&& w);

// A record that quotes `text` (a reason that may carry an outside party's
// words), written by `write`: whole when it fits one JSON frame, else with
// `text` cut to the room the record leaves in the frame (brelk::cut_to_fit,
// counting bytes as the writer escapes them, the mark after it).
brelk::SecretBytes write_fitting_frame(std::string_view text,
                                       const std::function<brelk::SecretBytes(std::string_view)>& write);

}  // namespace vesk_eib::ipc
