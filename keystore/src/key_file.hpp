// The 194-byte wrapped key file, encoded and decoded without any file I/O.
//
//   0   4  "VSIK"
//   4   1  version (2 written; 1 and 2 read)
//   5  32  the UAK's public point when written (not checked on read)
//  37  32  ephemeral public point E
//  69  16  HKDF salt
//  85  12  AES-GCM nonce
//  97  32  ciphertext of the secret scalar
// 129  16  tag
// 145  32  the identity key's public point
// 177  17  zero
//
// Key = HKDF-SHA256(salt, enc(e·U), "vesk-ks-wrap-v1"). Version 2
// authenticates every byte outside the ciphertext and tag (bytes 0–96 and
// 145–193) as AAD; version 1 has no AAD.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "keystore/error.hpp"

namespace vesk_keystore::key_file {

using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;

inline constexpr std::size_t kFileLen = 194;
using FileBytes = std::array<std::uint8_t, kFileLen>;

// Wraps the identity key under the UAK's public point (WrapFailed on a
// cipher failure). Version 1 is only written by tests of the reader.
std::expected<FileBytes, KeyStoreError> wrap(const Point& uak_public, const Keypair& ik, std::uint8_t version = 2,
                                             qk_crypto_signcrypt::random::RandomSource& rng =
                                                 qk_crypto_signcrypt::random::os_random());

// Unwraps a file's bytes with the UAK: InvalidFormat (length, magic, version,
// E, public key), UnwrapFailed, InvalidScalar.
std::expected<Keypair, KeyStoreError> unwrap(std::span<const std::uint8_t> file, const Keypair& uak);

}  // namespace vesk_keystore::key_file
