/*
 * Builds the start-up refusals and turns them into text. Each factory fixes a kind and moves its
 * arguments into a few general slots: role_, text_, a_ and, for some kinds, b_, var_ and ns_. What
 * a slot means depends on the kind, so message(), the sentence for an operator, and debug(), the
 * field-by-field form, both switch on kind_ before reading them. Whoever changes where a factory
 * stores a value must change both switches to match, since the slot types alone do not reveal a
 * mix-up.
 */
#include "proc_hardening/error.hpp"

#include <fmt/format.h>

#include "common/env.hpp"

namespace vesk_proc_hardening {

using K = HardenError::Kind;

HardenError HardenError::dumpable_failed(std::string role, std::string detail) {
  HardenError e(K::DumpableFailed, std::move(role));
  e.text_ = std::move(detail);
  return e;
}
// `value` arrives trimmed and lower-cased from parse_required_posture: " MicroVMs " is reported as
// microvms. A value that is not UTF-8 is lower-cased but not trimmed.
HardenError HardenError::unknown_posture(std::string role, std::string value) {
  HardenError e(K::UnknownPosture, std::move(role));
  e.text_ = std::move(value);
  return e;
}
// Raised for a recognised posture that has no verifier, and only with enforcement on; dev mode
// checks the standard baseline instead.
HardenError HardenError::posture_verification_unavailable(std::string role, std::string posture) {
  HardenError e(K::PostureVerificationUnavailable, std::move(role));
  e.text_ = std::move(posture);
  return e;
}
// Covers a value that does not parse as a uid as well as an absent one: verify_standard_posture_as
// ends up with no expected uid in both cases.
HardenError HardenError::expected_uid_unset(std::string role) {
  return HardenError(K::ExpectedUidUnset, std::move(role));
}
// Both uids have the same type, so swapped arguments still compile. uid_mismatch(role, 1001, 1002)
// must read as running as 1001 where 1002 was expected.
HardenError HardenError::uid_mismatch(std::string role, std::uint32_t actual, std::uint32_t expected) {
  HardenError e(K::UidMismatch, std::move(role));
  e.a_ = actual;
  e.b_ = expected;
  return e;
}
HardenError HardenError::running_as_root(std::string role) {
  return HardenError(K::RunningAsRoot, std::move(role));
}
HardenError HardenError::shared_infra_uid(std::string role, std::uint32_t uid) {
  HardenError e(K::SharedInfraUid, std::move(role));
  e.a_ = uid;
  return e;
}
HardenError HardenError::shared_infra_uids_unset(std::string role) {
  return HardenError(K::SharedInfraUidsUnset, std::move(role));
}
// `pieces` is a finished list: malformed_infra_uids has already quoted each piece and joined them
// with ", ".
HardenError HardenError::shared_infra_uids_malformed(std::string role, std::string pieces) {
  HardenError e(K::SharedInfraUidsMalformed, std::move(role));
  e.text_ = std::move(pieces);
  return e;
}
// `declared` is the parsed set joined with commas, such as 1000,1001, or the words "none
// parseable" when that set is empty.
HardenError HardenError::not_declared_shared_infra_uid(std::string role, std::uint32_t uid,
                                                       std::string declared) {
  HardenError e(K::NotDeclaredSharedInfraUid, std::move(role));
  e.a_ = uid;
  e.text_ = std::move(declared);
  return e;
}
// The variable's name takes the role_ slot here, so the message opens with the variable to set and
// names no daemon.
HardenError HardenError::peer_uid_unset(std::string env_var) {
  return HardenError(K::PeerUidUnset, std::move(env_var));
}
HardenError HardenError::peer_uid_malformed(std::string env_var, std::string value) {
  HardenError e(K::PeerUidMalformed, std::move(env_var));
  e.text_ = std::move(value);
  return e;
}
// `missing` is a comma-joined list such as mnt,ipc, which the message puts between square
// brackets.
HardenError HardenError::namespace_not_isolated(std::string role, std::string missing) {
  HardenError e(K::NamespaceNotIsolated, std::move(role));
  e.text_ = std::move(missing);
  return e;
}
// The namespace name goes into text_, not ns_, and a_ holds an inode where other kinds keep a uid
// there.
HardenError HardenError::namespace_leak(std::string role, std::string ns, std::uint64_t inode) {
  HardenError e(K::NamespaceLeak, std::move(role));
  e.text_ = std::move(ns);
  e.a_ = inode;
  return e;
}
// Here text_ is taken by the rejected value, so the namespace name needs ns_ and the variable
// var_.
HardenError HardenError::shared_infra_ns_malformed(std::string role, std::string var, std::string ns,
                                                   std::string value) {
  HardenError e(K::SharedInfraNsMalformed, std::move(role));
  e.var_ = std::move(var);
  e.ns_ = std::move(ns);
  e.text_ = std::move(value);
  return e;
}

// Same slots as shared_infra_ns_malformed, but text_ holds the system's error text instead of the
// variable's value.
HardenError HardenError::shared_infra_ns_unreadable(std::string role, std::string var, std::string ns,
                                                    std::string error) {
  HardenError e(K::SharedInfraNsUnreadable, std::move(role));
  e.var_ = std::move(var);
  e.ns_ = std::move(ns);
  e.text_ = std::move(error);
  return e;
}

// Values taken directly from the environment go through quote_escaped; roles, system error texts
// and lists built by the callers are inserted as they are.
std::string HardenError::message() const {
  switch (kind_) {
    case K::DumpableFailed:
      return fmt::format("anti-dump hardening failed for {}: {}", role_, text_);
    case K::UnknownPosture:
      return fmt::format(
          "{}: VESK_REQUIRED_ISOLATION_POSTURE={} is not recognized (accepted: standard | microvm) "
          "— refusing to guess",
          role_, brelk::env::quote_escaped(text_));
    case K::PostureVerificationUnavailable:
      return fmt::format(
          "{}: required isolation posture {} verification is not implemented (microVM attestation "
          "is a deferred tier) — refusing to start",
          role_, brelk::env::quote_escaped(text_));
    case K::ExpectedUidUnset:
      return fmt::format(
          "{}: VESK_AGENT_EXPECTED_UID is unset/invalid and VESK_PRODUCTION_MODE is set — refusing "
          "to start (the per-agent principal UID is unverifiable)",
          role_);
    case K::UidMismatch:
      return fmt::format(
          "{}: running as UID {} but VESK_AGENT_EXPECTED_UID={} — refusing to start (process is "
          "not its assigned per-agent principal)",
          role_, a_, b_);
    case K::RunningAsRoot:
      return fmt::format(
          "{}: running as root (UID 0) — refusing to start (root is not a per-agent principal)",
          role_);
    case K::SharedInfraUid:
      return fmt::format(
          "{}: per-agent principal UID {} is a shared-infra UID — refusing to start (the agent "
          "principal must be distinct from supervisor/orchestrator/infra)",
          role_, a_);
    case K::SharedInfraUidsUnset:
      return fmt::format(
          "{}: VESK_SHARED_INFRA_UIDS is unset while hardening is enforced — refusing to start "
          "(infra-distinctness of the per-agent principal cannot be verified; set it to the "
          "supervisor/orchestrator/infra UIDs, or set VESK_ALLOW_UNHARDENED_DEV=1 for dev)",
          role_);
    case K::SharedInfraUidsMalformed:
      // text_ is not quoted here because its pieces already are; quoting it again would escape
      // their quotes.
      return fmt::format(
          "{}: VESK_SHARED_INFRA_UIDS holds {}, which is not a decimal UID — refusing to start "
          "(an unreadable piece would silently drop out of the infra-distinctness check; list the "
          "UIDs as decimal numbers separated by commas, e.g. VESK_SHARED_INFRA_UIDS=1000,1001)",
          role_, text_);
    case K::NotDeclaredSharedInfraUid:
      return fmt::format(
          "{}: this is a shared-infra role running as UID {}, which is NOT in          "
          "VESK_SHARED_INFRA_UIDS ({}) — refusing to start (a shared-infra process must          "
          "run as a DECLARED infra UID, so that every per-agent principal's infra-distinctness   "
          "       check is checking against something real)",
          role_, a_, text_);
    case K::PeerUidUnset:
      return fmt::format(
          "{} is unset while hardening is enforced — refusing to start (the SO_PEERCRED gate "
          "would silently fall back to own euid; set the real per-role UID, or set "
          "VESK_ALLOW_UNHARDENED_DEV=1 for dev)",
          role_);
    case K::PeerUidMalformed:
      // role_ is the variable's name for this kind, so the text begins in the NAME=value form an
      // operator would look for.
      return fmt::format("{}={} is not a valid UID — refusing to guess the SO_PEERCRED peer",
                         role_, brelk::env::quote_escaped(text_));
    case K::NamespaceNotIsolated:
      return fmt::format(
          "{}: VESK_AGENT_NS_ISOLATION is missing required namespace(s) [{}] while hardening is "
          "enforced — refusing to start (PID/mount/IPC must be isolated)",
          role_, text_);
    case K::NamespaceLeak:
      return fmt::format(
          "{}: {} namespace inode {} equals the shared-infra namespace — refusing to start "
          "(namespace is not actually isolated)",
          role_, text_, a_);
    case K::SharedInfraNsMalformed:
      // The arguments are numbered because {1} and {3} recur, and fmt does not allow numbered and
      // automatic fields in one string. The hints must stay forms that parse_ns_inode accepts: for
      // ns "mnt" the second reads mnt:[4026531840], whose digits are cut out and fit the 32-bit
      // limit.
      return fmt::format(
          "{0}: {1}={2} is not a namespace inode — refusing to start (a value that cannot be read "
          "would silently skip the check that this daemon's {3} namespace is not the shared "
          "infrastructure's; give the inode as a decimal number, e.g. {1}=4026531840, or as "
          "`readlink /proc/<pid>/ns/{3}` prints it, e.g. {1}={3}:[4026531840], or unset it)",
          role_, var_, brelk::env::quote_escaped(text_), ns_);
    case K::SharedInfraNsUnreadable:
      return fmt::format(
          "{0}: {1} is set, but this daemon's own {2} namespace (/proc/self/ns/{2}) cannot be read: "
          "{3} — refusing to start (without it the check that this daemon's {2} namespace is not the "
          "shared infrastructure's would be skipped; start the daemon where its /proc shows its own "
          "namespaces, or unset {1})",
          role_, var_, ns_, text_);
  }
  // Reached only if kind_ holds a value without a case. Leaving out a default label lets compilers
  // that check enum switches point at a newly added kind.
  return "unknown hardening error";
}

// Quotes every string slot it prints, including those message() shows bare. The doubled braces are
// fmt's escape for literal ones.
std::string HardenError::debug() const {
  const std::string r = brelk::env::quote_escaped(role_);
  const std::string t = brelk::env::quote_escaped(text_);
  switch (kind_) {
    case K::DumpableFailed: return fmt::format("DumpableFailed {{ role: {}, detail: {} }}", r, t);
    case K::UnknownPosture: return fmt::format("UnknownPosture {{ role: {}, value: {} }}", r, t);
    case K::PostureVerificationUnavailable:
      return fmt::format("PostureVerificationUnavailable {{ role: {}, posture: {} }}", r, t);
    case K::ExpectedUidUnset: return fmt::format("ExpectedUidUnset {{ role: {} }}", r);
    case K::UidMismatch:
      return fmt::format("UidMismatch {{ role: {}, actual: {}, expected: {} }}", r, a_, b_);
    case K::RunningAsRoot: return fmt::format("RunningAsRoot {{ role: {} }}", r);
    case K::SharedInfraUid: return fmt::format("SharedInfraUid {{ role: {}, uid: {} }}", r, a_);
    case K::SharedInfraUidsUnset: return fmt::format("SharedInfraUidsUnset {{ role: {} }}", r);
    case K::SharedInfraUidsMalformed:
      // The pieces are quoted a second time here, so this form shows the stored string exactly and
      // not the list as an operator reads it.
      return fmt::format("SharedInfraUidsMalformed {{ role: {}, pieces: {} }}", r, t);
    case K::NotDeclaredSharedInfraUid:
      return fmt::format("NotDeclaredSharedInfraUid {{ role: {}, uid: {}, declared: {} }}", r, a_,
                         t);
    // The label is env_var, not role, because the peer uid kinds keep the variable's name in
    // role_.
    case K::PeerUidUnset: return fmt::format("PeerUidUnset {{ env_var: {} }}", r);
    case K::PeerUidMalformed:
      return fmt::format("PeerUidMalformed {{ env_var: {}, value: {} }}", r, t);
    case K::NamespaceNotIsolated:
      return fmt::format("NamespaceNotIsolated {{ role: {}, missing: {} }}", r, t);
    case K::NamespaceLeak:
      // ns is printed from text_, where namespace_leak stored it; the two shared-infra namespace
      // kinds below print it from ns_.
      return fmt::format("NamespaceLeak {{ role: {}, ns: {}, inode: {} }}", r, t, a_);
    case K::SharedInfraNsMalformed:
      // var_ and ns_ are quoted in place, as only this kind and the next one use them.
      return fmt::format("SharedInfraNsMalformed {{ role: {}, env_var: {}, ns: {}, value: {} }}", r,
                         brelk::env::quote_escaped(var_), brelk::env::quote_escaped(ns_), t);
    case K::SharedInfraNsUnreadable:
      return fmt::format("SharedInfraNsUnreadable {{ role: {}, env_var: {}, ns: {}, error: {} }}", r,
                         brelk::env::quote_escaped(var_), brelk::env::quote_escaped(ns_), t);
  }
  return "Unknown";
}

}  // namespace vesk_proc_hardening
