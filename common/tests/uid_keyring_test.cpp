// The user keyring of another uid, through the real kernel keyring and a
// process of that uid (root only: a uid must be taken).
#include "common/uid_keyring.hpp"

#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <sstream>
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
  ASSERT_TRUE(emptied) << emptied.error().error.message();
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
  EXPECT_EQ(refused.error().error.message(),
            "cannot empty the user keyring of uid " + std::to_string(locked) +
                ": its user keyring could not be given back the kernel's permissions, which its last principal "
                "changed: Permission denied (os error 13)");
  EXPECT_TRUE(refused.error().uids_doing) << "what a principal can do to its own uid";
  holds = uid_keyring_holds(locked);
  ASSERT_TRUE(holds) << holds.error().message();
  EXPECT_TRUE(*holds);
}

long keyctl(int op, long a, long b = 0, long c = 0) { return ::syscall(SYS_keyctl, op, a, b, c, 0L); }

// The mask of one of the calling uid's keyrings (its description's fourth
// field), -1 when it cannot be described.
long mask_of(long ring) {
  char text[256] = {};
  if (keyctl(KEYCTL_DESCRIBE, ring, reinterpret_cast<long>(text), sizeof text - 1) < 0) return -1;
  std::string_view d(text);
  for (int i = 0; i < 3; ++i) d.remove_prefix(d.find(';') + 1);
  return std::stol(std::string(d.substr(0, d.find(';'))), nullptr, 16);
}

// The expiry /proc/keys shows for the calling uid's user keyring ("perm":
// none).
std::string user_keyring_expiry(std::uint32_t uid) {
  std::ifstream in("/proc/keys");
  for (std::string line; std::getline(in, line);)
    if (line.find(" _uid." + std::to_string(uid) + ":") != std::string::npos) {
      std::istringstream fields(line);
      std::string serial, flags, usage, expiry;
      fields >> serial >> flags >> usage >> expiry;
      return expiry;
    }
  return "?";
}

// What a principal changed of its keyrings is set back before its uid is
// handed on: a user keyring and a user-session keyring opened to every uid,
// an expiry set on the user keyring, an entry planted in the user-session
// keyring. Afterwards no other uid can write into the user keyring by its
// serial, both have the kernel's own mask, the user keyring no expiry, and
// the user-session keyring links the user keyring alone.
TEST(UidKeyring, WhatAPrincipalChangedOfItsKeyringsIsSetBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reach another uid's keyring";
  const std::uint32_t uid = 3910000000u + static_cast<std::uint32_t>(::getpid()) % 40000000u;
  const std::uint32_t other = uid + 50000000u;
  int serial_pipe[2];
  ASSERT_EQ(::pipe(serial_pipe), 0);
  ASSERT_EQ(test_support::as_uid(uid, [&] {
              const long ring = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1);
              if (ring < 0 || ::write(serial_pipe[1], &ring, sizeof ring) != sizeof ring) return 1;
              if (keyctl(KEYCTL_SETPERM, KEY_SPEC_USER_KEYRING, 0x3f3f3f3f) != 0) return 2;
              if (keyctl(KEYCTL_SETPERM, KEY_SPEC_USER_SESSION_KEYRING, 0x3f3f3f3f) != 0) return 3;
              if (keyctl(KEYCTL_SET_TIMEOUT, KEY_SPEC_USER_KEYRING, 36000) != 0) return 4;
              const char value[] = "planted";
              return ::syscall(SYS_add_key, "user", "brelk-planted", value, sizeof value - 1,
                               KEY_SPEC_USER_SESSION_KEYRING) >= 0
                         ? 0
                         : 5;
            }),
            0);
  long ring = 0;
  ASSERT_EQ(::read(serial_pipe[0], &ring, sizeof ring), static_cast<ssize_t>(sizeof ring));
  ::close(serial_pipe[0]);
  ::close(serial_pipe[1]);
  const auto write_into = [&] {
    const char value[] = "by another uid";
    const long id = ::syscall(SYS_add_key, "user", "brelk-other", value, sizeof value - 1, ring);
    return id >= 0 ? 0 : errno;
  };
  ASSERT_EQ(test_support::as_uid(other, write_into), 0) << "the principal's mask lets any uid write";
  auto emptied = empty_uid_keyring(uid);
  ASSERT_TRUE(emptied) << emptied.error().error.message();
  EXPECT_EQ(test_support::as_uid(other, write_into), EACCES);
  EXPECT_EQ(test_support::as_uid(uid, [] {
              if (mask_of(KEY_SPEC_USER_KEYRING) != 0x1f3f0000) return 1;
              if (mask_of(KEY_SPEC_USER_SESSION_KEYRING) != 0x1f3f0000) return 2;
              std::int32_t links[4] = {};
              const long size = keyctl(KEYCTL_READ, KEY_SPEC_USER_SESSION_KEYRING, reinterpret_cast<long>(links),
                                       sizeof links);
              if (size != sizeof(std::int32_t)) return 3;
              return links[0] == keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) ? 0 : 4;
            }),
            0);
  EXPECT_EQ(test_support::as_uid(uid, [&] { return user_keyring_expiry(uid) == "perm" ? 0 : 1; }), 0);
}

// Keys of the uid that its last principal linked outside the two keyrings
// (here its persistent keyring, which outlives them) count against the quota
// the next principal needs: the uid is not handed on while they remain, and
// that is the uid's own doing. Once they are gone it is.
TEST(UidKeyring, KeysLeftElsewhereKeepTheUidFromANewPrincipal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reach another uid's keyring";
  const std::uint32_t uid = 3960000000u + static_cast<std::uint32_t>(::getpid()) % 40000000u;
  const int stashed = test_support::as_uid(uid, [] {
    const long persistent = keyctl(KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_USER_KEYRING);
    if (persistent < 0) return errno == EOPNOTSUPP || errno == ENOSYS ? 10 : 1;
    const char value[] = "stashed";
    return ::syscall(SYS_add_key, "user", "brelk-stashed", value, sizeof value - 1, persistent) >= 0 ? 0 : 2;
  });
  if (stashed == 10) GTEST_SKIP() << "this kernel has no persistent keyrings";
  ASSERT_EQ(stashed, 0);
  auto refused = empty_uid_keyring(uid);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().uids_doing);
  EXPECT_EQ(refused.error().error.message(),
            "uid " + std::to_string(uid) +
                " still owns 1 key besides its emptied user and user-session keyrings (kept in its persistent "
                "keyring, or linked in a keyring of another): they are its last principal's, and count against the "
                "key quota its next principal needs");
  ASSERT_EQ(test_support::as_uid(uid, [] {
              const long persistent = keyctl(KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_USER_KEYRING);
              return persistent >= 0 && keyctl(KEYCTL_CLEAR, persistent) == 0 ? 0 : 1;
            }),
            0);
  auto emptied = empty_uid_keyring(uid);
  EXPECT_TRUE(emptied) << emptied.error().error.message();
}

// A refusal of the keyring calls to this process (a filter answering EPERM,
// as a container's may) is not the uid's doing, and says which call.
TEST(UidKeyring, KeyringCallsRefusedToThisProcessAreNotTheUidsDoing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reach another uid's keyring";
  const std::uint32_t uid = 3900000000u + static_cast<std::uint32_t>(::getpid());
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(1);
    auto refused = empty_uid_keyring(uid);
    if (refused) ::_exit(2);
    const std::string text = refused.error().error.message() + (refused.error().uids_doing ? "|uid" : "|means");
    ::_exit(::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(answer[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  ASSERT_EQ(test_support::wait_child(pid), 0);
  EXPECT_EQ(said, "cannot empty the user keyring of uid " + std::to_string(uid) +
                      ": its user keyring could not be described: Operation not permitted (os error 1)|means");
}

}  // namespace uid_keyring_test
