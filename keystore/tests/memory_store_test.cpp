/*
 * Exercises the in-memory store through its two interfaces, one for identity keys and one for
 * purpose-tagged blobs. Tests drive single operations to completion with run, except the last,
 * which starts several at once on the shared runtime. They pin the error kinds, the order of
 * checks on import, and that the two name spaces do not touch each other.
 */
#include "keystore/memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support.hpp"

namespace {

using namespace vesk_keystore;
using kstest::run;
using K = KeyStoreError::Kind;
using qk_crypto_signcrypt::scalar::Scalar;

// The group order is the smallest value outside the canonical range 0 to ℓ-1, so it catches a
// range check that is off by one. The final 0x10 is the 2^252 term.
brelk::Secret<32> ell_bytes() {
  // ℓ = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const std::array<std::uint8_t, 32> l = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  return brelk::Secret<32>(l);
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<memory::MemoryKeyStore> store_ = memory::MemoryKeyStore::create();
  // Both views reach the same object, but delete_key means something different in each: through
  // ks() it removes an identity key, through ss() a blob.
  KeyStore& ks() { return *store_; }
  SecureKeyStore& ss() { return *store_; }
};

TEST_F(MemoryStoreTest, GeneratedKeyIsStableAndUnique) {
  auto pub = run(ks().generate_ik("agent-1"));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(run(ks().load_ik_public("agent-1")).value(), *pub);
  auto again = run(ks().generate_ik("agent-1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "key already exists: agent-1");
  // The refused second call must not have replaced the first key.
  EXPECT_EQ(run(ks().load_ik_public("agent-1")).value(), *pub);
  // Any string is an id here, the empty one too.
  EXPECT_TRUE(run(ks().generate_ik("")).has_value());
}

TEST_F(MemoryStoreTest, ImportRefusesBadScalarsBeforeTheExistenceCheck) {
  ASSERT_TRUE(run(ks().generate_ik("taken")).has_value());
  // Each bad secret is tried under a free and a taken id. If existence were checked first, "taken"
  // would report KeyAlreadyExists.
  for (const auto& bad : {brelk::Secret<32>(), ell_bytes()}) {
    for (const char* id : {"fresh", "taken"}) {
      // Import takes the secret over and wipes it, so each round gives it a clone.
      auto r = run(ks().import_ik(id, bad.clone()));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "invalid scalar encoding") << id;
    }
  }
  // A refused import leaves no entry behind.
  EXPECT_FALSE(run(ks().has_key("fresh")).value());
}

TEST_F(MemoryStoreTest, ImportedSecretGivesSamePointSignsAndAgreesOnDh) {
  const auto kp = Keypair::generate();
  auto pub = run(ks().import_ik("a", brelk::Secret<32>(kp.secret().bytes())));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, kp.public_point());
  // Importing the very same secret again is still an error, not a silent success.
  auto dup = run(ks().import_ik("a", brelk::Secret<32>(kp.secret().bytes())));
  EXPECT_EQ(dup.error().kind, K::KeyAlreadyExists);

  auto b = run(ks().generate_ik("b"));
  // Each side combines its own secret with the other's public point, and both must arrive at the
  // same bytes.
  auto ab = run(ks().dh_with_ik("a", *b));
  auto ba = run(ks().dh_with_ik("b", *pub));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->array(), ba->array());
  // The identity as peer gives its encoding, not an error.
  EXPECT_EQ(run(ks().dh_with_ik("a", Point::identity())).value().array(), (std::array<std::uint8_t, 32>{}));

  auto sig = run(ks().sign_with_ik("a", kstest::bytes("msg"), kstest::bytes("ctx")));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(vesk_crypto::schnorr_sig::schnorr_verify(*pub, kstest::bytes("msg"), "ctx", *sig));
  // With message and context swapped the signature must not verify, so the two are bound in their
  // own roles and not just as joined bytes.
  EXPECT_FALSE(vesk_crypto::schnorr_sig::schnorr_verify(*pub, kstest::bytes("ctx"), "msg", *sig));
}

// Identity key errors are KeyNotFound and name the id; blob errors are NotFound and carry none.
TEST_F(MemoryStoreTest, AbsentKeysAndBlobsGiveTheirOwnKinds) {
  EXPECT_EQ(run(ks().load_ik_public("x")).error().message(), "key not found: x");
  EXPECT_EQ(run(ks().dh_with_ik("x", Point::base())).error().message(), "key not found: x");
  EXPECT_EQ(run(ks().sign_with_ik("x", {}, {})).error().message(), "key not found: x");
  EXPECT_EQ(run(ks().delete_key("x")).error().message(), "key not found: x");
  EXPECT_EQ(run(ss().load_key("x", KeyPurpose::PolicyMetadata)).error().message(), "key not found");
  EXPECT_EQ(run(ss().delete_key("x")).error().message(), "key not found");
}

TEST_F(MemoryStoreTest, BlobPurposesAndReplacement) {
  ASSERT_TRUE(run(ss().store_key("b", KeyPurpose::PolicyMetadata, brelk::SecretBytes{1, 2, 3})));
  // Asking with the wrong purpose is refused but leaves the blob in place, as the next load shows.
  EXPECT_EQ(run(ss().load_key("b", KeyPurpose::IdentityMetadata)).error().message(), "stored key purpose mismatch");
  EXPECT_EQ(run(ss().load_key("b", KeyPurpose::PolicyMetadata)).value(), (brelk::SecretBytes{1, 2, 3}));
  // A second store replaces blob and purpose.
  ASSERT_TRUE(run(ss().store_key("b", KeyPurpose::IdentityMetadata, brelk::SecretBytes{9})));
  EXPECT_EQ(run(ss().load_key("b", KeyPurpose::PolicyMetadata)).error().kind, K::PurposeMismatch);
  EXPECT_EQ(run(ss().load_key("b", KeyPurpose::IdentityMetadata)).value(), (brelk::SecretBytes{9}));
  // Empty blobs and unnamed purpose values are kept as given.
  ASSERT_TRUE(run(ss().store_key("e", static_cast<KeyPurpose>(200), brelk::SecretBytes{})));
  EXPECT_TRUE(run(ss().load_key("e", static_cast<KeyPurpose>(200))).value().empty());
}

// An empty list is a success, not an error. Identity keys are not listed, so "k" appears under
// neither purpose.
TEST_F(MemoryStoreTest, ListsTheBlobsOfAPurpose) {
  EXPECT_TRUE(run(ss().list_keys(KeyPurpose::SessionContext)).value().empty());
  ASSERT_TRUE(run(ss().store_key("a", KeyPurpose::SessionContext, brelk::SecretBytes{1})));
  ASSERT_TRUE(run(ss().store_key("b", KeyPurpose::PolicyMetadata, brelk::SecretBytes{2})));
  ASSERT_TRUE(run(ks().generate_ik("k")));
  EXPECT_EQ(run(ss().list_keys(KeyPurpose::SessionContext)).value(), std::vector<std::string>{"a"});
  // Replaced under another purpose, it moves to that purpose's list.
  ASSERT_TRUE(run(ss().store_key("a", KeyPurpose::PolicyMetadata, brelk::SecretBytes{3})));
  EXPECT_TRUE(run(ss().list_keys(KeyPurpose::SessionContext)).value().empty());
  // Only the count is compared, so the test does not depend on the order of the list.
  EXPECT_EQ(run(ss().list_keys(KeyPurpose::PolicyMetadata)).value().size(), 2u);
}

// Deletes in both directions: first the blob while the key stays, then the key while a new blob
// stays.
TEST_F(MemoryStoreTest, KeyAndBlobNameSpacesAreSeparate) {
  ASSERT_TRUE(run(ks().generate_ik("same")));
  ASSERT_TRUE(run(ss().store_key("same", KeyPurpose::SessionContext, brelk::SecretBytes{7})));
  ASSERT_TRUE(run(ss().delete_key("same")));
  EXPECT_TRUE(run(ks().has_key("same")).value());
  ASSERT_TRUE(run(ss().store_key("same", KeyPurpose::SessionContext, brelk::SecretBytes{7})));
  ASSERT_TRUE(run(ks().delete_key("same")));
  EXPECT_FALSE(run(ks().has_key("same")).value());
  EXPECT_TRUE(run(ss().load_key("same", KeyPurpose::SessionContext)).has_value());
}

TEST_F(MemoryStoreTest, ConcurrentGenerateOfOneIdHasOneWinner) {
  auto& ctx = kstest::runtime().context();
  // The tasks are all started before the first result is awaited, so the calls can overlap on the
  // runtime.
  std::vector<std::future<Result<Point>>> futures;
  for (int i = 0; i < 8; ++i)
    futures.push_back(boost::asio::co_spawn(ctx, ks().generate_ik("race"), boost::asio::use_future));
  int ok = 0, exists = 0;
  for (auto& f : futures) {
    // Blocks this thread until that call is done. Another kind of error would be counted in
    // neither total, and the sums below would fall short of 8.
    auto r = f.get();
    if (r) ++ok;
    else if (r.error().kind == K::KeyAlreadyExists) ++exists;
  }
  // The existence check and the insertion happen under one write lock, so one call inserts and the
  // other seven find the id taken.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(exists, 7);
}

}  // namespace
