/*
 * Writes a whole buffer to a file descriptor, calling write until no bytes are left or an error
 * code has to be returned.
 */
#include "common/file_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace brelk {

namespace detail {
// While this is null, write_once uses the system's write. It is loaded for each write, so a change
// takes effect even midway through a buffer.
std::atomic<ssize_t (*)(int, const void*, std::size_t)> write_call{nullptr};
}  // namespace detail

namespace {

class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brelk.write"; }
  std::string message(int) const override { return "write zero"; }
};

ssize_t write_once(int fd, const void* data, std::size_t n) {
  const auto call = detail::write_call.load();
  return call != nullptr ? call(fd, data, n) : ::write(fd, data, n);
}

}  // namespace

std::error_code write_zero_error() {
  static const WriteZeroCategory category;
  return {1, category};
}

// An empty buffer succeeds without touching `fd`. After an error, the bytes already written stay
// written, and the caller is not told how many.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write_once(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Counting a write of nothing as progress would repeat it for ever.
    if (n == 0) return std::unexpected(write_zero_error());
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace brelk
