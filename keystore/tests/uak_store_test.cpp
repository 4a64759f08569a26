/*
 * Checks the rules for the UAK kept in a keyring entry: which user names may own one, which stored
 * text loads, and what the file store does when the entry is missing, foreign or raced for. Tests
 * on the KeyringUakTest fixture work on real kernel keyring entries under a random user, and are
 * skipped where the user keyring is not usable. They stage an event by removing or planting the
 * entry, open the store again through with_keyring_entry, and compare public points, entry text
 * and file bytes with what was there before. Key files must therefore be made before the entry is
 * disturbed.
 */
#include "keystore/uak_store.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "keystore/file_store.hpp"
#include "support.hpp"

namespace {

using namespace vesk_keystore;
using namespace vesk_keystore::uak_store;
using vesk_keystore::file_store::WrappedFileKeyStore;
using K = KeyStoreError::Kind;
namespace fs = std::filesystem;

TEST(UakUserRule, PerAgentNamesOnly) {
  const std::string uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  // Length is not part of the rule: the single hex digit "a" passes, as does a UUID in either case
  // or without dashes.
  for (const std::string& ok : {uuid, std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
                                std::string("3f2504e04f8911d39a0c0305e82c3301"), "  " + uuid + " ", std::string("a")})
    EXPECT_TRUE(is_per_agent_user(ok)) << ok;
  // Dashes without a hex digit are not enough, and the last name differs from the good UUID only
  // in its final g.
  for (const char* bad : {"", "   ", "---", "agent_1", "vesk", "3f2504e0-4f89-11d3-9a0c-0305e82c330g"})
    EXPECT_FALSE(is_per_agent_user(bad)) << bad;
  // Surrounding spaces pass the rule but stay part of the keyring user.
  EXPECT_EQ(KeyringUakStore::create("s", " " + uuid).value().user(), " " + uuid);
  // The user here holds a real quote, backslash and newline; the message must show each in its
  // escaped form.
  EXPECT_EQ(KeyringUakStore::create("s", "a\"b\\c\n").error().message(),
            "UAK load failed: refusing non-per-agent keyring user \"a\\\"b\\\\c\\n\": the UAK MUST be per-agent — "
            "pass the agent's auth_uuid (UUID / hex)");
  // A C1 line break (NEL) is escaped too, so the refusal stays one log line.
  EXPECT_EQ(KeyringUakStore::create("s", "agent\xc2\x85x").error().message(),
            "UAK load failed: refusing non-per-agent keyring user \"agent\\u{85}x\": the UAK MUST be per-agent — "
            "pass the agent's auth_uuid (UUID / hex)");
}

TEST(UakValue, StoredValueTable) {
  // 64 proper hex digits, so it gets past the digit and length checks and is refused only as a
  // scalar.
  const std::string ell = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // Byte 0x01 and then 31 zero bytes, 2 + 62 = 64 digits.
  const std::string one = "01" + std::string(62, '0');
  // Whitespace around the digits and upper case are accepted. 62 and 66 digits decode to 31 and 33
  // bytes and fail on length, while 63 digits cannot be paired and fail as hex. Positions count
  // from 0, so the g in "0g" is at 1. The lone byte e9 is reported as the two UTF-8 bytes c3 a9,
  // which keeps the message valid text.
  const struct {
    std::string value;
    const char* error;  // nullptr: loads
  } cases[] = {
      {one, nullptr},
      {"01" + std::string(62, '0') + "\n", nullptr},
      {"  " + one + "\r\n", nullptr},
      {"AB" + std::string(62, '0'), nullptr},
      {std::string(62, '1'), "UAK load failed: UAK secret must be exactly 32 bytes"},
      {std::string(66, '1'), "UAK load failed: UAK secret must be exactly 32 bytes"},
      {std::string(63, '1'), "UAK load failed: hex decode: Odd number of digits"},
      {"0g" + std::string(62, '0'), "UAK load failed: hex decode: Invalid character 'g' at position 1"},
      {"0\xe9" + std::string(62, '0'), "UAK load failed: hex decode: Invalid character '\xc3\xa9' at position 1"},
      {ell, "UAK load failed: invalid scalar"},
      {std::string(64, '0'), "UAK load failed: invalid scalar"},
  };
  for (const auto& c : cases) {
    auto r = parse_uak_value(c.value);
    if (!c.error) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // loaded key.
      EXPECT_TRUE(r.has_value()) << c.value << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.error) << c.value;
    }
  }
}

// GoogleTest builds a new fixture for each test, so no two tests share a keyring user.
class KeyringUakTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!kstest::keyring_usable()) GTEST_SKIP() << "kernel user keyring not usable here";
  }
  // The description must be the one vesk_keyring uses for this service and user, or a planted
  // value would not be found by the store.
  std::string desc() const { return std::string(kstest::kTestService) + ":" + user_.name(); }
  // Plants a value the way an operator would, with keyctl. Changing the
  // entry's permissions takes possession of the user keyring, which the
  // session keyring this test inherited may not give (a login session
  // whose keyring was revoked as it closed): keyctl runs in a session keyring
  // of its own that links it.
  void plant(const std::string& value) {
    (void)vesk_keyring::remove_entry(kstest::kTestService, user_.name());
    // printf '%s' adds no newline, so a trailing one in the entry comes from the value itself. The
    // text passes through two shells: the backslash before $( leaves the search to the inner one,
    // which runs in the new session after the key exists. Values sit inside single quotes within
    // double quotes, so keep quotes, dollar signs, backticks and backslashes out of them.
    const std::string steps = "keyctl link @u @s && printf '%s' '" + value + "' | keyctl padd user '" + desc() +
                              "' @u && keyctl setperm \\$(keyctl search @u user '" + desc() + "') 0x3f0f0000";
    const std::string cmd = "keyctl session - sh -c \"" + steps + "\" >/dev/null";
    // A failed ASSERT in a helper marks the test as failed but returns only from the helper; the
    // calling test goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Each call makes a new object, so what a later call finds has to come from the keyring and not
  // from an earlier holder.
  KeyringUakStore holder() const { return KeyringUakStore::create(std::string(kstest::kTestService), user_.name()).value(); }
  // Its destructor removes the entry, also when an ASSERT ends the test early.
  kstest::KeyringUser user_;
};

TEST_F(KeyringUakTest, CreateOrLoadStoresLowerHexOnceAndReloadsIt) {
  EXPECT_FALSE(holder().has_uak().value());
  auto first = holder().create_or_load();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Two layers: value() unwraps the outcome of the read, and the optional inside it tells whether
  // the entry exists.
  auto raw = vesk_keyring::read_entry(kstest::kTestService, user_.name()).value();
  ASSERT_TRUE(raw.has_value());
  const std::string text(raw->view());
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  auto second = holder().create_or_load();
  ASSERT_TRUE(second.has_value());
  // Equal public points stand for equal secrets, so the second call loaded the stored key instead
  // of making another.
  EXPECT_EQ(second->public_point(), first->public_point());
}

TEST_F(KeyringUakTest, PlantedValuesLoadOrFailAndAreNeverReplaced) {
  const struct {
    std::string value;
    const char* error;
  } cases[] = {
      {"AB" + std::string(62, '0'), nullptr},
      {"ab" + std::string(62, '0') + "\n", nullptr},
      {std::string(62, '1'), "UAK load failed: UAK secret must be exactly 32 bytes"},
      {std::string(66, '1'), "UAK load failed: UAK secret must be exactly 32 bytes"},
      {std::string(63, '1'), "UAK load failed: hex decode: Odd number of digits"},
      {"edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", "UAK load failed: invalid scalar"},
      {std::string(64, '0'), "UAK load failed: invalid scalar"},
  };
  // plant removes the entry of the previous row first, so each row starts from its own value
  // alone.
  for (const auto& c : cases) {
    plant(c.value);
    auto r = holder().create_or_load();
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.value << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.error) << c.value;
      // The malformed value stays as it is.
      auto raw = vesk_keyring::read_entry(kstest::kTestService, user_.name()).value();
      // Compared with the raw text, so even a rewrite to a tidier form would show.
      EXPECT_EQ(raw->view(), c.value);
    }
  }
}

// The name must be checked before the store creates its directory; otherwise a refused agent would
// leave an empty one behind.
TEST_F(KeyringUakTest, NonPerAgentUserIsRefusedBeforeAnyDirectoryExists) {
  kstest::TempDir tmp;
  auto r = WrappedFileKeyStore::with_keyring_entry(tmp.path() / "never", std::string(kstest::kTestService), "agent_1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "UAK load failed: refusing non-per-agent keyring user \"agent_1\": the UAK MUST be per-agent — pass the "
            "agent's auth_uuid (UUID / hex)");
  EXPECT_FALSE(fs::exists(tmp.path() / "never"));
}

TEST_F(KeyringUakTest, LostEntryWithKeyFilesIsRefusedAndTouchesNothing) {
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  {
    // The inner scope destroys this store before the entry is removed, so the openings below have
    // only the disk and the keyring to go by.
    auto store = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name()).value();
    ASSERT_TRUE(kstest::run(store->generate_ik("a1")).has_value());
    ASSERT_TRUE(kstest::run(store->generate_ik("a2")).has_value());
  }
  std::ifstream in(dir / "a1.vsik", std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  // What a reboot does to the kernel keyring.
  ASSERT_TRUE(vesk_keyring::remove_entry(kstest::kTestService, user_.name()).has_value());

  // Had the first refusal left a new UAK in the keyring, the second pass would find an entry and
  // give a different error.
  for (int i = 0; i < 2; ++i) {  // the refusal repeats
    auto r = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name());
    ASSERT_FALSE(r.has_value());
    // The count of 2 is a1.vsik and a2.vsik.
    EXPECT_EQ(r.error().message(),
              "UAK load failed: keyring entry " + std::string(kstest::kTestService) + "/" + user_.name() +
                  " holds no UAK, but " + dir.string() +
                  " holds 2 key file(s) wrapped under an earlier one (kernel keyrings do not survive a reboot); "
                  "refusing to create a new UAK that would orphan them — restore the entry's value, or move the key "
                  "files aside and enroll the agent again");
  }
  EXPECT_FALSE(vesk_keyring::read_entry(kstest::kTestService, user_.name()).value().has_value());
  std::ifstream again(dir / "a1.vsik", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);

  // Files that are not key files do not block a fresh UAK.
  const fs::path other = tmp.path() / "other";
  // A directory with the key file extension: the name alone does not make it count as a key file.
  fs::create_directories(other / "sub.vsik");
  { std::ofstream(other / "notes.txt") << "x"; }
  EXPECT_TRUE(WrappedFileKeyStore::with_keyring_entry(other, std::string(kstest::kTestService), user_.name()));
}

// An agent registered anew at every start: the unreadable files go aside,
// unread and unchanged, and the store starts afresh under a new UAK.
TEST_F(KeyringUakTest, LostEntryWithKeyFilesSetAsideWhenAskedAndNothingDeleted) {
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  {
    auto store = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name()).value();
    ASSERT_TRUE(kstest::run(store->generate_ik("a1")).has_value());
    // A record is written beside the key file because both kinds must move together.
    ASSERT_TRUE(store->write_record("a1", vesk_keystore::KeyPurpose::SessionContext,
                                    std::vector<std::uint8_t>{1, 2, 3}));
    // Empty on an ordinary opening; it names a directory only when this opening moved files.
    EXPECT_FALSE(store->set_aside_to());
  }
  std::ifstream in(dir / "a1.vsik", std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(vesk_keyring::remove_entry(kstest::kTestService, user_.name()).has_value());

  using Orphans = WrappedFileKeyStore::Orphans;
  // The same state that is refused by default succeeds with SetAside.
  auto store = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name(),
                                                       Orphans::SetAside);
  ASSERT_TRUE(store) << store.error().message();
  const auto aside = (*store)->set_aside_to();
  ASSERT_TRUE(aside);
  // The files stay below the key directory, in a subdirectory that later openings must not take
  // for key files of their own.
  EXPECT_EQ(aside->parent_path(), dir);
  EXPECT_TRUE(aside->filename().string().starts_with("unreadable-")) << *aside;
  std::ifstream moved(*aside / "a1.vsik", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), before);
  EXPECT_TRUE(fs::exists(*aside / "a1.vsrb"));
  EXPECT_FALSE(fs::exists(dir / "a1.vsik"));
  EXPECT_FALSE(fs::exists(dir / "a1.vsrb"));
  // The fresh store is a fresh agent's, and the same id can be made again.
  EXPECT_FALSE(kstest::run((*store)->has_key("a1")).value());
  // Needs the old a1.vsik out of the way, as the id is the same.
  EXPECT_TRUE(kstest::run((*store)->generate_ik("a1")).has_value());

  // Its UAK is kept: the next start reads what this one wrote and moves
  // nothing.
  auto next = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name(),
                                                      Orphans::SetAside);
  ASSERT_TRUE(next);
  // The entry now opens a1.vsik, so even with SetAside nothing is moved.
  EXPECT_FALSE((*next)->set_aside_to());
  EXPECT_TRUE(kstest::run((*next)->has_key("a1")).value());

  // A second loss in the same second gets a directory of its own.
  ASSERT_TRUE(vesk_keyring::remove_entry(kstest::kTestService, user_.name()).has_value());
  auto again = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name(),
                                                       Orphans::SetAside);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->set_aside_to());
  EXPECT_NE(*(*again)->set_aside_to(), *aside);
  // The first set-aside directory is still in its place, while the a1 made after the first loss is
  // in the second one.
  EXPECT_TRUE(fs::exists(*aside / "a1.vsik"));
  EXPECT_TRUE(fs::exists(*(*again)->set_aside_to() / "a1.vsik"));
}

// Whoever ran under this uid before may have left an entry for the agent of
// its own choosing, and would know the key of every file wrapped under it:
// an entry is adopted only when what the store wrapped in its directory
// opens under it. One that wraps nothing there is replaced by a new UAK; one
// that opens none of the files there is refused, or with SetAside the files
// go aside under a new UAK.
TEST_F(KeyringUakTest, AnEntryTheStoreDidNotMakeIsNeverAdopted) {
  using Orphans = WrappedFileKeyStore::Orphans;
  // A well-formed UAK whose public point the test can work out, so adopting it would be noticed.
  const std::string chosen = "ab" + std::string(62, '0');
  const auto chosen_public = parse_uak_value(chosen).value().public_point();
  kstest::TempDir tmp;
  const fs::path dir = tmp.path() / "keys";
  // Gives a missing entry a text of its own, so the comparisons below work in either case.
  const auto entry = [&] {
    auto raw = vesk_keyring::read_entry(kstest::kTestService, user_.name()).value();
    return raw ? std::string(raw->view()) : std::string("(none)");
  };
  // One value parses and one does not, and both are replaced since the directory holds nothing
  // wrapped. This differs from KeyringUakStore on its own, which leaves a malformed value in place
  // and reports an error.
  for (const std::string& planted : {chosen, std::string("not a key")}) {
    SCOPED_TRACE(planted);
    plant(planted);
    auto store = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE((*store)->discarded_entry());
    EXPECT_NE((*store)->uak_public(), chosen_public);
    EXPECT_NE(entry(), planted);
    // Read back from the keyring, which shows that the new UAK was stored there and is not just
    // held by this store.
    EXPECT_EQ(holder().load_uak().value().public_point(), (*store)->uak_public());
  }
  {
    auto store = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name()).value();
    ASSERT_TRUE(kstest::run(store->generate_ik("a1")).has_value());
  }
  // Taken after a1 was wrapped, so this is the UAK its key file belongs to, whatever that opening
  // did with the entry.
  const auto own = holder().load_uak().value().public_point();
  auto again = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE((*again)->discarded_entry()) << "its own entry over its own files is kept";
  EXPECT_EQ((*again)->uak_public(), own);

  std::ifstream in(dir / "a1.vsik", std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  // The value is valid but did not wrap a1.vsik, so the refusal must come from trying the file and
  // not from parsing the entry.
  plant(chosen);
  auto refused = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "UAK load failed: keyring entry " + std::string(kstest::kTestService) + "/" + user_.name() +
                " holds a UAK that opens none of the 1 key file(s) in " + dir.string() +
                ": they were not wrapped under it, and it is not adopted — restore the entry's value, or move the "
                "key files aside and enroll the agent again");
  EXPECT_EQ(entry(), chosen) << "a refusal changes nothing";
  // The refusal left both entry and files alone, so this opening meets the same state and only the
  // mode differs.
  auto aside = WrappedFileKeyStore::with_keyring_entry(dir, std::string(kstest::kTestService), user_.name(),
                                                       Orphans::SetAside);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_TRUE((*aside)->discarded_entry());
  ASSERT_TRUE((*aside)->set_aside_to());
  std::ifstream moved(*(*aside)->set_aside_to() / "a1.vsik", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), before);
  EXPECT_NE((*aside)->uak_public(), chosen_public);
  // Neither the planted key nor the earlier one returns: the store starts under a third.
  EXPECT_NE((*aside)->uak_public(), own);
  EXPECT_NE(entry(), chosen);
}

TEST_F(KeyringUakTest, RacingProcessesEndWithOneUak) {
  constexpr int kProcs = 4;
  // go holds the children back until all are forked; results carries one 32-byte public point from
  // each.
  int go[2], results[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, which skips destructors. A normal return would run
    // KeyringUser's and remove the entry the other processes are racing for.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // Nothing is ever written to go. The read returns 0 once every copy of the write end is
      // closed, the parent's and those the children inherited.
      if (::read(go[0], &c, 1) < 0) ::_exit(3);  // all start together, at the end of the stream
      auto kp = holder().create_or_load();
      // A child that fails still writes 32 bytes, so the parent's count holds and the exit status
      // 1 reports the failure.
      std::array<std::uint8_t, 32> pub{};
      if (kp) pub = kp->public_point().compress();
      // A pipe write this small is atomic, so points from different children cannot mix.
      if (::write(results[1], pub.data(), pub.size()) != static_cast<ssize_t>(pub.size())) ::_exit(4);
      ::_exit(kp ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  ::close(results[1]);
  // Reading ends when no process holds the write end of results, so the parent has to close its
  // own copy first or it would wait forever.
  std::vector<std::array<std::uint8_t, 32>> seen;
  std::array<std::uint8_t, 32> buf{};
  while (::read(results[0], buf.data(), buf.size()) == 32) seen.push_back(buf);
  ::close(results[0]);
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Covers a failed create_or_load (1), a failed read (3) and a short write (4), as well as
    // death by a signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Must be an ASSERT: front() below needs a vector that is not empty.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProcs));
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  // Agreement among the children is not enough; the key they all returned must also be the one
  // left in the entry.
  EXPECT_EQ(holder().load_uak().value().public_point().compress(), seen.front());
}

}  // namespace
