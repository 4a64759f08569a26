// The user keyring of one uid, as a principal given that uid would find it.
//
// The kernel keeps a uid's user keyring for as long as the host runs, not
// for as long as a process runs under the uid: what one principal linked
// there (a wrapping key, an entry planted for the next one to adopt) is
// still there for whoever is given the uid next. Whoever hands a uid to a
// new principal empties that keyring first; whoever keeps a uid for the
// keys it holds asks whether it holds any. Both need the privilege to
// change uids (root): a short-lived child takes the uid (real, effective
// and saved) and makes the keyring calls as it, holding no descriptor and
// untraceable by the uid. Uid 0 and this process's own uids are refused
// (the child would reach this process's own keyring).
#pragma once

#include <cstdint>
#include <expected>

#include "common/error.hpp"

namespace brelk::process {

// Whether the user keyring of `uid` links anything. The error names the
// uid and why it cannot be told.
std::expected<bool, brelk::Error> uid_keyring_holds(std::uint32_t uid);

// Unlinks everything the user keyring of `uid` links, then looks again: the
// error names the uid and what is left (a keyring its owner made unwritable
// cannot be emptied, and is not handed on).
std::expected<void, brelk::Error> empty_uid_keyring(std::uint32_t uid);

}  // namespace brelk::process
