// Standard output as the MCP session writes it, when it is a regular file.
#include "std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "common/file_read.hpp"
#include "temp_dir.hpp"
#include "write_seam.hpp"

namespace {

namespace asio = boost::asio;
using vesk_mcp_attach_proxy::std_streams::InheritedFile;

// Writes `text` through a take-over of `fd`; the failure's text, or nothing.
std::string write_through(int fd, std::string text) {
  asio::io_context io;
  auto file = InheritedFile::adopt(io.get_executor(), fd, InheritedFile::Direction::Out);
  if (!file) return file.error().message();
  std::string failure;
  asio::co_spawn(io, (*file)->write_all(text), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      failure = err.code().message();
    }
  });
  io.run();
  return failure;
}

// A file system that accepts no bytes ends the write with its error rather
// than repeat it for ever; otherwise every byte lands.
TEST(StandardOutput, ARegularFileTakesEveryByteOrFailsWithWriteZero) {
  test_support::TempDir tmp("attach-stdout");
  const auto path = tmp.path() / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_through(fd, "{\"jsonrpc\":\"2.0\"}\n"), "");
  {
    const test_support::WritesAcceptNothing nothing;
    EXPECT_EQ(write_through(fd, "more\n"), "write zero");
  }
  ::close(fd);
  EXPECT_EQ(brelk::read_whole_file(path, UINT64_MAX).value_or(""), "{\"jsonrpc\":\"2.0\"}\n");
}

}  // namespace
