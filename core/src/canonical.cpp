#include "core/canonical.hpp"
#include <nlohmann/json.hpp>

#include "json/canonical.hpp"

namespace vesk_core::canonical {

std::string ceiling_digest_hex(const vesk_json::Value& value) {
  auto hex = vesk_json::canonical::canonical_sha256_hex(value);
  // Only a value built in memory with a non-finite number or invalid UTF-8
  // has no canonical form; the empty text then never equals a digest.
  if (!hex) return {};
  return std::move(*hex);
}

}  // namespace vesk_core::canonical
