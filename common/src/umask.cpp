#include "common/umask.hpp"

#include <sys/stat.h>

#include <mutex>

namespace brelk::detail {
namespace {

// Not exported: every umask section goes through UmaskSection.
std::mutex& umask_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

UmaskSection::UmaskSection(std::optional<mode_t> mask) {
  umask_mutex().lock();
  if (mask) old_ = ::umask(*mask);
}

UmaskSection::~UmaskSection() {
  if (old_) ::umask(*old_);
  umask_mutex().unlock();
}

}  // namespace brelk::detail
