// Shared pieces of the JSON bodies carried in typed frames: the body text of
// a payload, a payload from written text, and the strict base64 and string
// map members.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/messages/auth_tqs.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_ipc::messages::detail {

inline std::string_view body_text(Bytes body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

inline Encoded encoded(std::uint8_t type, std::string_view json) {
  Encoded e{type, Body()};
  e.body.reserve(json.size());
  e.body.append(json);
  return e;
}

// Canonical padded base64 (standard alphabet); a refusal carries the
// decoder's description of the fault.
bool deserialize_bytes(vesk_json::Reader& r, std::vector<std::uint8_t>& out);
bool deserialize_opt_bytes(vesk_json::Reader& r, std::optional<std::vector<std::uint8_t>>& out);
// An object of text values; a name given twice keeps its last value.
bool read_string_map(vesk_json::Reader& r, std::map<std::string, std::string>& out);

void write_string_map(vesk_json::Writer& w, const std::map<std::string, std::string>& m);

}  // namespace vesk_ipc::messages::detail
