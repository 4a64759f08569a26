#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "common/env_names.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "posture_internal.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"

namespace vesk_proc_hardening {
namespace {

namespace lg = brelk::log;

constexpr std::string_view kSharedInfraRole = "unseal-orch";
constexpr std::string_view kSharedInfraUids = brelk::vars::VESK_SHARED_INFRA_UIDS;

// Runs one failed check through fail_or_warn with the `role` field; true when
// the caller must stop (the error is then in `out`).
bool failed(bool enforced, HardenError error, std::string_view warning, std::string_view role,
            std::expected<void, HardenError>& out) {
  auto r = fail_or_warn(enforced, std::move(error), warning, {lg::field("role", role)});
  if (r) return false;
  out = std::unexpected(std::move(r.error()));
  return true;
}

// The required names missing from VESK_AGENT_NS_ISOLATION, joined with ",".
std::string missing_namespaces(std::initializer_list<std::string_view> required) {
  const std::set<std::string> asserted = brelk::env::read_name_set(brelk::vars::VESK_AGENT_NS_ISOLATION);
  std::string missing;
  for (std::string_view ns : required) {
    if (asserted.contains(std::string(ns))) continue;
    if (!missing.empty()) missing += ',';
    missing += ns;
  }
  return missing;
}

// A VESK_SHARED_INFRA_UIDS piece that is not a uid would otherwise vanish
// from the set, so a list written with blanks instead of commas would read
// as "no infra uids" and every distinctness check would pass vacuously.
bool malformed_infra_uids(const brelk::env::U32Set& set, bool enforced, std::string_view role,
                          std::expected<void, HardenError>& out) {
  if (set.refused.empty()) return false;
  std::string pieces;
  for (const auto& p : set.refused) {
    if (!pieces.empty()) pieces += ", ";
    pieces += brelk::env::quote_escaped(p);
  }
  return failed(enforced, HardenError::shared_infra_uids_malformed(std::string(role), pieces),
                fmt::format("VESK_SHARED_INFRA_UIDS holds {}, which is not a decimal UID — "
                            "infra-distinctness NOT fully verified",
                            pieces),
                role, out);
}

}  // namespace

std::string_view posture_name(Posture posture) {
  return posture == Posture::Microvm ? "microvm" : "standard";
}

std::expected<Posture, brelk::Error> parse_required_posture(std::optional<std::string_view> value) {
  if (!value) return Posture::Standard;
  std::string folded(brelk::env::trim_whitespace(*value));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded.empty() || folded == "standard" || folded == "distinct-uid-namespace")
    return Posture::Standard;
  if (folded == "microvm" || folded == "micro-vm") return Posture::Microvm;
  return std::unexpected(brelk::Error(std::move(folded)));
}

// A value that is set but not UTF-8 is an unrecognised posture, never an
// unset one: read as unset it would relax a "microvm" to the standard
// posture.
std::expected<Posture, brelk::Error> required_posture() {
  auto v = brelk::env::read_raw(brelk::vars::VESK_REQUIRED_ISOLATION_POSTURE);
  if (v && !brelk::is_valid_utf8(*v)) return std::unexpected(brelk::Error(brelk::env::ascii_lower(*v)));
  return parse_required_posture(v);
}

namespace linux {

std::expected<void, HardenError> set_no_dumpable(std::string_view role) {
  // Non-dumpable: no core file with key material, and no ptrace or
  // /proc/<pid>/mem access from other processes of the same uid.
  const int rc = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (rc != 0) {
    const int err = errno;
    return std::unexpected(HardenError::dumpable_failed(
        std::string(role),
        fmt::format("prctl(PR_SET_DUMPABLE, 0) returned {}: {}", rc, brelk::os_error_text(err))));
  }
  const int now = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (now != 0) {
    return std::unexpected(HardenError::dumpable_failed(
        std::string(role), fmt::format("PR_GET_DUMPABLE read back {} after set (expected 0)", now)));
  }
  return {};
}

std::optional<std::uint64_t> ns_inode(std::string_view name) {
  auto inode = detail::own_ns_inode(name);
  if (!inode) return std::nullopt;
  return *inode;
}

}  // namespace linux

namespace detail {

std::expected<std::uint64_t, int> own_ns_inode(std::string_view name) {
  // stat, not lstat: the namespace's identity is the inode the link points
  // to; the link's own inode differs per process.
  struct stat st {};
  const std::string path = fmt::format("/proc/self/ns/{}", name);
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<std::uint64_t> parse_ns_inode(std::string_view ns, std::string_view text) {
  std::string_view t = brelk::env::trim_whitespace(text);
  std::optional<std::uint64_t> n;
  // "mnt:[4026531840]", as readlink prints /proc/<pid>/ns/mnt: taken only
  // for the namespace the variable is about, so a link of another kind
  // pasted by mistake is refused rather than compared (it could never
  // match, and the check would pass vacuously).
  if (t.size() > ns.size() + 3 && t.starts_with(ns) && t.substr(ns.size(), 2) == ":[" && t.ends_with(']')) {
    std::string_view digits = t.substr(ns.size() + 2, t.size() - ns.size() - 3);
    if (digits.starts_with('+')) return std::nullopt;
    n = brelk::env::parse_u64(digits);
  } else {
    n = brelk::env::parse_u64(t);
  }
  // A number no namespace has would never match either.
  if (!n || *n == 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return n;
}

std::expected<void, HardenError> verify_standard_posture_as(std::string_view role, bool enforced,
                                                            std::uint32_t uid) {
  std::expected<void, HardenError> out;
  const std::string r(role);

  // The daemon must run as the principal the supervisor assigned to this
  // agent, or a mix-up of children would hand one agent another's keys.
  auto expected_text = brelk::env::read_utf8(brelk::vars::VESK_AGENT_EXPECTED_UID);
  std::optional<std::uint32_t> expected;
  if (expected_text) expected = brelk::env::parse_u32(brelk::env::trim_whitespace(*expected_text));
  if (expected) {
    if (*expected != uid &&
        failed(enforced, HardenError::uid_mismatch(r, uid, *expected),
               "running UID != assigned per-agent principal", role, out))
      return out;
  } else if (failed(enforced, HardenError::expected_uid_unset(r),
                    "VESK_AGENT_EXPECTED_UID unset — per-agent principal binding NOT verified",
                    role, out)) {
    return out;
  }

  if (uid == 0 && failed(enforced, HardenError::running_as_root(r),
                         "running as root (UID 0) — not a valid per-agent principal", role, out))
    return out;

  // An agent sharing a uid with the supervisor or orchestrator could signal,
  // trace or read the files of the infrastructure that guards it.
  const bool declared = brelk::env::read_utf8(kSharedInfraUids).has_value();
  const brelk::env::U32Set infra = brelk::env::read_u32_set(kSharedInfraUids);
  if (!declared && failed(enforced, HardenError::shared_infra_uids_unset(r),
                          "VESK_SHARED_INFRA_UIDS unset — infra-distinctness NOT verified", role,
                          out))
    return out;
  if (malformed_infra_uids(infra, enforced, role, out)) return out;
  if (infra.values.contains(uid) &&
      failed(enforced, HardenError::shared_infra_uid(r, uid),
             "per-agent principal UID collides with a shared-infra UID", role, out))
    return out;

  const std::string missing = missing_namespaces({"mnt", "ipc"});
  if (!missing.empty() && failed(enforced, HardenError::namespace_not_isolated(r, missing),
                                 "required namespaces not asserted isolated", role, out))
    return out;

  // An asserted namespace that is in fact the infrastructure's own is no
  // isolation at all.
  static constexpr std::pair<std::string_view, std::string_view> kNamespaces[] = {
      {"pid", brelk::vars::VESK_SHARED_INFRA_NS_PID},
      {"mnt", brelk::vars::VESK_SHARED_INFRA_NS_MNT},
      {"ipc", brelk::vars::VESK_SHARED_INFRA_NS_IPC},
  };
  for (const auto& [ns, var] : kNamespaces) {
    auto text = brelk::env::read_raw(var);
    if (!text) continue;
    // A value that is set but unreadable would turn this comparison off
    // without a word, leaving a daemon in the infrastructure's namespace.
    auto infra_inode = brelk::is_valid_utf8(*text) ? parse_ns_inode(ns, *text) : std::nullopt;
    if (!infra_inode) {
      if (failed(enforced,
                 HardenError::shared_infra_ns_malformed(r, std::string(var), std::string(ns), *text),
                 fmt::format("{} holds {}, which is not a namespace inode — namespace distinctness "
                             "NOT verified",
                             var, brelk::env::quote_escaped(*text)),
                 role, out))
        return out;
      continue;
    }
    // A namespace file that cannot be read (a /proc hidden or mounted
    // over) would skip the comparison as surely as an unreadable value.
    auto own = own_ns_inode(ns);
    if (!own) {
      const std::string error = brelk::os_error_text(own.error());
      if (failed(enforced,
                 HardenError::shared_infra_ns_unreadable(r, std::string(var), std::string(ns), error),
                 fmt::format("{} is set, but this daemon's own {} namespace cannot be read ({}) — "
                             "namespace distinctness NOT verified",
                             var, ns, error),
                 role, out))
        return out;
      continue;
    }
    if (*infra_inode != *own) continue;
    if (failed(enforced, HardenError::namespace_leak(r, std::string(ns), *own),
               "namespace shares the shared-infra inode", role, out))
      return out;
  }
  return out;
}

std::expected<void, HardenError> verify_shared_infra_posture_as(std::string_view role,
                                                                bool enforced, std::uint32_t uid) {
  std::expected<void, HardenError> out;
  const std::string r(role);

  if (uid == 0 && failed(enforced, HardenError::running_as_root(r),
                         "shared-infra process running as root (UID 0)", role, out))
    return out;

  // The orchestrator must run as a declared infra uid, so that every agent's
  // distinctness check compares against the uid that really serves it.
  const bool declared = brelk::env::read_utf8(kSharedInfraUids).has_value();
  const brelk::env::U32Set infra = brelk::env::read_u32_set(kSharedInfraUids);
  if (!declared && failed(enforced, HardenError::shared_infra_uids_unset(r),
                          "VESK_SHARED_INFRA_UIDS unset — shared-infra membership NOT verified",
                          role, out))
    return out;
  if (malformed_infra_uids(infra, enforced, role, out)) return out;
  if (!infra.values.contains(uid)) {
    std::string list;
    for (std::uint32_t u : infra.values) list += (list.empty() ? "" : ",") + std::to_string(u);
    if (list.empty()) list = "none parseable";
    if (failed(enforced, HardenError::not_declared_shared_infra_uid(r, uid, list),
               "shared-infra UID is not in the declared shared-infra set", role, out))
      return out;
  }

  const std::string missing = missing_namespaces({"pid", "mnt", "ipc"});
  if (!missing.empty() && failed(enforced, HardenError::namespace_not_isolated(r, missing),
                                 "required namespaces not asserted isolated", role, out))
    return out;
  return out;
}

std::expected<void, HardenError> enforce_isolation_posture_as(std::string_view role, bool enforced,
                                                              std::uint32_t uid) {
  auto posture = required_posture();
  if (!posture)
    return std::unexpected(HardenError::unknown_posture(std::string(role), posture.error().message()));
  lg::info(kLogTarget, "enforcing required isolation posture",
           {lg::field("role", role), lg::field("posture", posture_name(*posture)),
            lg::field("enforce", enforced)});
  if (*posture == Posture::Microvm) {
    if (enforced)
      return std::unexpected(
          HardenError::posture_verification_unavailable(std::string(role), "microvm"));
    lg::warn(kLogTarget,
             "required posture 'microvm' has no verifier yet — dev mode falls back to checking "
             "the standard baseline (would REFUSE with hardening enforced)",
             {lg::field("role", role)});
    return verify_standard_posture_as(role, false, uid);
  }
  if (role == kSharedInfraRole) return verify_shared_infra_posture_as(role, enforced, uid);
  return verify_standard_posture_as(role, enforced, uid);
}

}  // namespace detail

std::expected<void, HardenError> harden_startup(std::string_view role, bool enforced) {
  if (auto r = linux::set_no_dumpable(role); !r) return r;
  brelk::log::info(kLogTarget, "PR_SET_DUMPABLE=0 applied (anti-ptrace)",
                   {brelk::log::field("role", role)});
  return enforce_isolation_posture(role, enforced);
}

std::expected<void, HardenError> enforce_isolation_posture(std::string_view role, bool enforced) {
  return detail::enforce_isolation_posture_as(role, enforced, ::geteuid());
}

std::expected<void, HardenError> verify_standard_posture(std::string_view role, bool enforced) {
  return detail::verify_standard_posture_as(role, enforced, ::geteuid());
}

}  // namespace vesk_proc_hardening
