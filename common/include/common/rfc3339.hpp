// Times written as RFC 3339 text in UTC.
#pragma once

#include <chrono>
#include <string>

namespace brelk {

enum class Fraction {
  Micros,    // always six digits (log lines)
  Shortest,  // none when zero, else three, six or nine: the fewest that are exact
};

enum class UtcMark {
  Z,       // "…Z"
  Offset,  // "…+00:00"
};

// "2026-12-13T18:25:00.123456Z" and its other forms. Seconds are always
// written; a time before 1970 still counts its fraction forward from the
// whole second before it.
std::string rfc3339_utc(std::chrono::system_clock::time_point when, Fraction fraction = Fraction::Micros,
                        UtcMark mark = UtcMark::Z);

}  // namespace brelk
