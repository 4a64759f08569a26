// Errors of the session key table.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_redis::error {

struct RedisStoreError {
  enum class Kind { Redis, MissingField, InvalidFieldLength, InvalidFieldValue };
  Kind kind = Kind::Redis;
  std::string text{};   // Redis: the client's error text; InvalidFieldValue: the value
  std::string field{};  // an owned copy of the field name
  std::uint64_t expected = 0, actual = 0;

  std::string message() const;
};

}  // namespace vesk_redis::error
