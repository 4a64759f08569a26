#include "common/rfc3339.hpp"

namespace brelk {

namespace {

// Writes `value` as exactly `width` decimal digits ending at `end`.
void digits(char* end, long long value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when, Fraction fraction, UtcMark mark) {
  using namespace std::chrono;
  // Every log line is stamped: the calendar is worked out with the civil
  // arithmetic of <chrono> (no gmtime_r and its lock) and written by hand.
  const auto secs = floor<seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{secs - day};
  // The clock counts nanoseconds in 64 bits: its years (1677 to 2262) are
  // always four digits.
  char text[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
  digits(text + 4, static_cast<int>(date.year()), 4);
  digits(text + 7, static_cast<unsigned>(date.month()), 2);
  digits(text + 10, static_cast<unsigned>(date.day()), 2);
  digits(text + 13, clock.hours().count(), 2);
  digits(text + 16, clock.minutes().count(), 2);
  digits(text + 19, clock.seconds().count(), 2);
  std::string out;
  out.reserve(36);
  out.append(text, sizeof text);
  auto fraction_digits = [&](long long value, int width) {
    char part[10];
    part[0] = '.';
    digits(part + 1 + width, value, width);
    out.append(part, static_cast<std::size_t>(1 + width));
  };
  if (fraction == Fraction::Micros) {
    fraction_digits(nanos / 1000, 6);
  } else if (nanos != 0) {
    if (nanos % 1000000 == 0) fraction_digits(nanos / 1000000, 3);
    else if (nanos % 1000 == 0) fraction_digits(nanos / 1000, 6);
    else fraction_digits(nanos, 9);
  }
  out += mark == UtcMark::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace brelk
