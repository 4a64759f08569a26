/*
 * Runs the keyring entry functions against the real kernel user keyring and checks both what they
 * return and, through raw keyctl calls, the key behind them. The fixture gives each test a random
 * user name, so entries of separate tests do not meet, and removes that entry afterwards. A read
 * answers in two layers: whether the call worked, then whether an entry was there.
 */
#include "keyring/keyring.hpp"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using namespace vesk_keyring;

constexpr std::string_view kService = "vesk-keyring-test";

std::string random_user() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 1 asks the kernel to create the user keyring if it does not exist yet, so a skip means
    // that it cannot be had.
    if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) < 0)
      GTEST_SKIP() << "kernel user keyring not usable here: " << std::strerror(errno);
    user_ = random_user();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skipped SetUp; user_ is still empty then, and the
    // keyring is left alone.
    if (!user_.empty()) (void)remove_entry(kService, user_);
  }
  std::string user_;
};

TEST_F(KeyringTest, AbsentEntryReadsAsNoneAndRemovesCleanly) {
  auto r = read_entry(kService, user_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(remove_entry(kService, user_).has_value());
}

TEST_F(KeyringTest, WrittenEntryHasTypeDescriptionMaskAndValue) {
  ASSERT_TRUE(write_entry(kService, user_, bytes("first")).has_value());
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", entry_description(kService, user_).c_str(), 0);
  ASSERT_GE(id, 0);
  char* desc = nullptr;
  ASSERT_GE(keyctl_describe_alloc(static_cast<key_serial_t>(id), &desc), 0);
  // type;uid;gid;perm;description
  const std::string d(desc);
  std::free(desc);
  // In the mask 3f0f0000, 3f gives the possessor every right and 0f gives the owning user view,
  // read, write and search; group and others get none.
  EXPECT_EQ(d, "user;" + std::to_string(getuid()) + ";" + std::to_string(getgid()) + ";3f0f0000;" +
                   std::string(kService) + ":" + user_);

  // A second write updates the same key in place.
  ASSERT_TRUE(write_entry(kService, user_, bytes("second value")).has_value());
  // An equal serial number proves the update, since a replacement key would carry a new one.
  EXPECT_EQ(keyctl_search(KEY_SPEC_USER_KEYRING, "user", entry_description(kService, user_).c_str(), 0), id);
  auto r = read_entry(kService, user_);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->view(), "second value");

  ASSERT_TRUE(remove_entry(kService, user_).has_value());
  auto gone = read_entry(kService, user_);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(KeyringTest, ExclusiveCreateKeepsTheFirstValue) {
  auto a = create_entry_exclusive(kService, user_, bytes("winner"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(*a);
  auto b = create_entry_exclusive(kService, user_, bytes("loser"));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // Losing is a successful call that yields false, not an error.
  EXPECT_FALSE(*b);
  auto r = read_entry(kService, user_);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->view(), "winner");
  // The loser's key does not stay behind in this thread's keyring.
  EXPECT_LT(keyctl_search(KEY_SPEC_THREAD_KEYRING, "user", entry_description(kService, user_).c_str(), 0), 0);
}

// Every entry of one service is found, whatever its name, and nothing of
// another service: a service of its own per run, since other tests share
// the user keyring.
TEST_F(KeyringTest, ListingFindsEveryEntryOfTheServiceAndNoOther) {
  const std::string service = "vesk-keyring-list-" + random_user();
  // This name starts with the whole of service, so matching without the colon that ends the
  // service part would list it too.
  const std::string other = service + "-other";
  // The colon also separates service from user, and the semicolon separates keyctl_describe
  // fields, so splitting at the wrong one would damage this name.
  const std::string odd = "id|with;semi:colons";
  ASSERT_TRUE(write_entry(service, user_, bytes("a")).has_value());
  ASSERT_TRUE(write_entry(service, odd, bytes("b")).has_value());
  ASSERT_TRUE(write_entry(other, user_, bytes("c")).has_value());
  auto listed = list_entries(service);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  std::sort(listed->begin(), listed->end());
  std::vector<std::string> want{user_, odd};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listed, want);
  for (const auto& u : *listed) ASSERT_TRUE(remove_entry(service, u).has_value());
  EXPECT_TRUE(list_entries(service)->empty());
  EXPECT_EQ(*list_entries(other), std::vector<std::string>{user_});
  ASSERT_TRUE(remove_entry(other, user_).has_value());
}

}  // namespace
