#include "supervisor/key_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace key_dir_test {

using namespace vesk_supervisor::graph;

TEST(KeyDir, OwnerAndEntriesOfADirectoryThatHoldsSomething) {
  test_support::TempDir dir("key-dir");
  const auto keys = dir.path() / "keys";
  auto absent = read_key_dir(keys);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  std::filesystem::create_directory(keys);
  EXPECT_FALSE(read_key_dir(keys).value());  // empty: nothing to lose
  EXPECT_TRUE(check_key_dir_owner(keys, ::geteuid() + 1));
  // Directories of files set aside unread tie the directory to no uid; the
  // files in them stay.
  std::filesystem::create_directory(keys / "unreadable-20260101T000000Z");
  std::filesystem::create_directory(keys / "unreadable-20260101T000000Z-2");
  { std::ofstream(keys / "unreadable-20260101T000000Z" / "old.vsik") << "x"; }
  EXPECT_FALSE(read_key_dir(keys).value());
  EXPECT_TRUE(check_key_dir_owner(keys, ::geteuid() + 1));
  EXPECT_TRUE(std::filesystem::exists(keys / "unreadable-20260101T000000Z" / "old.vsik"));
  // A file of that name, or a link to a directory, is not a set-aside one.
  { std::ofstream(keys / "unreadable-file") << "x"; }
  std::filesystem::create_directory_symlink(keys / "unreadable-20260101T000000Z", keys / "unreadable-link");
  EXPECT_EQ(read_key_dir(keys).value().value().entries, 2u);
  std::filesystem::remove(keys / "unreadable-file");
  std::filesystem::remove(keys / "unreadable-link");
  { std::ofstream(keys / "a.vsik") << "x"; }
  { std::ofstream(keys / "b.vsik") << "x"; }
  auto held = read_key_dir(keys);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->owner, ::geteuid());
  EXPECT_EQ((*held)->entries, 2u);
  EXPECT_TRUE(check_key_dir_owner(keys, ::geteuid()));
  auto refused = check_key_dir_owner(keys, ::geteuid() + 1, "(why)");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(" entries in it, but this start would run the agent's credential "
                                           "principal as uid " +
                                           std::to_string(::geteuid() + 1) + " (why), which cannot open them."),
            std::string::npos)
      << refused.error().message();

  // A link or a file in the directory's place is refused, never followed.
  std::filesystem::create_directory_symlink(keys, dir.path() / "link");
  EXPECT_FALSE(read_key_dir(dir.path() / "link"));
  EXPECT_FALSE(read_key_dir(keys / "a.vsik"));
}

}  // namespace key_dir_test
