/*
 * Builds the byte transcript that ties a proof of possession to one request, and signs it.
 * build_pop_transcript_v2 lays out the session, token, audience, method, URL, nonce and hashes in
 * a fixed order; sign_pop_v2 hashes that with SHA-512 and signs the digest. A verifier has to
 * rebuild exactly the same bytes, so order, widths and length prefixes are all part of the format.
 */
#include "core/presentation.hpp"

#include <sodium.h>

#include <algorithm>

#include "common/endian.hpp"
#include "crypto/schnorr_sig.hpp"

namespace vesk_core::presentation {
namespace {

using error::PresentationError;
// The largest length a u16 prefix can hold.
constexpr std::size_t kMaxField = 65535;

template <typename Range>
void append(std::vector<std::uint8_t>& out, const Range& r) {
  out.insert(out.end(), std::begin(r), std::end(r));
}

// The cast would cut off a longer size, so callers must check against kMaxField first. "GET"
// becomes 00 03 47 45 54.
void append_with_u16_length(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  append(out, brelk::endian::be_bytes(static_cast<std::uint16_t>(field.size())));
  append(out, field);
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PresentationError> build_pop_transcript_v2(
    std::uint64_t session_id, std::span<const std::uint8_t> jti, std::span<const std::uint8_t, 32> aud_hash,
    std::string_view method, std::string_view canonical_url, std::span<const std::uint8_t, 16> request_nonce,
    std::span<const std::uint8_t, 32> body_hash, std::span<const std::uint8_t, 32> tool_args_hash) {
  // A longer field would wrap its u16 length and let two requests share a
  // transcript.
  if (jti.size() > kMaxField) return std::unexpected(PresentationError::JtiTooLong);
  if (method.size() > kMaxField) return std::unexpected(PresentationError::MethodTooLong);
  if (canonical_url.size() > kMaxField) return std::unexpected(PresentationError::UrlTooLong);

  std::vector<std::uint8_t> out;
  // After the context come 127 fixed bytes: the zero, 8 for the session id, three 2-byte lengths,
  // the 16-byte nonce and three 32-byte hashes. The 150 is only a capacity, so a longer context
  // costs at most a reallocation.
  out.reserve(150 + jti.size() + method.size() + canonical_url.size());
  append(out, bytes(vesk_crypto::schnorr_sig::kPopTranscriptContext));
  out.push_back(0x00);
  append(out, brelk::endian::be_bytes(session_id));
  append_with_u16_length(out, jti);
  append(out, aud_hash);
  append_with_u16_length(out, bytes(method));
  append_with_u16_length(out, bytes(canonical_url));
  // These need no length prefix, since the span types fix their sizes.
  append(out, request_nonce);
  append(out, body_hash);
  append(out, tool_args_hash);
  return out;
}

std::expected<std::array<std::uint8_t, 64>, PresentationError> sign_pop_v2(
    const qk_crypto_signcrypt::scalar::Scalar& signing_scalar, std::uint64_t session_id,
    std::span<const std::uint8_t> jti, std::span<const std::uint8_t, 32> aud_hash, std::string_view method,
    std::string_view canonical_url, std::span<const std::uint8_t, 16> request_nonce,
    std::span<const std::uint8_t, 32> body_hash, std::span<const std::uint8_t, 32> tool_args_hash,
    qk_crypto_signcrypt::random::RandomSource& rng) {
  auto transcript = build_pop_transcript_v2(session_id, jti, aud_hash, method, canonical_url, request_nonce,
                                            body_hash, tool_args_hash);
  if (!transcript) return std::unexpected(transcript.error());
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512(digest.data(), transcript->data(), transcript->size());
  // The context enters twice, once inside the hashed transcript and once as the signer's own
  // argument.
  auto sig = vesk_crypto::schnorr_sig::schnorr_sign(signing_scalar, digest,
                                                    vesk_crypto::schnorr_sig::kPopTranscriptContext, rng);
  return sig.to_bytes();
}

}  // namespace vesk_core::presentation
