// The user keyring of one uid, as a principal given that uid would find it.
//
// The kernel keeps a uid's user keyring and user-session keyring for as
// long as the host runs, not for as long as a process runs under the uid:
// what one principal linked there (a wrapping key, an entry planted for the
// next one to adopt), and what it changed of them (a permission mask that
// lets every uid write into or unlink from them by serial, an expiry), is
// still there for whoever is given the uid next; so are keys of the uid it
// linked elsewhere (its persistent keyring, another's keyring), which count
// against the key quota the next principal needs. Whoever hands a uid to a
// new principal empties those keyrings first and gives them back the
// kernel's own permissions; whoever keeps a uid for the keys it holds asks
// whether it holds any. Both need the privilege to change uids (root): a
// short-lived child takes the uid (real, effective and saved) and makes the
// keyring calls as it, holding no descriptor and untraceable by the uid.
// Uid 0 and this process's own uids are refused (the child would reach
// this process's own keyring).
#pragma once

#include <cstdint>
#include <expected>

#include "common/error.hpp"

namespace brelk::process {

// Whether the user keyring of `uid` links anything. The error names the
// uid and why it cannot be told.
std::expected<bool, brelk::Error> uid_keyring_holds(std::uint32_t uid);

// Why a uid's keyrings could not be handed on.
struct UidKeyringRefusal {
  brelk::Error error;  // names the uid, the step and why
  // The uid's own doing: its last principal took away the right to clear
  // its keyrings or to set back what it changed of them, or left keys of
  // the uid elsewhere. Otherwise the means failed, whatever the uid: no
  // child, the uid not taken, the keyring calls refused to this process
  // (ENOSYS, EPERM), a child killed or out of time, /proc/key-users
  // unreadable.
  bool uids_doing = false;
};

// Gives the user keyring and the user-session keyring of `uid` back the
// kernel's permission mask and no expiry, unlinks everything they link
// (the user-session keyring links the user keyring again, as the kernel
// makes it), then looks again, and waits (a little while: the kernel frees
// unlinked keys in the background) until the uid owns no key in its quota
// but those two keyrings.
std::expected<void, UidKeyringRefusal> empty_uid_keyring(std::uint32_t uid);

}  // namespace brelk::process
