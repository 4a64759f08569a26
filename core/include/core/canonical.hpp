// The digest of a scope ceiling as tokens embed it.
#pragma once

#include <string>

#include "json/value.hpp"

namespace vesk_core::canonical {

// SHA-256 of the canonical JSON of `value` (any JSON value, read as it is),
// as 64 lower-case hex digits. Every value read from JSON has that form; a
// value built in memory with NaN or invalid UTF-8 gives the empty text, which
// never equals a digest.
std::string ceiling_digest_hex(const vesk_json::Value& value);

}  // namespace vesk_core::canonical
