#include "common/rfc3339.hpp"

#include <fmt/format.h>

#include <ctime>

namespace brelk {

std::string rfc3339_utc(std::chrono::system_clock::time_point when, Fraction fraction, UtcMark mark) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction == Fraction::Micros) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else if (nanos != 0) {
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += mark == UtcMark::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace brelk
