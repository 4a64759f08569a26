// The strict JSON tokenizer under the record reader: one value, optional
// whitespace around it, structure checked as it goes, every token with its
// line and columns.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace vesk_json {

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The next token; after an Error token every call returns it again.
  void next(Token& t);

 private:
  enum class State : std::uint8_t {
    Value,        // a value must come (top level, after ':')
    ArrayFirst,   // after '[': a value or ']'
    ArrayNext,    // after ',' in an array: a value
    AfterValue,   // after a complete value: ',' / closer / end of input
    ObjectFirst,  // after '{': a key or '}'
    ObjectNext,   // after ',' in an object: a key
    Done,
  };

  void value(Token& t);
  void string_token(Token& t, TokenKind kind);
  void number(Token& t);
  void literal(Token& t, std::string_view word, TokenKind kind);
  void open(Token& t, TokenKind kind, bool object);
  void close(Token& t, TokenKind kind);
  void after_value();
  void skip_ws();
  bool at_end() const { return pos_ >= s_.size(); }
  char cur() const { return s_[pos_]; }
  void advance();
  // Position of the character at pos_ (peek) and of the last one consumed.
  std::uint32_t col_here() const;
  std::uint32_t col_last() const;
  void error_here(Token& t, std::string_view text);
  void error_last(Token& t, std::string_view text);
  void finish(Token& t, TokenKind kind, std::uint32_t first_col);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  State state_ = State::Value;
  std::vector<bool> stack_;  // true: object
  bool failed_ = false;
  Token error_;
};

}  // namespace vesk_json
