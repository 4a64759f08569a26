/*
 * Pins the numeric value and the display text of the error kinds with a single table walked in
 * enum order.
 */
#include "keystore/error.hpp"

#include <gtest/gtest.h>

namespace {

using vesk_keystore::KeyStoreError;
using K = KeyStoreError::Kind;

TEST(KeyStoreErrorTest, DisplayTextsInTagOrder) {
  // A row's position is its expected tag: NotFound is 0, the io_errno row is 8 and InvalidKeyId is
  // 13. A kind added in the middle of the enum needs its row at the same place, or every later row
  // fails.
  const std::pair<KeyStoreError, std::string> cases[] = {
      {KeyStoreError::of(K::NotFound), "key not found"},
      {KeyStoreError::of(K::PurposeMismatch), "stored key purpose mismatch"},
      {KeyStoreError::of(K::Storage, "x"), "storage error: x"},
      {KeyStoreError::of(K::KeyNotFound, "a1"), "key not found: a1"},
      {KeyStoreError::of(K::KeyAlreadyExists, "a1"), "key already exists: a1"},
      {KeyStoreError::of(K::InvalidScalar), "invalid scalar encoding"},
      {KeyStoreError::of(K::WrapFailed), "wrapping failed"},
      {KeyStoreError::of(K::UnwrapFailed), "unwrap failed (wrong UAK or corrupted file)"},
      {KeyStoreError::io_errno(ENOENT), "io: No such file or directory (os error 2)"},
      {KeyStoreError::of(K::InvalidFormat), "invalid file format"},
      {KeyStoreError::of(K::UakLoadFailed, "t"), "UAK load failed: t"},
      {KeyStoreError::of(K::UakStoreFailed, "t"), "UAK store failed: t"},
      {KeyStoreError::of(K::Hsm, "t"), "HSM error: t"},
      {KeyStoreError::of(K::InvalidKeyId, "a.b"), "invalid key ID: a.b"},
  };
  int tag = 0;
  for (const auto& [e, text] : cases) {
    // The counter advances even when the check fails, so one wrong row does not shift the ones
    // after it.
    EXPECT_EQ(static_cast<int>(e.kind), tag++);
    EXPECT_EQ(e.message(), text);
  }
}

}  // namespace
