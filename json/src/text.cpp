/*
 * Turns values into short text. A string goes to the shared quoting helper, and a double becomes
 * its shortest round-trip digits, laid out plainly or with an exponent depending on its size.
 */
#include "json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/quote.hpp"

namespace vesk_json {

std::string debug_quote(std::string_view s) { return brelk::quoted(s); }

std::string shortest_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(d) ? "-" : "";
  d = std::fabs(d);
  if (d == 0) return sign + "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the sign and the leading zero that to_chars writes, so "+04" gives 4.
  const int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = e + 1;  // digits before the decimal point
  std::string out = sign;
  // 28800.0 arrives as 2.88e+04: digits 288, n 3, kk 5, so two zeros and ".0" are added. 1e16 has
  // kk 17 and falls through to the exponent form.
  if (kk >= n && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (n == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vesk_json
