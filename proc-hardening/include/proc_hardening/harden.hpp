// Start-up hardening of a credential-holding daemon: it makes itself
// non-dumpable and checks that it runs under the principal and in the
// namespaces the supervisor set up for it (its isolation posture).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "proc_hardening/error.hpp"

namespace vesk_proc_hardening {

enum class Posture { Standard, Microvm };

// "standard" or "microvm".
std::string_view posture_name(Posture posture);

// The posture a value of VESK_REQUIRED_ISOLATION_POSTURE selects: absent or
// blank, "standard", "distinct-uid-namespace" -> Standard; "microvm",
// "micro-vm" -> Microvm (trimmed, ASCII case folded). Anything else is
// refused with the folded value as the error's message.
std::expected<Posture, brelk::Error> parse_required_posture(std::optional<std::string_view> value);

// parse_required_posture of VESK_REQUIRED_ISOLATION_POSTURE; a value that
// is not UTF-8 is refused like any unrecognised one.
std::expected<Posture, brelk::Error> required_posture();

// Makes the process non-dumpable (so no same-uid process can ptrace it or
// read its memory) and then runs enforce_isolation_posture. A failure to
// make it non-dumpable is returned whatever `enforced` says.
std::expected<void, HardenError> harden_startup(std::string_view role, bool enforced);

// The posture part of harden_startup: an unrecognised posture is refused in
// both modes; with `enforced` a failed check is returned, otherwise it is
// logged as a warning and the next check runs.
std::expected<void, HardenError> enforce_isolation_posture(std::string_view role, bool enforced);

// The per-agent posture checks (every daemon but "unseal-orch").
std::expected<void, HardenError> verify_standard_posture(std::string_view role, bool enforced);

namespace linux {

// prctl(PR_SET_DUMPABLE, 0) and a read-back of the flag.
std::expected<void, HardenError> set_no_dumpable(std::string_view role);

// The inode number of the namespace /proc/self/ns/<name> refers to ("pid",
// "mnt", "ipc"), or nothing when it cannot be read.
std::optional<std::uint64_t> ns_inode(std::string_view name);

}  // namespace linux

// An owned copy of a 32-byte key in its own heap allocation, wiped when
// dropped.
class ExcludedKey {
 public:
  explicit ExcludedKey(std::span<const std::uint8_t, 32> key)
      : key_(std::make_unique<brelk::Secret<32>>(key)) {}

 private:
  std::unique_ptr<brelk::Secret<32>> key_;
};

}  // namespace vesk_proc_hardening
