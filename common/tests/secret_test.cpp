/*
 * Exercises the owning byte buffers and the comparison helper through their public calls. Each
 * test fills a buffer with known bytes, moves, resizes, clones or clears it, then looks at both
 * sides of the operation. Storage is read through the raw pointer as well, because the wiping
 * shows only in bytes the size no longer covers. No state is shared between the tests.
 */
#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using brelk::ct_equal;
using brelk::Secret;
using brelk::SecretBytes;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecretBytes, MovedFromHoldsNothing) {
  auto a = SecretBytes::from_string("key material");
  // Taken before the move, since afterwards only the new owner can report this address.
  const auto* storage = a.data();
  SecretBytes b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), storage);  // handed over, not copied
  EXPECT_EQ(b.view(), "key material");

  SecretBytes c = SecretBytes::from_string("old");
  c = std::move(b);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(c.view(), "key material");
}

TEST(SecretBytes, ResizeKeepsContentZeroesNewBytesAndWipesCutOnes) {
  SecretBytes s{1, 2, 3};
  s.resize(1000);  // reallocates
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[2], 3);
  EXPECT_TRUE(all_zero(s.data() + 3, 997));

  s.resize(2);
  EXPECT_EQ(s[1], 2);
  // Index 2 is now past the size, so the byte is read through the raw pointer.
  EXPECT_EQ(s.data()[2], 0);  // the cut byte is wiped in the kept storage
  s.resize(3);
  EXPECT_EQ(s[2], 0);

  for (int i = 0; i < 100; ++i) s.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(s[0], 1);
  // Three bytes were there before the hundred pushes, so the last pushed value, 99, sits at index
  // 102.
  EXPECT_EQ(s[3 + 99], 99);

  auto cap = s.capacity();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), cap);
  // Checks the whole capacity, not the size, which is now zero.
  EXPECT_TRUE(all_zero(s.data(), cap));
}

TEST(SecretBytes, CopiesAreIndependent) {
  static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
  static_assert(!std::is_copy_constructible_v<Secret<32>> && !std::is_copy_assignable_v<Secret<32>>);
  auto a = SecretBytes::from_string("abc");
  SecretBytes b = a.clone();
  b[0] = 'x';
  EXPECT_EQ(a.view(), "abc");
  EXPECT_EQ(b.view(), "xbc");
  a = b.clone();
  EXPECT_TRUE(a == b);
  Secret<4> k(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  Secret<4> twin = k.clone();
  twin[0] = 9;
  EXPECT_EQ(k[0], 1);
  EXPECT_EQ(twin.array(), (std::array<std::uint8_t, 4>{9, 2, 3, 4}));
}

TEST(SecretFixed, MoveWipesTheSource) {
  Secret<4> s(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  Secret<4> t(std::move(s));
  EXPECT_TRUE(all_zero(s.data(), 4));
  EXPECT_EQ(t[3], 4);
  Secret<4> u;
  u = std::move(t);
  EXPECT_TRUE(all_zero(t.data(), 4));
  EXPECT_EQ(u[0], 1);
  // t was wiped by the move, so this compares {1, 2, 3, 4} with four zeros.
  EXPECT_FALSE(u == t);
}

TEST(CtEqual, ComparesContentAndLength) {
  struct Case {
    std::vector<std::uint8_t> a, b;
    bool equal;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{0, 2, 3}, {1, 2, 3}, false},
      {{1, 2}, {1, 2, 3}, false},
      {{}, {}, true},
      {{}, {0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ct_equal(c.a, c.b), c.equal);
    // The swapped call puts the shorter input on the other side, so the length rule is tested both
    // ways.
    EXPECT_EQ(ct_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
