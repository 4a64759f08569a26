// Running a piece of code under a chosen umask. The umask belongs to the
// whole process, so every section that changes it, or that creates a file
// relying on the process's own umask, runs through here: the sections are
// serialised, and one never sees another's temporary mask.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <utility>

namespace brelk {

namespace detail {

// Holds the process-wide umask section for its lifetime; sets `mask` when
// given and restores the previous umask on every path out.
class UmaskSection {
 public:
  explicit UmaskSection(std::optional<mode_t> mask);
  ~UmaskSection();
  UmaskSection(const UmaskSection&) = delete;
  UmaskSection& operator=(const UmaskSection&) = delete;

 private:
  std::optional<mode_t> old_;
};

}  // namespace detail

// Runs `fn` with the umask set to `mask`, then restores the previous one;
// returns what `fn` returns.
template <class F>
decltype(auto) with_umask(mode_t mask, F&& fn) {
  detail::UmaskSection section(mask);
  return std::invoke(std::forward<F>(fn));
}

// Runs `fn` under the process's own umask, never under the temporary mask
// of a concurrent with_umask section (for creating a file that must get the
// process's default mode).
struct ProcessUmask {};
inline constexpr ProcessUmask process_umask{};

template <class F>
decltype(auto) with_umask(ProcessUmask, F&& fn) {
  detail::UmaskSection section(std::nullopt);
  return std::invoke(std::forward<F>(fn));
}

}  // namespace brelk
