/*
 * Turns a time error into one line of text; the two kinds that carry a detail string put it after
 * a colon.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace vesk_core::time {

std::string TimeError::message() const {
  switch (kind) {
    case Kind::NtsUnavailable: return fmt::format("NTS authentication unavailable: {}", detail);
    case Kind::InvalidEpochPeriod: return "invalid epoch period: must be > 0";
    case Kind::SystemTime: return fmt::format("system time error: {}", detail);
  }
  return "time error";
}

}  // namespace vesk_core::time
