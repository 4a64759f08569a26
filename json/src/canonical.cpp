/*
 * Turns a held JSON value into one fixed text, so that the order in which members are held changes
 * neither the text nor its SHA-256 digest. A recursive walk appends to a single output string,
 * sorting each object's members by UTF-16 code units and writing doubles in ECMAScript form. A
 * value without a JSON form stops the walk; the error gathers its JSON pointer on the way back up,
 * and the partial text is dropped. The digests hash exactly this text, and the public overloads
 * run the same templates for sorted and insertion-ordered values.
 */
#include "json/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "json/writer.hpp"

namespace vesk_json::canonical {

namespace {

// Decodes the code point starting at s[pos]; the text is known to be valid.
char32_t decode_at(std::string_view s, std::size_t pos) {
  // The lead byte alone fixes the length, and the continuation bytes are read without a bounds
  // check, hence the need for valid text. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  if (b0 < 0x80) return b0;
  if (b0 < 0xE0) return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  if (b0 < 0xF0) return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// The first UTF-16 code unit of a code point: supplementary characters start
// with a lead surrogate (D800–DBFF) and so sort before U+E000–U+FFFF.
char32_t first_utf16_unit(char32_t cp) {
  // The shift keeps the upper ten of the 20 bits left after subtracting 0x10000: U+1F600 gives
  // 0xF600 >> 10 = 0x3D, so the unit is 0xD83D.
  return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp;
}

// Orders two valid UTF-8 names as their UTF-16 code-unit sequences. UTF-8 byte
// order equals code-point order, which differs from UTF-16 order only where a
// supplementary character meets one of U+E000–U+FFFF, so only the first
// differing code point needs a closer look.
bool utf16_less(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // A name that is a prefix of the other sorts first; equal names give false, as the strict
  // ordering of std::sort requires.
  if (ia == a.end()) return ib != b.end();
  if (ib == b.end()) return false;
  // The first differing byte may be a continuation byte, which cannot be decoded on its own, so
  // pos moves back to the start of its code point.
  auto pos = static_cast<std::size_t>(ia - a.begin());
  // Both share the bytes before pos, so both code points start at the same
  // lead byte.
  while (pos > 0 && (static_cast<unsigned char>(a[pos]) & 0xC0) == 0x80) --pos;
  const char32_t ca = decode_at(a, pos);
  const char32_t cb = decode_at(b, pos);
  const char32_t ua = first_utf16_unit(ca);
  const char32_t ub = first_utf16_unit(cb);
  // U+10000 against U+E000 compares 0xD800 with 0xE000 and sorts first, although its code point is
  // the larger one.
  if (ua != ub) return ua < ub;
  // Same lead surrogate: trail surrogates follow code-point order.
  return ca < cb;
}

// ECMAScript Number::toString for a finite double.
void write_double(std::string& out, double d) {
  // Returning here also keeps the minus sign of -0 out of the digits: it fails the d < 0 test
  // below, yet to_chars would still write the sign.
  if (d == 0) {  // both +0 and -0
    out.push_back('0');
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits, closest to the value: "d[.ddd]e±x".
  char buf[64];
  // At most 17 digits, a point and an exponent such as "e-308" come out, so the buffer cannot run
  // short and the error code needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  const auto exp_text = sci.substr(epos + 1);
  const char* first = exp_text.data();
  // from_chars accepts a leading minus but not a plus, and to_chars writes "e+20"; without the
  // skip exp10 would stay 0.
  if (*first == '+') ++first;
  std::from_chars(first, exp_text.data() + exp_text.size(), exp10);

  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  // n counts the digits before the decimal point. 1e20 has k = 1 and n = 21 and gets 20 zeros;
  // 1e21 has n = 22 and ends in the last branch as "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has the digit "1" and n = -5, so five zeros follow the point; 1.5e-7 has n = -6 and
    // goes to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += (n - 1 >= 0) ? "e+" : "e-";
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

// Escapes one member name as a JSON pointer step. Working character by character keeps the two
// escapes apart: "a/b" becomes "/a~1b", while a literal "~1" becomes "/~01".
std::string pointer_segment(std::string_view name) {
  std::string seg = "/";
  for (const char c : name) {
    if (c == '~') seg += "~0";
    else if (c == '/') seg += "~1";
    else seg.push_back(c);
  }
  return seg;
}

// Appends v to out and returns nothing on success. On failure out keeps what was written so far,
// and the error's pointer is relative to v, empty when v itself is at fault.
template <typename Json>
std::optional<CanonicalError> write_value(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: out += "null"; return std::nullopt;
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return std::nullopt;
    // Integers skip the double path, so 9007199254740993 keeps its last digit.
    case value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return std::nullopt;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return std::nullopt;
    case value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d)) return CanonicalError{CanonicalError::Kind::NonFiniteNumber, ""};
      write_double(out, d);
      return std::nullopt;
    }
    case value_t::string: {
      const auto& s = v.template get_ref<const typename Json::string_t&>();
      if (!brelk::is_valid_utf8(s)) return CanonicalError{CanonicalError::Kind::InvalidUtf8String, ""};
      write_escaped_string(out, s);
      return std::nullopt;
    }
    case value_t::array: {
      out.push_back('[');
      std::size_t i = 0;
      for (const auto& e : v) {
        if (i != 0) out.push_back(',');
        if (auto err = write_value(out, e)) {
          // Each level puts its own step in front as the error returns: for {"a":[1,NaN]} the
          // pointer grows from "" to "/1" to "/a/1".
          err->pointer = "/" + std::to_string(i) + err->pointer;
          return err;
        }
        ++i;
      }
      out.push_back(']');
      return std::nullopt;
    }
    case value_t::object: {
      using Member = std::pair<std::string_view, const Json*>;
      // Holds views and pointers into v instead of copies, so v must stay unchanged until the
      // members are written.
      std::vector<Member> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The pointer stays at the object, since the bad name could not be shown as text. Checking
        // before the sort matters too: utf16_less decodes names without checks.
        if (!brelk::is_valid_utf8(it.key())) return CanonicalError{CanonicalError::Kind::InvalidUtf8Name, ""};
        members.emplace_back(it.key(), &it.value());
      }
      std::sort(members.begin(), members.end(),
                [](const Member& x, const Member& y) { return utf16_less(x.first, y.first); });
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        write_escaped_string(out, name);
        out.push_back(':');
        if (auto err = write_value(out, *value)) {
          err->pointer = pointer_segment(name) + err->pointer;
          return err;
        }
      }
      out.push_back('}');
      return std::nullopt;
    }
    case value_t::binary:
    case value_t::discarded:
    default:
      return CanonicalError{CanonicalError::Kind::NotJson, ""};
  }
}

template <typename Json>
std::expected<std::string, CanonicalError> canonical_text(const Json& value) {
  std::string out;
  // On failure the partly written text goes away with out, so callers get either the whole text or
  // the error.
  if (auto err = write_value(out, value)) return std::unexpected(std::move(*err));
  return out;
}

template <typename Json>
std::expected<std::array<std::uint8_t, 32>, CanonicalError> digest(const Json& value) {
  auto text = canonical_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return brelk::sha256(*text);
}

template <typename Json>
std::expected<std::string, CanonicalError> digest_hex(const Json& value) {
  auto h = digest(value);
  if (!h) return std::unexpected(std::move(h.error()));
  return brelk::codec::hex_encode(*h);
}

}  // namespace

// An empty pointer in these texts means the outermost value.
std::string CanonicalError::message() const {
  switch (kind) {
    case Kind::InvalidUtf8Name:
      return fmt::format(
          "canonical JSON refused: a member name of the object at JSON pointer \"{}\" is not valid "
          "UTF-8; write member names as UTF-8 text",
          pointer);
    case Kind::InvalidUtf8String:
      return fmt::format(
          "canonical JSON refused: the string at JSON pointer \"{}\" is not valid UTF-8; write "
          "strings as UTF-8 text",
          pointer);
    case Kind::NonFiniteNumber:
      return fmt::format(
          "canonical JSON refused: the number at JSON pointer \"{}\" is NaN or infinite, which "
          "JSON cannot write; use a finite number",
          pointer);
    case Kind::NotJson:
      return fmt::format(
          "canonical JSON refused: the value at JSON pointer \"{}\" is binary or discarded data, "
          "which JSON cannot hold; convert it to a string or an array first",
          pointer);
  }
  // Reached only when kind matches none of the cases above.
  return "canonical JSON refused";
}

std::expected<std::string, CanonicalError> to_canonical(const nlohmann::json& value) {
  return canonical_text(value);
}
std::expected<std::string, CanonicalError> to_canonical(const nlohmann::ordered_json& value) {
  return canonical_text(value);
}

std::expected<std::array<std::uint8_t, 32>, CanonicalError> canonical_sha256(
    const nlohmann::json& value) {
  return digest(value);
}
std::expected<std::array<std::uint8_t, 32>, CanonicalError> canonical_sha256(
    const nlohmann::ordered_json& value) {
  return digest(value);
}

std::expected<std::string, CanonicalError> canonical_sha256_hex(const nlohmann::json& value) {
  return digest_hex(value);
}
std::expected<std::string, CanonicalError> canonical_sha256_hex(
    const nlohmann::ordered_json& value) {
  return digest_hex(value);
}

}  // namespace vesk_json::canonical
