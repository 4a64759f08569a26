// The file of trust anchors a caller reads from a configured path (a PEM
// bundle of root certificates), checked with read_root_pems.
#pragma once

#include <cstdint>

namespace vesk_http {

// The most of such a file that is read: many times a system's whole root
// store.
inline constexpr std::uint64_t kMaxRootPemFileBytes = 4u << 20;

}  // namespace vesk_http
