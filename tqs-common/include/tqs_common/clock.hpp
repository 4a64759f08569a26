// The TQS reads times as 64-bit Unix seconds from the system clock; a clock
// set before the epoch reads as 0 rather than failing.
#pragma once

#include <cstdint>

namespace vesk_tqs_common::clock {

std::uint64_t now_secs() noexcept;

}  // namespace vesk_tqs_common::clock
