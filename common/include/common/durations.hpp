// Configured counts of seconds or milliseconds as clock durations, and the
// deadlines and sleeps built from them: the one rule every timer follows.
//
// The steady clock counts nanoseconds in a signed 64-bit number, so it holds
// about 292 years; a setting may say up to 2^64 - 1 seconds. A plain
// conversion of such a value overflows (a deadline that has already passed,
// a timer that fires at once, again and again), so every count becomes a
// duration here and saturates at the longest one the clock holds, and every
// deadline saturates at the clock's last instant. A timer set for that
// instant never fires: a saturated deadline is no deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

namespace brelk::durations {

using Clock = std::chrono::steady_clock;

// `d` as a clock duration: the longest the clock holds when `d` is longer,
// the most negative when it is shorter. Never wraps.
template <class Rep, class Period>
constexpr Clock::duration saturating(std::chrono::duration<Rep, Period> d) noexcept {
  static_assert(std::is_integral_v<Rep>, "whole counts only");
  using Factor = std::ratio_divide<Period, Clock::period>;
  static_assert(Factor::den == 1, "a unit no finer than the clock's");
  constexpr auto kFactor = static_cast<Clock::rep>(Factor::num);
  // The largest count of the unit that fits the clock.
  constexpr auto kLongest = static_cast<std::uintmax_t>(Clock::duration::max().count() / kFactor);
  if constexpr (std::is_signed_v<Rep>) {
    if (d.count() < 0) {
      // |count| - 1, which cannot overflow, against the bound.
      if (static_cast<std::uintmax_t>(-(d.count() + 1)) >= kLongest) return Clock::duration::min();
      return Clock::duration(static_cast<Clock::rep>(d.count()) * kFactor);
    }
  }
  if (static_cast<std::uintmax_t>(d.count()) > kLongest) return Clock::duration::max();
  return Clock::duration(static_cast<Clock::rep>(d.count()) * kFactor);
}

// A configured number of seconds, or of milliseconds, as a clock duration
// (saturating).
constexpr Clock::duration from_secs(std::uint64_t secs) noexcept {
  return saturating(std::chrono::duration<std::uint64_t>(secs));
}
constexpr Clock::duration from_millis(std::uint64_t ms) noexcept {
  return saturating(std::chrono::duration<std::uint64_t, std::milli>(ms));
}

// `now` + `d`, or the clock's last instant when the sum would pass it. A
// negative `d` counts as none: the deadline is `now`.
template <class Rep, class Period>
constexpr Clock::time_point deadline_after(Clock::time_point now, std::chrono::duration<Rep, Period> d) noexcept {
  const Clock::duration step = saturating(d);
  if (step <= Clock::duration::zero()) return now;
  if (now >= Clock::time_point() && step >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

// A configured number of seconds from `now`, saturating.
constexpr Clock::time_point deadline_after_secs(Clock::time_point now, std::uint64_t secs) noexcept {
  return deadline_after(now, from_secs(secs));
}

}  // namespace brelk::durations
