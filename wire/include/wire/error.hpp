#pragma once

#include <cstddef>
#include <string>

namespace vesk_wire::error {

enum class WireErrorKind { TooShort, InvalidRTok, InvalidSigmaTok, ReservedNonZero };

// Why a token was refused by the codec.
struct WireError {
  WireErrorKind kind;
  std::size_t need = 0;  // TooShort only
  std::size_t got = 0;   // TooShort only

  std::string message() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

}  // namespace vesk_wire::error
