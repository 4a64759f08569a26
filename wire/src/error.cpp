/*
 * Turns a codec refusal into one line of text, giving byte counts only for input that is too
 * short.
 */
#include "wire/error.hpp"

#include <fmt/format.h>

namespace vesk_wire::error {

std::string WireError::message() const {
  switch (kind) {
    case WireErrorKind::TooShort:
      return fmt::format("token too short: need at least {} bytes, got {}", need, got);
    case WireErrorKind::InvalidRTok:
      return "invalid R_tok: not a valid compressed Ristretto255 point";
    case WireErrorKind::InvalidSigmaTok:
      return "invalid sigma_tok: not a canonical scalar";
    case WireErrorKind::ReservedNonZero:
      return "invalid token header: reserved field (bytes 102\u2013103) is non-zero";
  }
  // Reached only if kind holds no listed enumerator; without it control would run off the end.
  return "invalid token";
}

}  // namespace vesk_wire::error
