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
// expected a formatted UUID string"; "UUID parsing failed: …"). Declared with
// the reader, where the record readers look for it.
bool json_read(Reader& r, brelk::Uuid& out);

}  // namespace vesk_json

namespace vesk_eib::ipc {

// The two nested records; both refuse unknown members.
bool json_read(vesk_json::Reader& r, SerializableOAuthDestination& out);
bool json_read(vesk_json::Reader& r, SerializableProviderConfig& out);

// Runs `read` over one frame body; the error is the reader's message with its
// position. Every record and tagged enum read here is credential-bearing, so
// no found string is echoed in a refusal.
std::expected<void, std::string> read_body(std::string_view text, const std::function<bool(vesk_json::Reader&)>& read);

void write_destination(vesk_json::Writer& w, const std::optional<SerializableOAuthDestination>& d);
void write_opt_string(vesk_json::Writer& w, const std::optional<std::string>& s);
void write_strings(vesk_json::Writer& w, const std::vector<std::string>& list);

// The writer's text moved into zeroizing storage, its own buffer wiped.
brelk::SecretBytes take_secret(vesk_json::Writer&& w);

}  // namespace vesk_eib::ipc
