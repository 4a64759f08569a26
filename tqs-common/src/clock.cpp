/*
 * Reads the system clock as whole seconds since the Unix epoch, giving 0 for a time before it.
 */
#include "tqs_common/clock.hpp"

#include <chrono>

namespace vesk_tqs_common::clock {

std::uint64_t now_secs() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vesk_tqs_common::clock
