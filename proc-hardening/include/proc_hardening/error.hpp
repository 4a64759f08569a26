// The refusals of start-up hardening, the isolation-posture checks and the
// expected-peer-uid lookup.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vesk_proc_hardening {

class HardenError {
 public:
  enum class Kind {
    DumpableFailed,
    UnknownPosture,
    PostureVerificationUnavailable,
    ExpectedUidUnset,
    UidMismatch,
    RunningAsRoot,
    SharedInfraUid,
    SharedInfraUidsUnset,
    SharedInfraUidsMalformed,
    NotDeclaredSharedInfraUid,
    PeerUidUnset,
    PeerUidMalformed,
    NamespaceNotIsolated,
    NamespaceLeak,
    SharedInfraNsMalformed,
    SharedInfraNsUnreadable,
  };

  static HardenError dumpable_failed(std::string role, std::string detail);
  // `value`: the trimmed, lower-cased posture text.
  static HardenError unknown_posture(std::string role, std::string value);
  static HardenError posture_verification_unavailable(std::string role, std::string posture);
  static HardenError expected_uid_unset(std::string role);
  static HardenError uid_mismatch(std::string role, std::uint32_t actual, std::uint32_t expected);
  static HardenError running_as_root(std::string role);
  static HardenError shared_infra_uid(std::string role, std::uint32_t uid);
  static HardenError shared_infra_uids_unset(std::string role);
  // `pieces`: the refused pieces of VESK_SHARED_INFRA_UIDS, each quoted,
  // joined with ", ".
  static HardenError shared_infra_uids_malformed(std::string role, std::string pieces);
  static HardenError not_declared_shared_infra_uid(std::string role, std::uint32_t uid,
                                                   std::string declared);
  static HardenError peer_uid_unset(std::string env_var);
  static HardenError peer_uid_malformed(std::string env_var, std::string value);
  static HardenError namespace_not_isolated(std::string role, std::string missing);
  static HardenError namespace_leak(std::string role, std::string ns, std::uint64_t inode);
  // `var`: the VESK_SHARED_INFRA_NS_* variable; `ns`: its namespace ("mnt");
  // `value`: its raw text, shown quoted and escaped.
  static HardenError shared_infra_ns_malformed(std::string role, std::string var, std::string ns,
                                               std::string value);
  // `var` is set, but this daemon's own namespace `ns` cannot be read;
  // `error`: the OS error text.
  static HardenError shared_infra_ns_unreadable(std::string role, std::string var, std::string ns,
                                                std::string error);

  Kind kind() const { return kind_; }
  // The rendered refusal text.
  std::string message() const;
  // The variant name with its named fields
  // ("UidMismatch { role: \"eib\", actual: 1000, expected: 1001 }").
  std::string debug() const;

  // Variant fields (meaningful only for the variants that carry them).
  const std::string& role() const { return role_; }
  const std::string& env_var() const { return role_; }
  // detail, value, posture, declared, missing, ns or the refused pieces.
  const std::string& text() const { return text_; }
  // SharedInfraNsMalformed, SharedInfraNsUnreadable: the variable and its
  // namespace.
  const std::string& var() const { return var_; }
  const std::string& ns() const { return ns_; }
  std::uint32_t uid() const { return static_cast<std::uint32_t>(a_); }
  std::uint32_t actual() const { return static_cast<std::uint32_t>(a_); }
  std::uint32_t expected() const { return static_cast<std::uint32_t>(b_); }
  std::uint64_t inode() const { return a_; }

  friend bool operator==(const HardenError& x, const HardenError& y) {
    return x.kind_ == y.kind_ && x.debug() == y.debug();
  }

 private:
  HardenError(Kind k, std::string role) : kind_(k), role_(std::move(role)) {}
  Kind kind_;
  std::string role_;  // the role, or the variable name for the peer-uid variants
  std::string text_;
  std::string var_;
  std::string ns_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

}  // namespace vesk_proc_hardening
