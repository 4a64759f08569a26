// Errors of the request and response envelopes and of the proof-of-possession
// transcript. The numbers are the one-byte codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk_core::error {

enum class RequestError : std::uint8_t {
  KeyDerivation = 0,
  Encryption = 1,
  Decryption = 2,
  InvalidWireFormat = 3,
  CiphertextTooShort = 4,
};

enum class ResponseError : std::uint8_t {
  KeyDerivation = 0,
  Encryption = 1,
  Decryption = 2,
};

enum class PresentationError : std::uint8_t {
  SignatureInvalid = 0,
  MethodTooLong = 1,
  UrlTooLong = 2,
  JtiTooLong = 3,
  HostTooLong = 4,
};

// The display texts ("request key derivation failed", …).
std::string_view message(RequestError error) noexcept;
std::string_view message(ResponseError error) noexcept;

// The diagnostic form, the variant name ("UrlTooLong").
std::string_view name(PresentationError error) noexcept;

}  // namespace vesk_core::error
