/*
 * Pins the EIB state key derivation to one fixed output and checks that the UUID takes part in it,
 * so a change to the scheme fails here even if it is consistent with itself.
 */
#include "unseal_orch/state_key.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace {

TEST(EibStateKey, KnownAnswerAndUuidSeparation) {
  std::array<std::uint8_t, 32> master;
  for (int i = 0; i < 32; ++i) master[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> uuid;
  ASSERT_TRUE(brelk::codec::hex_decode_into("00112233445566778899aabbccddeeff", uuid));
  auto key = vesk_unseal_orch::state::derive_eib_state_key(master, uuid);
  ASSERT_TRUE(key);
  EXPECT_EQ(brelk::codec::hex_encode(key->span()),
            "4a9d4ca61fa2da1a6e828aa1f3c396432f47a323983f1d5afbe8226c640b6e1c");

  auto other_uuid = uuid;
  // Flips one bit, turning the last byte 0xff into 0xfe, which must already give a different key.
  other_uuid[15] ^= 1;
  EXPECT_FALSE(*vesk_unseal_orch::state::derive_eib_state_key(master, other_uuid) == *key);
  EXPECT_TRUE(*vesk_unseal_orch::state::derive_eib_state_key(master, uuid) == *key);
}

}  // namespace
