/*
 * Raises the soft limit on open descriptors to the hard limit, which needs no privilege, and logs
 * the values that hold afterwards. Failing to read the limit is an error, but failing to raise it
 * is only a warning, and the old values are returned.
 */
#include "common/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "common/log.hpp"
#include "common/os_error.hpp"

namespace brelk {

namespace open_files_detail {
constexpr std::string_view kOpenFilesTarget = "brelk::process";
constexpr std::uint64_t kOpenFilesLowWater = 4096;

// No limit becomes the largest count, so it compares as above the low-water mark.
std::uint64_t rlimit_count(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v); }
}  // namespace open_files_detail
using namespace open_files_detail;

std::expected<OpenFilesLimit, Error> raise_open_files_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return std::unexpected(Error("reading the open-files limit failed: " + os_error_text(errno)));
  if (lim.rlim_cur != lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // Saved first, because the logging calls may change errno.
      const int err = errno;
      log::warn(kOpenFilesTarget, "raising the open-files limit failed",
                {log::field("soft", rlimit_count(lim.rlim_cur)), log::field("hard", rlimit_count(lim.rlim_max)),
                 log::field("error", os_error_text(err))});
    } else {
      lim = raised;
    }
  }
  OpenFilesLimit out{rlimit_count(lim.rlim_cur), rlimit_count(lim.rlim_max)};
  log::info(kOpenFilesTarget, "open-files limit raised", {log::field("soft", out.soft), log::field("hard", out.hard)});
  if (out.soft < kOpenFilesLowWater)
    log::warn(kOpenFilesTarget, "open-files limit is low",
              {log::field("soft", out.soft), log::field("recommended", kOpenFilesLowWater)});
  return out;
}

std::expected<OpenFilesLimit, Error> raise_open_files_limit_once() {
  // Initialised once even when threads race here; a failed outcome is kept and returned to later
  // callers too.
  static const std::expected<OpenFilesLimit, Error> outcome = raise_open_files_limit();
  return outcome;
}

}  // namespace brelk
