// The whole-file reader against real files: the bytes, the limit that lets a
// caller see a file is too long, and the errno of a failed read.
#include "common/file_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, BytesLimitAndErrno) {
  std::string tmpl = std::string(BRELK_BINARY_DIR) + "/file-read-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // Longer than one read, with a NUL and bytes that are not UTF-8.
  std::string bytes(200000, 'x');
  bytes[7] = '\0';
  bytes[70000] = '\xff';
  std::ofstream(dir / "f", std::ios::binary) << bytes;

  EXPECT_EQ(brelk::read_whole_file(dir / "f"), bytes);
  struct Row {
    std::uint64_t limit;
    std::size_t size;
  } rows[] = {{0, 1}, {65535, 65536}, {70000, 70001}, {199999, 200000}, {200000, 200000}, {500000, 200000}};
  for (const auto& r : rows) {
    auto got = brelk::read_whole_file(dir / "f", r.limit);
    ASSERT_TRUE(got) << r.limit;
    EXPECT_EQ(*got, bytes.substr(0, r.size)) << r.limit;
  }
  EXPECT_EQ(brelk::read_whole_file(dir / "none").error(), ENOENT);
  EXPECT_EQ(brelk::read_whole_file(dir).error(), EISDIR);
  fs::remove_all(dir);
}

}  // namespace
