// The one error of both key-store interfaces, and the blob purpose tag.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vesk_keystore {

// One byte kept with a blob and compared byte for byte on load; the store
// does not interpret it. Other values than the named ones are allowed.
enum class KeyPurpose : std::uint8_t {
  SessionContext = 1,
  PolicyMetadata = 5,
  IdentityMetadata = 6,
};

struct KeyStoreError {
  // In tag order.
  enum class Kind : std::uint8_t {
    NotFound,          // an absent blob
    PurposeMismatch,
    Storage,
    KeyNotFound,       // an absent identity key (detail: the id)
    KeyAlreadyExists,  // detail: the id
    InvalidScalar,
    WrapFailed,
    UnwrapFailed,
    Io,                // detail: the system's description
    InvalidFormat,
    UakLoadFailed,
    UakStoreFailed,
    Hsm,
    InvalidKeyId,  // detail: the id
  };

  Kind kind;
  std::string detail;

  // The display text, e.g. "key already exists: agent-1".
  std::string message() const;

  static KeyStoreError of(Kind k, std::string detail = {}) { return KeyStoreError{k, std::move(detail)}; }
  static KeyStoreError io(std::error_code ec);
  static KeyStoreError io_errno(int err);

  friend bool operator==(const KeyStoreError&, const KeyStoreError&) = default;
};

}  // namespace vesk_keystore
