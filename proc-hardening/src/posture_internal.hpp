// The posture checks with the effective uid passed in, so that tests can
// exercise the non-root paths without switching the test process's uid,
// and the reader of the shared-infrastructure namespace values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "proc_hardening/error.hpp"

namespace vesk_proc_hardening::detail {

// The namespace inode a VESK_SHARED_INFRA_NS_* value names for namespace
// `ns` ("pid", "mnt", "ipc"): a decimal number with an optional leading
// plus, or the form readlink prints for /proc/<pid>/ns/<ns> ("mnt:[N]"),
// blanks around either trimmed. Nothing for any other text, a link of
// another namespace included, and for a number no namespace has: 0, or
// above 4294967295 (the kernel numbers namespaces in 32 bits, from 1).
std::optional<std::uint64_t> parse_ns_inode(std::string_view ns, std::string_view text);

// The inode of this process's namespace `name`, or the errno of the stat
// that failed.
std::expected<std::uint64_t, int> own_ns_inode(std::string_view name);

std::expected<void, HardenError> enforce_isolation_posture_as(std::string_view role, bool enforced,
                                                              std::uint32_t uid);
std::expected<void, HardenError> verify_standard_posture_as(std::string_view role, bool enforced,
                                                            std::uint32_t uid);
std::expected<void, HardenError> verify_shared_infra_posture_as(std::string_view role,
                                                                bool enforced, std::uint32_t uid);

}  // namespace vesk_proc_hardening::detail
