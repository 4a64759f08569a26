// The user keyring of another uid, through the real kernel keyring and a
// process of that uid (root only: a uid must be taken).
#include "common/uid_keyring.hpp"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "socket_root.hpp"

namespace uid_keyring_test {

using namespace brelk::process;

// A key linked in the calling uid's user keyring, as a principal of that uid
// may leave one: 0, or 1 when it could not be added.
int plant_key() {
  const char value[] = "chosen by the last principal";
  const long id = ::syscall(SYS_add_key, "user", "vesk-keystore:6f9619ff-8b86-d011-b42d-00c04fc964ff", value,
                            sizeof value - 1, KEY_SPEC_USER_KEYRING);
  return id >= 0 ? 0 : 1;
}

TEST(UidKeyring, NeverReachesRootsOrItsOwn) {
  for (const std::uint32_t uid : {0u, ::getuid(), ::geteuid()}) {
    auto holds = uid_keyring_holds(uid);
    ASSERT_FALSE(holds) << uid;
    EXPECT_NE(holds.error().message().find("it is root or this process's own"), std::string::npos);
    EXPECT_FALSE(empty_uid_keyring(uid)) << uid;
  }
}

// What a principal left in its user keyring is found and emptied whatever
// it was; a keyring whose owner took away the right to write it cannot be
// emptied, and says so.
TEST(UidKeyring, WhatAPrincipalLeftIsFoundAndEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reach another uid's keyring";
  // Uids no account or other test has, one per run: a keyring made
  // unwritable stays so while the host runs.
  const std::uint32_t uid = 3900000000u + static_cast<std::uint32_t>(::getpid());
  ASSERT_EQ(test_support::as_uid(uid, [] { return plant_key(); }), 0);
  auto holds = uid_keyring_holds(uid);
  ASSERT_TRUE(holds) << holds.error().message();
  EXPECT_TRUE(*holds);
  auto emptied = empty_uid_keyring(uid);
  ASSERT_TRUE(emptied) << emptied.error().message();
  holds = uid_keyring_holds(uid);
  ASSERT_TRUE(holds) << holds.error().message();
  EXPECT_FALSE(*holds);
  ASSERT_TRUE(empty_uid_keyring(uid)) << "an empty keyring empties again";

  const std::uint32_t locked = uid + 1;
  ASSERT_EQ(test_support::as_uid(locked, [] {
              if (plant_key() != 0) return 1;
              // View, read and search for the possessor and the owner; no
              // write, no change of the permissions ever again.
              return ::syscall(SYS_keyctl, KEYCTL_SETPERM, KEY_SPEC_USER_KEYRING, 0x0b0b0000) == 0 ? 0 : 2;
            }),
            0);
  auto refused = empty_uid_keyring(locked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot empty the user keyring of uid " + std::to_string(locked) +
                ": the keyring could not be cleared (its owner may have taken away the right to write it)");
  holds = uid_keyring_holds(locked);
  ASSERT_TRUE(holds) << holds.error().message();
  EXPECT_TRUE(*holds);
}

}  // namespace uid_keyring_test
