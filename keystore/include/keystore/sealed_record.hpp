// A sealed registration record: an opaque secret blob with its purpose
// byte, encrypted to the store's UAK and bound to the id it is stored under,
// encoded and decoded without any file I/O.
//
//   0   4  "VSRB"
//   4   1  version (1)
//   5   1  purpose (the KeyPurpose number)
//   6  32  the UAK's public point when written (not checked on read)
//  38  32  ephemeral public point E
//  70  16  HKDF salt
//  86  12  AES-GCM nonce
//  98   n  ciphertext of the blob
//  98+n 16 tag
//
// Key = HKDF-SHA256(salt, enc(e·UAK), "vesk-ks-record-v1"). The AAD is the
// 98 header bytes followed by the id, so a record copied or renamed to
// another id does not open, nor does one whose purpose byte was changed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "keystore/error.hpp"

namespace vesk_keystore::sealed_record {

inline constexpr std::size_t kHeaderLen = 98;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::uint8_t kVersion = 1;

// The record of `blob` for the id (WrapFailed on a cipher failure).
std::expected<std::vector<std::uint8_t>, KeyStoreError> seal(
    const qk_crypto_signcrypt::ristretto::Point& uak_public, std::string_view key_id, KeyPurpose purpose,
    std::span<const std::uint8_t> blob,
    qk_crypto_signcrypt::random::RandomSource& rng = qk_crypto_signcrypt::random::os_random());

// The blob of a record stored under the id: InvalidFormat (too short, magic,
// version, E), UnwrapFailed (any byte changed, another id or another UAK),
// then PurposeMismatch when it opened but was sealed for another purpose.
std::expected<brelk::SecretBytes, KeyStoreError> open(std::span<const std::uint8_t> record,
                                                      const qk_crypto_signcrypt::ristretto::Keypair& uak,
                                                      std::string_view key_id, KeyPurpose purpose);

}  // namespace vesk_keystore::sealed_record
