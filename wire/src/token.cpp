/*
 * Writes and reads the fixed token layout. Encoding builds the 104-byte prefix through
 * build_token_aad and appends the remaining fields in order, so the prefix used as AAD and the one
 * on the wire come from one routine. Decoding makes its refusals first and then copies fields by
 * offset, relying on the length check at the top. Nothing is kept between calls.
 */
#include "wire/token.hpp"

#include <algorithm>

#include "common/endian.hpp"

namespace vesk_wire::token {
namespace {

using brelk::endian::be_bytes;
using brelk::endian::load_be;
using error::WireError;
using error::WireErrorKind;

template <std::size_t N, typename Out>
Out put(Out out, std::span<const std::uint8_t, N> b) {
  return std::copy(b.begin(), b.end(), out);
}

// The type of v sets the width, so a u64 moves the cursor by 8.
template <typename T, typename Out>
Out put_be(Out out, T v) {
  auto b = be_bytes(v);
  return std::copy(b.begin(), b.end(), out);
}

// Copies N bytes from offset Off with no bounds check of its own; decode_token has already ensured
// 184 bytes, and the furthest use ends at 136 + 16 = 152.
template <std::size_t Off, std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(in.begin() + Off, N, out.begin());
  return out;
}

template <std::size_t Off>
std::uint64_t take_u64(std::span<const std::uint8_t> in) {
  return load_be<std::uint64_t>(in.subspan(Off).first<8>());
}

}  // namespace

std::array<std::uint8_t, kAadLen> build_token_aad(std::uint8_t wire_tag_0, std::uint8_t wire_tag_1,
                                                  std::uint8_t wire_tag_2, std::uint64_t session_id,
                                                  std::span<const std::uint8_t, 12> token_iv, std::uint64_t issued_at,
                                                  std::uint64_t expires_at, std::uint64_t policy_epoch,
                                                  std::span<const std::uint8_t, 32> aud_hash,
                                                  std::span<const std::uint8_t, kJtiTextLen> jti) noexcept {
  // Zero-filled because the writes below stop at 4 + 8 + 12 + 3 * 8 + 32 + 22 = 102, which leaves
  // the reserved pair untouched.
  std::array<std::uint8_t, kAadLen> aad{};
  auto it = aad.begin();
  *it++ = wire_tag_0;
  *it++ = wire_tag_1;
  *it++ = wire_tag_2;
  *it++ = 0;
  it = put_be(it, session_id);
  it = put(it, token_iv);
  it = put_be(it, issued_at);
  it = put_be(it, expires_at);
  it = put_be(it, policy_epoch);
  it = put(it, aud_hash);
  it = put(it, jti);
  // bytes 102..103: reserved, zero
  return aad;
}

std::vector<std::uint8_t> encode_token(const ParsedToken& t) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + t.body.size());
  auto aad = build_token_aad(t.wire_tag_0, t.wire_tag_1, t.wire_tag_2, t.session_id, t.token_iv, t.issued_at,
                             t.expires_at, t.policy_epoch, t.aud_hash, t.jti);
  out.insert(out.end(), aad.begin(), aad.end());
  const auto& r = t.r_tok.compress();
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), t.body_tag.begin(), t.body_tag.end());
  auto s = t.sigma_tok.bytes();
  out.insert(out.end(), s.begin(), s.end());
  // The header is complete here: 104 + 32 + 16 + 32 = 184.
  out.insert(out.end(), t.body.begin(), t.body.end());
  return out;
}

std::expected<ParsedToken, WireError> decode_token(std::span<const std::uint8_t> in) {
  if (in.size() < kHeaderLen) return std::unexpected(WireError{WireErrorKind::TooShort, kHeaderLen, in.size()});
  // Tested before the point and scalar are decoded, so a token with several faults reports this
  // one.
  if (in[102] != 0 || in[103] != 0) return std::unexpected(WireError{WireErrorKind::ReservedNonZero});
  auto r = qk_crypto_signcrypt::ristretto::Point::decode(in.subspan<104, 32>());
  if (!r) return std::unexpected(WireError{WireErrorKind::InvalidRTok});
  auto sigma = qk_crypto_signcrypt::scalar::Scalar::from_canonical_bytes(in.subspan<152, 32>());
  if (!sigma) return std::unexpected(WireError{WireErrorKind::InvalidSigmaTok});

  ParsedToken t;
  // Copied raw, not rebuilt: a non-zero byte 3 survives here, while encode_token would write 0.
  t.aad.assign(in.begin(), in.begin() + kAadLen);
  // Exactly 184 bytes of input gives an empty range.
  t.body.assign(in.begin() + kHeaderLen, in.end());
  t.wire_tag_0 = in[0];
  t.wire_tag_1 = in[1];
  t.wire_tag_2 = in[2];
  t.session_id = take_u64<4>(in);
  t.token_iv = take<12, 12>(in);
  t.issued_at = take_u64<24>(in);
  t.expires_at = take_u64<32>(in);
  t.policy_epoch = take_u64<40>(in);
  t.aud_hash = take<48, 32>(in);
  t.jti = take<80, kJtiTextLen>(in);
  t.r_tok = *r;
  t.body_tag = take<136, 16>(in);
  t.sigma_tok = std::move(*sigma);
  return t;
}

}  // namespace vesk_wire::token
