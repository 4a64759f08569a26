// Text values held in the calling user's kernel keyring, one entry per
// (service, user). An entry is a "user" key described "service:user", linked
// in the uid's user keyring so that a later start under the same uid finds it
// whatever its session keyring; nothing of it ever touches a file or the
// environment. Permission mask 0x3f0f0000: the possessor may do everything,
// the owning uid may view, read, write and search, nobody else anything.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace vesk_keyring {

inline constexpr std::uint32_t kEntryPermissions = 0x3f0f0000;
inline constexpr std::string_view kKeyType = "user";

// A keyring call that failed for a reason other than "no such entry".
struct KeyringError {
  int code = 0;         // errno
  std::string message;  // its text, brelk::os_error_text
};

// "service:user".
std::string entry_description(std::string_view service, std::string_view user);

// The entry's value, or nothing when no entry exists (ENOKEY). The value is
// read straight into wiping storage.
std::expected<std::optional<brelk::SecretBytes>, KeyringError> read_entry(std::string_view service,
                                                                          std::string_view user);

// Whether the entry exists, by a search alone: nothing is read, written or
// linked (a probe for a usable keyring leaves no trace in it).
std::expected<bool, KeyringError> probe_entry(std::string_view service, std::string_view user);

// Sets the value: an existing entry is updated in place; a new one is born
// with the permission mask (it never exists with the kernel's default mask).
std::expected<void, KeyringError> write_entry(std::string_view service, std::string_view user,
                                              std::span<const std::uint8_t> value);

// Creates the entry only when none exists. The key is made in this thread's
// keyring, given the mask, then moved into the user keyring with
// KEYCTL_MOVE_EXCL, so of two processes racing, exactly one places its value.
// Returns true when ours was placed, false when an entry already existed.
std::expected<bool, KeyringError> create_entry_exclusive(std::string_view service, std::string_view user,
                                                         std::span<const std::uint8_t> value);

// The user names of every entry of `service` linked directly in the user
// keyring, in the keyring's order: a caller that must forget all of a
// service's entries finds those whose names it no longer knows. A key this
// process may not view is not one of its entries and is passed over.
std::expected<std::vector<std::string>, KeyringError> list_entries(std::string_view service);

// Unlinks the entry from the user keyring; a missing entry counts as removed.
std::expected<void, KeyringError> remove_entry(std::string_view service, std::string_view user);

}  // namespace vesk_keyring
