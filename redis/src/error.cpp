#include "redis/error.hpp"

#include <fmt/format.h>

namespace vesk_redis::error {

std::string RedisStoreError::message() const {
  switch (kind) {
    case Kind::Redis: return fmt::format("redis error: {}", text);
    case Kind::MissingField: return fmt::format("missing field: {}", field);
    case Kind::InvalidFieldLength:
      return fmt::format("invalid field length for {}: expected {}, got {}", field, expected, actual);
    case Kind::InvalidFieldValue: return fmt::format("invalid field value for {}: {}", field, text);
  }
  return {};
}

}  // namespace vesk_redis::error
