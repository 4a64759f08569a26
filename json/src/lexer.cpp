/*
 * Splits JSON text into tokens one at a time and checks the grammar as it goes, so commas and
 * colons never reach the caller. next chooses its action from state_, which value, open, close and
 * after_value move on, while stack_ remembers for each open container whether it is an object.
 * Strings are decoded to UTF-8 and numbers sorted by range on the way. The first error is stored
 * and handed out again by later calls. Columns come from pos_ and line_start_, so a newline must
 * be passed with advance.
 */
#include "lexer.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/utf8.hpp"

namespace vesk_json {

namespace {

int hex_digit(char c) { return brelk::codec::hex_digit_value(c); }

// The lead byte carries the length and the top bits, each further byte six bits: U+20AC gives E2
// 82 AC. A surrogate would be encoded like any other value, so string_token must pair or refuse it
// first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// at_end must be false, as s_[pos_] is read without a check. A newline belongs to the line it
// ends; the next line starts one past it.
void Lexer::advance() {
  if (s_[pos_] == '\n') {
    ++line_;
    line_start_ = pos_ + 1;
  }
  ++pos_;
}

// Columns count bytes from 1. With line_start_ 0 and pos_ 4, the character ahead is column 5 and
// the last consumed one column 4.
std::uint32_t Lexer::col_here() const { return static_cast<std::uint32_t>(pos_ - line_start_ + 1); }
std::uint32_t Lexer::col_last() const { return static_cast<std::uint32_t>(pos_ - line_start_); }

void Lexer::skip_ws() {
  while (!at_end() && is_ws(cur())) advance();
}

// Fills error_ as well as t, because next repeats error_ from then on. At the end of input the
// column is one past the last character.
void Lexer::error_here(Token& t, std::string_view text) {
  failed_ = true;
  error_ = Token{};
  error_.kind = TokenKind::Error;
  error_.text = std::string(text);
  error_.line = line_;
  error_.first_column = error_.last_column = col_here();
  t = error_;
}

// For errors noticed only once the character is consumed. t is copied again because error_here
// gave it the column ahead.
void Lexer::error_last(Token& t, std::string_view text) {
  error_here(t, text);
  error_.first_column = error_.last_column = col_last();
  t = error_;
}

// Must run once the token's last character is consumed, since col_last describes that moment. No
// token spans lines, as strings refuse raw control characters, so line_ is also where it began.
void Lexer::finish(Token& t, TokenKind kind, std::uint32_t first_col) {
  t.kind = kind;
  t.line = line_;
  t.first_column = first_col;
  t.last_column = col_last();
}

// Only the number field that fits the kind is set for a number; u, i and f may otherwise hold
// values of an earlier token, so check kind before reading them.
void Lexer::next(Token& t) {
  if (failed_) {
    t = error_;
    return;
  }
  t.text.clear();
  skip_ws();
  switch (state_) {
    case State::Done:
      if (at_end()) {
        t = Token{};
        t.kind = TokenKind::End;
        t.line = line_;
        t.first_column = t.last_column = col_last();
      } else {
        error_here(t, "trailing characters");
      }
      return;
    case State::Value:
      return value(t);
    case State::ArrayFirst:
      if (at_end()) return error_here(t, "EOF while parsing a list");
      if (cur() == ']') return close(t, TokenKind::EndArray);
      return value(t);
    case State::ArrayNext:
      if (at_end()) return error_here(t, "EOF while parsing a value");
      if (cur() == ']') return error_here(t, "trailing comma");
      return value(t);
    case State::ObjectFirst:
    case State::ObjectNext:
      if (at_end()) {
        return error_here(t, state_ == State::ObjectFirst ? "EOF while parsing an object"
                                                          : "EOF while parsing a value");
      }
      if (cur() == '}') {
        if (state_ == State::ObjectNext) return error_here(t, "trailing comma");
        return close(t, TokenKind::EndObject);
      }
      if (cur() != '"') return error_here(t, "key must be a string");
      // The colon is consumed together with the key, so an error there replaces the Key token, and
      // the next call starts at the value.
      string_token(t, TokenKind::Key);
      if (failed_) return;
      skip_ws();
      if (at_end()) return error_here(t, "EOF while parsing an object");
      if (cur() != ':') return error_here(t, "expected `:`");
      advance();
      state_ = State::Value;
      return;
    case State::AfterValue: {
      const bool object = stack_.back();
      if (at_end()) return error_here(t, object ? "EOF while parsing an object" : "EOF while parsing a list");
      const char c = cur();
      if (c == ',') {
        advance();
        state_ = object ? State::ObjectNext : State::ArrayNext;
        // Recurses once at most: the state is now ObjectNext or ArrayNext, and neither calls next.
        return next(t);
      }
      if (object && c == '}') return close(t, TokenKind::EndObject);
      if (!object && c == ']') return close(t, TokenKind::EndArray);
      return error_here(t, object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

void Lexer::after_value() { state_ = stack_.empty() ? State::Done : State::AfterValue; }

void Lexer::open(Token& t, TokenKind kind, bool object) {
  // Bounded nesting keeps the reader's recursion bounded, also inside
  // members that are only skipped.
  if (stack_.size() + 1 >= kMaxDepth) return error_here(t, "recursion limit exceeded");
  const auto col = col_here();
  advance();
  stack_.push_back(object);
  state_ = object ? State::ObjectFirst : State::ArrayFirst;
  finish(t, kind, col);
}

void Lexer::close(Token& t, TokenKind kind) {
  const auto col = col_here();
  advance();
  stack_.pop_back();
  after_value();
  finish(t, kind, col);
}

void Lexer::value(Token& t) {
  if (at_end()) return error_here(t, "EOF while parsing a value");
  switch (cur()) {
    case '{':
      return open(t, TokenKind::BeginObject, true);
    case '[':
      return open(t, TokenKind::BeginArray, false);
    case '"':
      string_token(t, TokenKind::String);
      if (!failed_) after_value();
      return;
    case 't':
      return literal(t, "true", TokenKind::True);
    case 'f':
      return literal(t, "false", TokenKind::False);
    case 'n':
      return literal(t, "null", TokenKind::Null);
    default:
      if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return number(t);
      return error_here(t, "expected value");
  }
}

// Compares letter by letter so that the error points at the first wrong one: trux fails at the x.
// What follows the word is left to the next call, which refuses the x of truex.
void Lexer::literal(Token& t, std::string_view word, TokenKind kind) {
  const auto col = col_here();
  for (const char c : word) {
    if (at_end()) return error_here(t, "EOF while parsing a value");
    if (cur() != c) return error_here(t, "expected ident");
    advance();
  }
  after_value();
  finish(t, kind, col);
}

// Plain bytes are only stepped over; flush copies the stretch from run to pos_ when an escape or
// the closing quote comes. The caller sets the next state, since a key and a value go on
// differently.
void Lexer::string_token(Token& t, TokenKind kind) {
  const auto col = col_here();
  advance();  // opening quote
  std::size_t run = pos_;
  // Room for the whole decoded text up front (escapes only shrink it), so no
  // partial copy of a credential is left behind in a freed buffer.
  {
    std::size_t end = pos_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    // The scan takes the character after a backslash along, so an escaped quote does not end it. A
    // backslash as the last byte puts end past the input, hence the min.
    t.text.reserve(std::min(end, s_.size()) - pos_);
  }
  auto flush = [&]() -> bool {
    const std::string_view raw = s_.substr(run, pos_ - run);
    // Checking run by run is enough: quote and backslash are ASCII, so they cannot split a valid
    // multibyte character.
    if (!brelk::is_valid_utf8(raw)) return false;
    t.text.append(raw);
    return true;
  };
  for (;;) {
    if (at_end()) return error_here(t, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(cur());
    if (c == '"') {
      if (!flush()) return error_here(t, "invalid unicode code point");
      advance();
      return finish(t, kind, col);
    }
    if (c < 0x20) return error_here(t, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      ++pos_;  // no newline possible here
      continue;
    }
    if (!flush()) return error_here(t, "invalid unicode code point");
    advance();
    if (at_end()) return error_here(t, "EOF while parsing a string");
    const char e = cur();
    advance();
    switch (e) {
      case '"': t.text.push_back('"'); break;
      case '\\': t.text.push_back('\\'); break;
      case '/': t.text.push_back('/'); break;
      case 'b': t.text.push_back('\b'); break;
      case 'f': t.text.push_back('\f'); break;
      case 'n': t.text.push_back('\n'); break;
      case 'r': t.text.push_back('\r'); break;
      case 't': t.text.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](char32_t& out) -> bool {
          out = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) {
              error_here(t, "EOF while parsing a string");
              return false;
            }
            const int d = hex_digit(cur());
            if (d < 0) {
              error_here(t, "invalid escape");
              return false;
            }
            out = out * 16 + static_cast<char32_t>(d);
            advance();
          }
          return true;
        };
        char32_t cp = 0;
        if (!hex4(cp)) return;
        // A surrogate must come as a lead and trail pair; a lone half has no
        // character and would make invalid UTF-8.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_last(t, "lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return error_here(t, "EOF while parsing a string");
          if (cur() != '\\') return error_here(t, "unexpected end of hex escape");
          advance();
          if (at_end()) return error_here(t, "EOF while parsing a string");
          if (cur() != 'u') return error_here(t, "unexpected end of hex escape");
          advance();
          char32_t lo = 0;
          if (!hex4(lo)) return;
          if (lo < 0xDC00 || lo > 0xDFFF) return error_last(t, "lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(t.text, cp);
        break;
      }
      default:
        return error_last(t, "invalid escape");
    }
    run = pos_;
  }
}

// Checks the grammar by hand and adds up the integer on the way; from_chars gets the whole text
// only when no integer kind fits. 7 becomes Unsigned, -7 Negative, 7.0 and 7e0 Float.
void Lexer::number(Token& t) {
  const auto col = col_here();
  const std::size_t start = pos_;
  const bool negative = cur() == '-';
  if (negative) advance();
  auto digit = [&]() { return !at_end() && cur() >= '0' && cur() <= '9'; };
  if (!digit()) return at_end() ? error_here(t, "EOF while parsing a value") : error_here(t, "invalid number");
  bool overflow = false;
  std::uint64_t mag = 0;
  std::size_t int_digits = 0;
  if (cur() == '0') {
    advance();
    if (digit()) return error_here(t, "invalid number");
  } else {
    while (digit()) {
      const auto d = static_cast<std::uint64_t>(cur() - '0');
      // Tested before multiplying, as unsigned arithmetic wraps silently. With mag
      // 1844674407370955161 a next digit 5 still fits, 6 does not. mag is useless after that, but
      // overflow stays true and the number becomes floating point.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++int_digits;
      advance();
    }
  }
  bool is_float = overflow;
  if (!at_end() && cur() == '.') {
    is_float = true;
    advance();
    if (!digit()) return at_end() ? error_here(t, "EOF while parsing a value") : error_here(t, "invalid number");
    while (digit()) advance();
  }
  long exp_value = 0;
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    advance();
    bool exp_neg = false;
    if (!at_end() && (cur() == '+' || cur() == '-')) {
      exp_neg = cur() == '-';
      advance();
    }
    if (!digit()) return at_end() ? error_here(t, "EOF while parsing a value") : error_here(t, "invalid number");
    while (digit()) {
      // Growth stops at six digits, so a very long exponent cannot overflow exp_value; its
      // remaining digits are still consumed.
      if (exp_value < 100000) exp_value = exp_value * 10 + (cur() - '0');
      advance();
    }
    if (exp_neg) exp_value = -exp_value;
  }
  if (!is_float) {
    if (!negative) {
      t.u = mag;
      after_value();
      return finish(t, TokenKind::Unsigned, col);
    }
    // This is 2^63, the magnitude of the smallest int64_t. It has no positive int64_t, so it
    // cannot be cast and then negated.
    constexpr auto kMinMag = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (mag != 0 && mag <= kMinMag) {
      t.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
      after_value();
      return finish(t, TokenKind::Negative, col);
    }
    // "-0" and negatives below the signed range are floating point.
  }
  const std::string_view text = s_.substr(start, pos_ - start);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no double.
    if (static_cast<long>(int_digits) + exp_value > 0) return error_last(t, "number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(d)) {
    return error_last(t, "number out of range");
  }
  t.f = d;
  after_value();
  finish(t, TokenKind::Float, col);
}

}  // namespace vesk_json
