// Parser for Cedar policy text: a tokenizer and a recursive-descent parser
// whose depth is bounded (kMaxParseNesting, kMaxExprHeight), so hostile text
// gives a parse error instead of exhausting the stack.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cedar/ast.hpp"

namespace vesk_cedar {

struct ParseError {
  std::string message;
};

// Parses a whole policy text. Policies get the ids "policy0", "policy1", ...
// in text order; annotations never change them.
std::expected<PolicySet, ParseError> parse_policy_set(std::string_view text);

// Decodes a Cedar string literal's content (the text between the quotes).
// With `pattern`, only the escape "\*" is a literal star; a "*" written bare
// or by any other escape ("\u{2a}", "\x2a") is a wildcard.
std::expected<std::u32string, ParseError> unescape(std::string_view raw, bool pattern,
                                                   std::vector<PatternElem>* out_pattern);

}  // namespace vesk_cedar
