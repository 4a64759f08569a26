/*
 * Validates, shortens, repairs and decodes UTF-8 held in byte strings. One strict scan finds the
 * first bad sequence; the yes/no check and the single-character decoder rest on it, so the three
 * agree on what is valid. The lossy copy walks the bytes by its own rules, because it must also
 * know how many bytes of a bad sequence to replace.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace brelk {

// The offset returned is that of the sequence's first byte, even when a later byte is the bad one,
// so everything before it is valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return i;
    // The last continuation byte sits at i + n and must exist before the loop reads it: E2 82 at
    // the end of the text has n = 2 and is refused as cut short.
    if (i + n >= s.size()) return i;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values written in more bytes than they need: C0 AF folds to 0x2F, which is below
    // 0x80. Surrogates and values past the last code point go the same way.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += n + 1;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept { return !first_invalid_utf8(s).has_value(); }

std::string utf8_cut_to_fit(std::string_view text, std::size_t max_bytes, std::string_view mark) {
  if (text.size() <= max_bytes) return std::string(text);
  // A mark that does not fit is dropped whole, so the result stays within max_bytes and the
  // subtraction below cannot wrap.
  if (mark.size() > max_bytes) mark = {};
  std::size_t keep = max_bytes - mark.size();
  // Back to the start of the sequence the cut would split (continuation
  // bytes are 10xxxxxx; a sequence has at most three), so a valid text
  // stays valid.
  for (int n = 0; n < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++n) --keep;
  std::string out(text.substr(0, keep));
  out += mark;
  return out;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte, which shuts
    // out overlong forms, surrogates and values above U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // j counts the bytes accepted so far, and at least the first is consumed, so the walk always
    // advances. E2 82 41 stops at j = 2: one replacement stands for two bytes, and 41 is then read
    // afresh as a letter.
    std::size_t j = 1;
    while (len != 0 && j < len && i + j < s.size()) {
      const unsigned char d = b[i + j];
      if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) break;
      ++j;
    }
    if (len != 0 && j == len) out.append(s.substr(i, len));
    else out.append(kReplacement);
    i += j;
  }
  return out;
}

// The caller must keep i below s.size(), as the first byte is read unchecked.
std::optional<std::pair<char32_t, std::size_t>> utf8_decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return std::nullopt;
  // The slice is exactly one sequence, so the strict check covers its continuation bytes and
  // range, and the loop below can fold bits without testing.
  if (i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return std::pair<char32_t, std::size_t>{cp, len};
}

}  // namespace brelk
