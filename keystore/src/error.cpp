/*
 * Turns a key store error into one line of text and builds Io errors from operating system error
 * codes.
 */
#include "keystore/error.hpp"

#include "common/os_error.hpp"

namespace vesk_keystore {

// Kinds with a fixed text ignore detail; the others append it, so KeyNotFound with detail "a1"
// reads "key not found: a1".
std::string KeyStoreError::message() const {
  switch (kind) {
    case Kind::NotFound: return "key not found";
    case Kind::PurposeMismatch: return "stored key purpose mismatch";
    case Kind::Storage: return "storage error: " + detail;
    case Kind::KeyNotFound: return "key not found: " + detail;
    case Kind::KeyAlreadyExists: return "key already exists: " + detail;
    case Kind::InvalidScalar: return "invalid scalar encoding";
    case Kind::WrapFailed: return "wrapping failed";
    case Kind::UnwrapFailed: return "unwrap failed (wrong UAK or corrupted file)";
    case Kind::Io: return "io: " + detail;
    case Kind::InvalidFormat: return "invalid file format";
    case Kind::UakLoadFailed: return "UAK load failed: " + detail;
    case Kind::UakStoreFailed: return "UAK store failed: " + detail;
    case Kind::Hsm: return "HSM error: " + detail;
    case Kind::InvalidKeyId: return "invalid key ID: " + detail;
  }
  // Reached only when kind holds a value outside the cases above.
  return "key store error";
}

// Detail gets the system's text alone, since message() adds the "io: " prefix.
KeyStoreError KeyStoreError::io(std::error_code ec) { return of(Kind::Io, brelk::os_error_text(ec)); }

KeyStoreError KeyStoreError::io_errno(int err) { return of(Kind::Io, brelk::os_error_text(err)); }

}  // namespace vesk_keystore
