// The one error of the strict JSON record reader.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_json {

struct ReadError {
  // The refusal without its position, e.g. "missing field `result`".
  std::string text;
  // 1-based position of the fault in the text read; 0 when the record was
  // read from an already parsed value (no text, no position).
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // The text followed by " at line L column C" when there is a position.
  std::string message() const;
};

}  // namespace vesk_json
