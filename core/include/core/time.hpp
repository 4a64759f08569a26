// Errors of the trusted-time source used when minting.
#pragma once

#include <string>

namespace vesk_core::time {

struct TimeError {
  enum class Kind {
    NtsUnavailable,      // carries a detail text
    InvalidEpochPeriod,  // no detail
    SystemTime,          // carries a detail text
  };
  Kind kind;
  std::string detail;

  // The display text, with the detail in its placeholder.
  std::string message() const;
};

}  // namespace vesk_core::time
