// Host names, host patterns and CIDR blocks of a manifest's egress endpoints,
// and the match of a requested host against an endpoint's host. All tests
// work on bytes; nothing is resolved, normalised or case-folded beyond ASCII.
#pragma once

#include <string_view>

namespace vesk_core::class_manifest {

// A DNS name: 1..253 ASCII bytes, dot-separated labels of 1..63 letters,
// digits and inner hyphens, and a last label that is not all digits (so no
// IPv4 literal or numeric name passes). No trailing dot, port or brackets.
bool validate_host(std::string_view host) noexcept;

// A host name, or "*." followed by at least two labels of a host name: the
// wildcard is only ever one whole leading label.
bool validate_host_pattern(std::string_view pattern) noexcept;

// "address/prefix": a dotted-decimal IPv4 address (no leading zeros) or an
// RFC 4291 IPv6 text (no zone, no brackets), then a decimal prefix length
// (one leading "+" and leading zeros allowed) of at most 32 or 128. Bits
// beyond the prefix are not tested.
bool validate_cidr(std::string_view cidr) noexcept;

// Whether `host` is covered by the endpoint `pattern`: both must be valid,
// letter case is ignored, and "*.suffix" covers exactly one label in front of
// the suffix (never the bare suffix, never two labels).
bool host_matches(std::string_view pattern, std::string_view host) noexcept;

}  // namespace vesk_core::class_manifest
