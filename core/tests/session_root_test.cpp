/*
 * Checks the session-root derivation against a fixed 32-byte answer and shows that exchanging its
 * first two inputs changes the result.
 */
#include "core/session_root.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace session_root_test {

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

TEST(SessionRoot, KnownAnswerAndArgumentOrder) {
  auto root = vesk_core::session_root::derive_k_session_root(filled(1), filled(2), filled(3));
  ASSERT_TRUE(root);
  EXPECT_EQ(brelk::codec::hex_encode(root->span()),
            "1fd5e88faf1b360783c4b59a31515ce655b5259cef76788417599dc641ab6343");
  // Both arguments have the same type here, so the compiler would accept a swap.
  EXPECT_FALSE(*vesk_core::session_root::derive_k_session_root(filled(2), filled(1), filled(3)) == *root);
}

}  // namespace session_root_test
