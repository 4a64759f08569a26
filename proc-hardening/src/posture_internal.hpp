// The posture checks with the effective uid passed in, so that tests can
// exercise the non-root paths without switching the test process's uid.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "proc_hardening/error.hpp"

namespace vesk_proc_hardening::detail {

std::expected<void, HardenError> enforce_isolation_posture_as(std::string_view role, bool enforced,
                                                              std::uint32_t uid);
std::expected<void, HardenError> verify_standard_posture_as(std::string_view role, bool enforced,
                                                            std::uint32_t uid);
std::expected<void, HardenError> verify_shared_infra_posture_as(std::string_view role,
                                                                bool enforced, std::uint32_t uid);

}  // namespace vesk_proc_hardening::detail
