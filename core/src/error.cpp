/*
 * Maps error enumerators to fixed texts: sentences for request and response errors, bare
 * identifiers for presentation errors. The views refer to string literals, so they stay valid for
 * the whole run and need no allocation.
 */
#include "core/error.hpp"

namespace vesk_core::error {

std::string_view message(RequestError error) noexcept {
  switch (error) {
    case RequestError::KeyDerivation: return "request key derivation failed";
    case RequestError::Encryption: return "request encryption failed";
    case RequestError::Decryption: return "request decryption failed";
    case RequestError::InvalidWireFormat: return "invalid request wire format";
    case RequestError::CiphertextTooShort: return "request ciphertext too short";
  }
  // The switch has no default label, which lets the compiler warn when a new enumerator lacks a
  // text. Only a value outside the enumeration gets here.
  return "request error";
}

std::string_view message(ResponseError error) noexcept {
  switch (error) {
    case ResponseError::KeyDerivation: return "response key derivation failed";
    case ResponseError::Encryption: return "response encryption failed";
    case ResponseError::Decryption: return "response decryption failed";
  }
  return "response error";
}

// Returns the enumerator's own spelling, so renaming one means changing its text too.
std::string_view name(PresentationError error) noexcept {
  switch (error) {
    case PresentationError::SignatureInvalid: return "SignatureInvalid";
    case PresentationError::MethodTooLong: return "MethodTooLong";
    case PresentationError::UrlTooLong: return "UrlTooLong";
    case PresentationError::JtiTooLong: return "JtiTooLong";
    case PresentationError::HostTooLong: return "HostTooLong";
  }
  return "PresentationError";
}

}  // namespace vesk_core::error
