// The graph launch: the checks nothing else can make, the two directories,
// the unseal orchestrator and its readiness, then each agent's group.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>


#include <fmt/format.h>

#include "common/async_blocking.hpp"
#include "common/durations.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/uid_processes.hpp"
#include "common/utf8.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/graph.hpp"
#include "supervisor/key_dir.hpp"
#include "supervisor/launch_checks.hpp"
#include "supervisor/owned_dirs.hpp"
#include "supervisor/launch_commands.hpp"
#include "supervisor/principals.hpp"
#include "supervisor/uid_band.hpp"
#include "proc_hardening/env.hpp"
#include "unseal_orch/paths.hpp"

namespace vesk_supervisor::graph {
namespace launch_steps {
namespace {

namespace log = brelk::log;

constexpr std::chrono::seconds kOrchestratorReadyLimit{30};
constexpr std::chrono::milliseconds kReadyPoll{50};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A band error as the launch reports it: `what` and the band's text, and,
// when the table itself could not be read, where it is and what to do
// (the table is left as it was).
SupervisorError band_refusal(std::string_view what, const uid_band::UidBandError& error,
                             const uid_band::UidBand& band) {
  auto refusal = SupervisorError::config_invalid(std::string(what) + error.text());
  if (!error.table_unreadable) return refusal;
  return std::move(refusal).with_causes({uid_band::unreadable_table_advice(band.path())});
}

// Where an agent's keys outlive a stop: its key directory (keys in files,
// as root) and its broker's state directory.
std::vector<std::filesystem::path> key_places(const config::AgentConfig& a, const std::filesystem::path* keystore_dir) {
  std::vector<std::filesystem::path> out;
  if (keystore_dir) out.push_back(uid_band::record_place(*keystore_dir / a.auth_uuid.to_string()));
  if (a.eib) out.push_back(uid_band::record_place(a.eib->state_dir));
  return out;
}

// The band uids the agents' keys belong to, as the host's record gives
// them, taken back for their credential principals before anything else is
// given a uid.
struct KeptUids {
  std::map<std::string, std::uint32_t> recorded;           // by agent id: the uid the record gives its keys
  std::map<std::string, uid_band::PrincipalLease> leases;  // by agent id
  std::map<std::string, std::string> why_not;              // by agent id: why its uid could not be had
  std::vector<std::uint32_t> keep;                         // every such uid, kept from other principals
};

// The uid the host's record gives each agent's keys to (agents with a
// configured cred_uid run under it, and have none). Never who owns a
// directory: a principal that made or was given one under its uid could
// otherwise become an agent's credential principal.
std::expected<KeptUids, SupervisorError> recorded_key_uids(const uid_band::UidBand& band,
                                                            const std::filesystem::path* keystore_dir,
                                                            const std::vector<config::AgentConfig>& agents) {
  KeptUids out;
  const auto& record = band.record();
  if (!record) return out;
  for (const auto& a : agents) {
    if (a.cred_uid) continue;
    const auto places = key_places(a, keystore_dir);
    if (places.empty()) continue;
    auto holders = record->keys_of(a.auth_uuid.to_string(), places);
    if (holders && holders->empty()) {
      // Its directories gone (an agent never enrolled keeps none across a
      // stop), its wrapping key may still be in the keyring of the uid it
      // had, which then goes to no one else: the agent comes back to it.
      auto named = record->keys_of(a.auth_uuid.to_string(), places, false);
      if (!named)
        return std::unexpected(
            SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, named.error().message())));
      for (const auto uid : *named)
        if (band.keyring_holds(uid).value_or(false)) {
          holders->push_back(uid);
          break;
        }
    }
    if (!holders)
      return std::unexpected(
          SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, holders.error().message())));
    if (holders->empty()) continue;
    if (holders->size() > 1) {
      std::vector<std::string> uids;
      for (const auto uid : *holders) uids.push_back(std::to_string(uid));
      return std::unexpected(SupervisorError::config_invalid(fmt::format(
          "agent {}: the host's record of band uids {} gives this agent's keys to more than one uid ({}); an agent's "
          "keys belong to one credential principal. Refusing to launch anything. Look at the entries of those uids "
          "there and remove the one whose directories no longer hold the agent's keys",
          a.agent_id, brelk::quoted(record->dir().native()), join(uids))));
    }
    out.recorded.emplace(a.agent_id, holders->front());
    out.keep.push_back(holders->front());
  }
  return out;
}

// Each recorded uid taken back for its agent. A uid still cooling down from
// the last stop is waited out (one line says which uids and for how long; a
// stop's cooldown is at most the band's); one held by processes still
// running is left to the key checks, which refuse and say why. An in-use
// entry nothing runs under any more is an earlier run's that was killed,
// and is taken back. Once held, the record is read again: it may have
// changed hands before this claim.
asio::awaitable<std::expected<void, SupervisorError>> take_back_key_owners(
    asio::any_io_executor ex, const uid_band::UidBand& band, const std::filesystem::path* keystore_dir,
    const std::vector<config::AgentConfig>& agents, KeptUids& out) {
  using Out = std::expected<void, SupervisorError>;
  std::map<std::string, const config::AgentConfig*> by_id;
  for (const auto& a : agents) by_id.emplace(a.agent_id, &a);
  // A stop's cooldown is at most the band's; the wait ends here whatever the
  // band file says is left (a wall clock set back after a release makes its
  // release time lie ahead by as much).
  constexpr std::uint64_t kWaitLimitSecs = uid_band::kCooldownSecs + 30;
  const auto deadline = brelk::durations::deadline_after_secs(std::chrono::steady_clock::now(), kWaitLimitSecs);
  bool announced = false;
  asio::steady_timer sleep(ex);
  for (;;) {
    std::uint64_t longest = 0;
    std::vector<std::string> uids;
    std::vector<std::string> owners;
    for (const auto& [id, uid] : out.recorded) {
      if (out.leases.contains(id) || out.why_not.contains(id)) continue;
      auto claimed = band.claim(uid);
      if (!claimed) {
        if (claimed.error().kind != uid_band::UidBandError::Kind::AlreadyHeld)
          co_return Out(std::unexpect, band_refusal("uid_band cred: ", claimed.error(), band));
        out.why_not.emplace(id, fmt::format("(uid {} is held in the uid band: processes still run under it, a "
                                            "supervisor beside this one has it, or another agent has it configured)",
                                            uid));
      } else if (claimed->lease) {
        const auto& a = *by_id.at(id);
        auto again = band.record()->keys_of(a.auth_uuid.to_string(), key_places(a, keystore_dir), false);
        if (!again)
          co_return Out(std::unexpect, SupervisorError::config_invalid(
                                           fmt::format("agent {}: {}", id, again.error().message())));
        if (std::ranges::find(*again, uid) != again->end())
          out.leases.emplace(id, std::move(*claimed->lease));
        else
          out.why_not.emplace(id, fmt::format("(the host's record gave uid {} to another principal meanwhile)", uid));
      } else {
        longest = std::max(longest, claimed->cooling_secs);
        uids.push_back(std::to_string(uid));
        owners.push_back(id);
      }
    }
    if (uids.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (std::size_t i = 0; i < owners.size(); ++i)
        out.why_not.emplace(owners[i], fmt::format("(uid {} is still cooling down in the uid band)", uids[i]));
      break;
    }
    longest = std::min(longest, kWaitLimitSecs);
    if (!announced) {
      log::info(kLogTarget,
                fmt::format("waiting {} s for the uid band's cooldown of uid {} to end: an agent's keys or its broker's state belong to "
                            "the uid its credential principal had, so it starts again under that uid",
                            longest, join(uids)),
                {log::field("uids", join(uids)), log::field("agents", join(owners)),
                 log::field("wait_secs", longest)});
      announced = true;
    }
    sleep.expires_at(
        std::min(deadline, brelk::durations::deadline_after_secs(std::chrono::steady_clock::now(), longest)));
    co_await sleep.async_wait(asio::use_awaitable);
  }
  co_return Out();
}

// What to do about a key or state directory the host's record does not tie
// to the uid that owns it.
constexpr std::string_view kKeyDirWayOut =
    "If its keys are not this agent's, or no longer wanted, move the directory's contents aside and register the "
    "agent again.";
constexpr std::string_view kStateDirWayOut =
    "Move it away (the agent's grants are then delivered again); the supervisor makes it anew.";

// The refusal of a key or state directory that a band uid owns which the
// host's record does not give the agent.
SupervisorError unrecorded_owner(const config::AgentConfig& a, std::string_view what, const std::filesystem::path& dir,
                                 std::uint32_t owner, const uid_band::UidBand& band, std::string_view way_out) {
  return SupervisorError::config_invalid(fmt::format(
      "agent {}: {} {} belongs to uid {}, which the host's record of band uids {} does not give this agent: the "
      "uid an agent runs as is never taken from a directory's owner, who may be any principal that made or was "
      "given it. Refusing to launch anything; the directory is left as it was. {}",
      a.agent_id, what, brelk::quoted(brelk::utf8_lossy(dir.native())), owner,
      brelk::quoted(band.record() ? band.record()->dir().native() : std::string(uid_band::kHostRecordDir)),
      way_out));
}

// Whether the host's record gives band uid `owner` agent `a`'s keys at
// `dir` (a key or state directory of the agent's).
std::expected<bool, SupervisorError> record_gives(const uid_band::UidBand& band, const config::AgentConfig& a,
                                                  std::uint32_t owner, const std::filesystem::path& dir) {
  auto entry = band.record()->read(owner);
  if (!entry)
    return std::unexpected(SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, entry.error().message())));
  if (!*entry || (*entry)->agent != a.auth_uuid.to_string()) return false;
  return std::ranges::find((*entry)->places, uid_band::record_place(dir)) != (*entry)->places.end();
}

// Before any uid is handed out, taken back or reserved (a uid handed out
// has its keyring emptied): each agent's key directory that holds anything,
// and its EIB's state directory, owned by a band uid the host's record does
// not give that agent, is refused, naming it. Such an owner may be a
// principal that made or was given the directory, or the agent's own uid
// of a run the record never saw (a version that kept none, a record
// removed): taken as fresh, that uid would have its keyring emptied and the
// agent's wrapping key with it. Nothing is emptied or re-owned then.
std::expected<void, SupervisorError> refuse_unrecorded_owners(const uid_band::UidBand& band,
                                                              const std::filesystem::path* key_root,
                                                              const std::vector<config::AgentConfig>& agents) {
  if (!band.record()) return {};
  for (const auto& a : agents) {
    const auto foreign = [&](std::uint32_t owner, const std::filesystem::path& dir) -> std::expected<bool, SupervisorError> {
      if (!uid_band::in_band(owner) || (a.cred_uid && *a.cred_uid == owner)) return false;
      auto given = record_gives(band, a, owner, dir);
      if (!given) return std::unexpected(std::move(given.error()));
      return !*given;
    };
    if (key_root) {
      const auto dir = *key_root / a.auth_uuid.to_string();
      auto state = read_key_dir(dir);
      if (!state)
        return std::unexpected(
            SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, state.error().message())));
      if (*state) {
        auto refused = foreign((*state)->owner, dir);
        if (!refused) return std::unexpected(std::move(refused.error()));
        if (*refused)
          return std::unexpected(unrecorded_owner(a, "the key directory", dir, (*state)->owner, band, kKeyDirWayOut));
      }
    }
    if (a.eib) {
      const auto& dir = a.eib->state_dir;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto refused = foreign(st.st_uid, dir);
        if (!refused) return std::unexpected(std::move(refused.error()));
        if (*refused)
          return std::unexpected(unrecorded_owner(a, "the EIB's state directory", dir, st.st_uid, band, kStateDirWayOut));
      }
    }
  }
  return {};
}

// Before anything is launched or re-owned: the agent's key directory and its
// broker's state directory may hold something only of the uid its
// credential principal will run as. A directory of a band uid the record
// does not give the agent is refused, naming it; one of the agent's own
// recorded uid that this start cannot have says why (`why`).
std::expected<void, SupervisorError> check_key_places(const config::AgentConfig& a,
                                                      const std::filesystem::path* key_root, std::uint32_t run_as,
                                                      std::optional<std::uint32_t> recorded, std::string_view why,
                                                      const uid_band::UidBand& band) {
  const auto ours = [&](std::uint32_t owner) { return recorded && *recorded == owner; };
  if (key_root) {
    const auto dir = *key_root / a.auth_uuid.to_string();
    auto state = read_key_dir(dir);
    if (!state)
      return std::unexpected(SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, state.error().message())));
    if (*state && (*state)->owner != run_as && uid_band::in_band((*state)->owner) && !ours((*state)->owner))
      return std::unexpected(unrecorded_owner(a, "the key directory", dir, (*state)->owner, band, kKeyDirWayOut));
    if (auto reachable = check_key_dir_owner(dir, run_as, why); !reachable)
      return std::unexpected(
          SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, reachable.error().message())));
  }
  if (a.eib) {
    // Only a directory of a band uid is judged here; anything else at the
    // path is left to the state directory's own making, which refuses it.
    const auto& dir = a.eib->state_dir;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != run_as && uid_band::in_band(st.st_uid)) {
      if (!ours(st.st_uid))
        return std::unexpected(unrecorded_owner(a, "the EIB's state directory", dir, st.st_uid, band, kStateDirWayOut));
      return std::unexpected(SupervisorError::config_invalid(fmt::format(
          "agent {}: the EIB's state directory {} belongs to uid {}, this agent's credential principal, but this "
          "start would run it as uid {}{}{}. Refusing to launch anything; the directory is left as it was. Start the "
          "agent under uid {} again (stop what still runs under it), or move the directory away (the agent's "
          "grants are then delivered again).",
          a.agent_id, brelk::quoted(brelk::utf8_lossy(dir.native())), st.st_uid, run_as, why.empty() ? "" : " ", why,
          st.st_uid)));
    }
  }
  return {};
}

// What the host's record is to hold of an agent's band uids from here on:
// the directories the group gives them and, for the credential principal,
// the agent whose keys it then holds. Written before any of them is made
// or any process runs under them, by the holder of the uids' claims.
std::expected<void, SupervisorError> record_principals(const uid_band::UidBand& band, const config::AgentConfig& a,
                                                       const PrincipalSet& set, const std::filesystem::path& ipc_dir,
                                                       const std::filesystem::path* key_root) {
  const auto& record = band.record();
  if (!record) return {};
  const auto agent_dir = ipc_dir / a.agent_id;
  auto write = [&](std::uint32_t uid, uid_band::UidHolding holding) -> std::expected<void, SupervisorError> {
    // A uid taken back keeps what it held.
    auto had = record->read(uid);
    if (!had)
      return std::unexpected(SupervisorError::config_invalid(fmt::format("agent {}: {}", a.agent_id, had.error().message())));
    if (*had && (*had)->agent == holding.agent)
      for (const auto& place : (*had)->places)
        if (std::ranges::find(holding.places, place) == holding.places.end()) holding.places.push_back(place);
    if (auto written = record->write(uid, holding); !written)
      return std::unexpected(SupervisorError::config_invalid(
          fmt::format("agent {}: {} \u2014 refusing to give a principal a uid the host's record does not know of",
                      a.agent_id, written.error().message())));
    return {};
  };
  if (set.cred && !a.cred_uid && uid_band::in_band(set.cred->uid)) {
    auto places = key_places(a, key_root);
    uid_band::UidHolding holding;
    if (!places.empty()) holding.agent = a.auth_uuid.to_string();
    holding.places = std::move(places);
    holding.places.push_back(uid_band::record_place(agent_dir / "cred"));
    if (auto done = write(set.cred->uid, std::move(holding)); !done) return done;
  }
  if (set.llm && !a.llm_uid && uid_band::in_band(set.llm->uid))
    if (auto done = write(set.llm->uid, {std::nullopt, {uid_band::record_place(agent_dir / "llm")}}); !done) return done;
  return {};
}

}  // namespace
}  // namespace launch_steps

std::expected<std::vector<UnsealListener>, SupervisorError> bind_unseal_listeners(
    const std::filesystem::path& socket_dir, const std::vector<std::pair<brelk::Uuid, std::uint32_t>>& requests) {
  std::vector<UnsealListener> out;
  if (requests.empty() || ::geteuid() != 0) return out;
  for (const auto& [uuid, uid] : requests) {
    std::string hex = vesk_unseal_orch::paths::uuid_hex(uuid.bytes);
    const std::string path = vesk_unseal_orch::paths::unseal_socket_path(socket_dir.string(), hex);
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      if (auto made = vesk_proc_hardening::create_socket_dir(parent.string()); !made)
        return std::unexpected(SupervisorError::ipc_bind_failed(path, made.error().message()));
      // The orchestrator, not root, must be able to reach its sockets here.
      (void)::chmod(parent.c_str(), 0711);
    }
    auto bound = vesk_proc_hardening::bind_peer_owned_uds(path, uid);
    if (!bound) return std::unexpected(SupervisorError::ipc_bind_failed(path, bound.error().message()));
    out.push_back({std::move(hex), std::move(*bound)});
  }
  return out;
}

asio::awaitable<std::expected<void, SupervisorError>> Supervisor::launch(const config::SupervisorConfig& config) {
  using namespace launch_steps;
  admin_verify_key_hex_ = config.class_manifest_admin_verify_key_hex;
  manifest_dir_ = config.manifest_dir;
  settings_ = config.settings;

  if (config.control_plane_uid) {
    auto login = validate_control_plane_uid(*config.control_plane_uid);
    if (!login) co_return std::unexpected(std::move(login.error()));
    control_plane_uid_ = config.control_plane_uid;
    log::info(kLogTarget,
              "#285: control-plane principal configured \u2014 the Authenticator's SO_PEERCRED gate will be pinned to "
              "it and the control socket handed to it",
              {log::field("control_plane_uid", static_cast<std::uint64_t>(*config.control_plane_uid)),
               log::field("control_plane_login", *login)});
  } else {
    control_plane_uid_.reset();
    log::info(kLogTarget,
              "#285: no control_plane_uid configured \u2014 control socket stays owned by the per-agent credential "
              "principal and the SO_PEERCRED gate pins to this supervisor's own euid (pre-#285 behaviour)");
  }

  const bool root = vesk_proc_hardening::own_euid() == 0;
  if (root && !control_plane_uid_) {
    std::vector<std::pair<std::string, bool>> pairs;
    for (const auto& a : config.agents) pairs.emplace_back(a.agent_id, a.auto_register);
    if (auto unreachable = manager_enrollment_unreachable(pairs); !unreachable.empty()) {
      log::warn(kLogTarget,
                "#285: these agents are configured for manager-driven enrollment (auto_register = false) but "
                "control_plane_uid is UNSET while this supervisor runs as root. The per-agent auth-control.sock is "
                "never chowned, so an unprivileged Manager gets EACCES before the SO_PEERCRED gate is even reached, "
                "and `brelk-manager enroll` CANNOT SUCCEED. Set control_plane_uid to the uid that runs brelk-manager "
                "(`id -u` for that account) in this supervisor's config. Revoke and CIBA-respond are unaffected "
                "\u2014 the CAA relay runs in this process, so it matches the gate.",
                {log::field("event", "supervisor.config.manager_enrollment_unreachable"),
                 log::field("agents", join(unreachable))});
    }
  }

  org_id_ = config.org_id;
  orch_launch_ = config.orchestrator;

  if (auto distinct = validate_uid_distinctness(config.agents); !distinct) co_return std::unexpected(distinct.error());

  if (config.registration) {
    if (auto ok = validate_registration(*config.registration, config.agents); !ok) co_return std::unexpected(ok.error());
    log::info(kLogTarget, "registration config validated");
  }

  // The band hands out only uids no process of the host runs under, and
  // learns that from /proc: one that shows a PID namespace of its own, or
  // nothing, would have it hand out a uid a process of the host still runs
  // under. As root with per-agent principals, such a start is refused
  // before it makes anything.
  if (root) {
    auto enforced = vesk_proc_hardening::control_enforced(brelk::vars::VESK_DEV_ALLOW_SHARED_UID);
    if (!enforced) co_return std::unexpected(SupervisorError::config_invalid(enforced.error().message()));
    if (*enforced)
      if (auto host = brelk::process::proc_shows_host(); !host)
        co_return std::unexpected(SupervisorError::config_invalid(fmt::format(
            "this supervisor's /proc cannot show the host's processes: {}. The uid band gives a principal only a "
            "uid no process of the host runs under, and finds those processes in /proc. Start the supervisor as "
            "the README's \"Run it in the hardened posture\" says, in PID, mount and IPC namespaces of its own "
            "that keep the host's /proc: `unshare --pid --mount --ipc --fork -- brelk-manager supervisor run` "
            "(without --mount-proc)",
            host.error().message())));
  }

  // Directories of the configuration that are not there yet: the launch,
  // the agents' groups and the EIBs make them, and whatever of them is left
  // empty goes again at the stop, a refused start included.
  std::vector<std::filesystem::path> configured_dirs{config.orchestrator.socket_dir, config.ipc_dir};
  const auto* keystore = config.registration ? &config.registration->keystore_dir : nullptr;
  for (const auto& a : config.agents) {
    // Each agent's sealed-key directory below keystore_dir (made as root).
    if (keystore && *keystore) configured_dirs.push_back(**keystore / a.auth_uuid.to_string());
    if (a.eib) configured_dirs.push_back(a.eib->state_dir);
  }
  for (const auto& dir : configured_dirs)
    if (auto top = first_missing_dir(dir)) made_dirs_.push_back(std::move(*top));
  // What an earlier run or an operator left there stays unless this run
  // takes it over.
  {
    std::vector<std::string> ids;
    for (const auto& a : config.agents) ids.push_back(a.agent_id);
    found_ipc_entries_ = existing_entries(config.ipc_dir, ipc_dir_entries(ids));
    found_orch_entries_ = existing_entries(config.orchestrator.socket_dir, orch_socket_dir_entries());
  }

  if (auto made = vesk_proc_hardening::create_socket_dir(config.orchestrator.socket_dir.string()); !made)
    co_return std::unexpected(SupervisorError::io(made.error().code().value()));
  if (auto made = vesk_proc_hardening::create_socket_dir(config.ipc_dir.string()); !made)
    co_return std::unexpected(SupervisorError::io(made.error().code().value()));
  if (auto granted = grant_traverse_if_root(config.ipc_dir.string()); !granted)
    co_return std::unexpected(SupervisorError::io(granted.error()));
  // The directories are now ours to clean up at the end, agent directories
  // included.
  agent_ids_.clear();
  for (const auto& a : config.agents) agent_ids_.push_back(a.agent_id);
  (void)write_owner_pid(config.ipc_dir, ::getpid());
  found_ipc_entries_.erase(std::string(kOwnerPidFile));

  std::vector<std::string> auth_uuids;
  for (const auto& a : config.agents) auth_uuids.push_back(vesk_unseal_orch::paths::uuid_hex(a.auth_uuid.bytes));

  const auto band = uid_band::UidBand::in_ipc_dir(config.ipc_dir);
  // A supervisor that was killed or crashed never released its uids. This
  // one holds the IPC directory's claim, so no other supervisor of the band
  // lives: before it takes a uid itself, every held slot whose uid no
  // process runs under any more is taken back, and a restart after a kill
  // reserves and allocates as a clean start does. A uid that still runs a
  // process stays held.
  if (ipc_lock_ && path_exists(band.path().string())) {
    // A table that cannot be read is left as it was, whatever follows.
    auto freed = band.reclaim_abandoned();
    if (!freed) co_return std::unexpected(band_refusal("uid_band: ", freed.error(), band));
    // Those still held are not this supervisor's to give back: its stop
    // (a refused start's included) leaves the table that records them.
    // Otherwise the table is this run's from here on.
    if (freed->still_held.empty())
      for (const auto& name : ipc_dir_entries({}))
        if (name.starts_with(uid_band::kStateFileName)) found_ipc_entries_.erase(name);
    if (!freed->freed.empty()) {
      std::vector<std::string> uids;
      for (const auto uid : freed->freed) uids.push_back(std::to_string(uid));
      log::info(kLogTarget,
                "took back the uids an earlier supervisor of this IPC directory ended without releasing; no "
                "process runs under them any more",
                {log::field("uids", join(uids))});
    }
  }
  // As root, the uids the agents' keys belong to, as the host's record gives
  // them, are taken back first, so that nothing else is given one of them.
  // Only a key store in files keeps keys in the key directory: under
  // "memory" the authenticator never opens it, and a directory it cannot
  // have is only warned about when its daemons start.
  const bool keys_in_files = config.registration && config.registration->keystore_mode == "file";
  const std::filesystem::path* key_root = keys_in_files && keystore && *keystore ? &**keystore : nullptr;
  // The shared-uid opt-out is read only where it decides something, and so
  // refuses (malformed, or set in production mode) only there: as root,
  // before the orchestrator's principal is taken from the band, and before
  // the uids of agents' keys are taken back (each agent's principals read it
  // anyway). A supervisor that is not root never reads it here.
  std::optional<bool> principals_enforced;
  auto read_principals_enforced = [&]() -> std::expected<bool, SupervisorError> {
    if (!principals_enforced) {
      auto enforced = vesk_proc_hardening::control_enforced(brelk::vars::VESK_DEV_ALLOW_SHARED_UID);
      if (!enforced) return std::unexpected(SupervisorError::config_invalid(enforced.error().message()));
      principals_enforced = *enforced;
    }
    return *principals_enforced;
  };
  // As root, before any uid is handed out, a key or state directory of a
  // band uid the record does not give its agent refuses the start.
  if (root)
    if (auto owners = refuse_unrecorded_owners(band, key_root, config.agents); !owners)
      co_return std::unexpected(std::move(owners.error()));
  KeptUids kept;
  if (root && !config.agents.empty()) {
    auto recorded = recorded_key_uids(band, key_root, config.agents);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    kept = std::move(*recorded);
    if (!kept.recorded.empty()) {
      auto enforced = read_principals_enforced();
      if (!enforced) co_return std::unexpected(std::move(enforced.error()));
      if (*enforced) {
        auto taken = co_await take_back_key_owners(ex_, band, key_root, config.agents, kept);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
      }
    }
  }

  // The orchestrator's own principal, once per supervisor: a later launch
  // reuses it.
  if (!shared_infra_uid_ && root) {
    auto enforced = read_principals_enforced();
    if (!enforced) co_return std::unexpected(std::move(enforced.error()));
    if (*enforced) {
      // Its directory, once given: a start after a kill gives it the uid that
      // still owns it.
      const std::filesystem::path ready_place[] = {uid_band::record_place(config.orchestrator.socket_dir / "ready")};
      auto uid = band.allocate(kept.keep, ready_place);
      if (!uid) co_return std::unexpected(band_refusal("uid_band orchestrator: ", uid.error(), band));
      log::info(kLogTarget, "allocated the unseal orchestrator's shared-infra principal UID",
                {log::field("uid", static_cast<std::uint64_t>(*uid))});
      shared_infra_uid_ = *uid;
      // The directory it is given below, in the host's record before it is
      // made: a killed run leaves it, and the uid goes to no one else while
      // it is there.
      if (const auto& record = band.record())
        if (auto written = record->write(*uid, {std::nullopt, {ready_place[0]}}); !written)
          co_return std::unexpected(SupervisorError::config_invalid(fmt::format(
              "uid_band orchestrator: {} \u2014 refusing to give a principal a uid the host's record does not know "
              "of",
              written.error().message())));
      const std::string socket_dir = config.orchestrator.socket_dir.string();
      if (auto granted = grant_traverse_if_root(socket_dir); !granted)
        co_return std::unexpected(SupervisorError::config_invalid(
            fmt::format("cannot grant traverse on the orchestrator's socket dir {}: {}", socket_dir,
                        brelk::os_error_text(granted.error()))));
      const std::string ready_dir = (config.orchestrator.socket_dir / "ready").string();
      found_orch_entries_.erase("ready");
      if (auto handed = create_principal_dir(ready_dir, *uid, 0700); !handed)
        co_return std::unexpected(SupervisorError::config_invalid(fmt::format(
            "cannot give the orchestrator's readiness dir {} to its principal uid {}: {} \u2014 refusing to start it "
            "into a directory it cannot write",
            ready_dir, *uid, handed.error().message())));
      log::info(kLogTarget, "handed the orchestrator's socket dir to its shared-infra principal",
                {log::field("uid", static_cast<std::uint64_t>(*uid)), log::field("dir", socket_dir)});
    }
  }

  std::unordered_map<std::string, PrincipalSet> principal_table;
  std::vector<GroupPrincipals> resolved;
  std::vector<std::string> peer_list;
  std::vector<std::pair<brelk::Uuid, std::uint32_t>> listener_requests;
  for (const auto& a : config.agents) {
    ResolveContext ctx{band, config.ipc_dir, shared_infra_uid_, control_plane_uid_, resolved, kept.keep};
    std::optional<uid_band::PrincipalLease> kept_cred;
    if (auto node = kept.leases.extract(a.agent_id)) kept_cred = std::move(node.mapped());
    auto set = resolve_sandbox(ctx, a, std::move(kept_cred));
    if (!set) co_return std::unexpected(std::move(set.error()));
    // Nothing is launched, and no key or state directory re-owned, while
    // an agent's keys belong to another uid than the one it would run as.
    if (root) {
      const std::uint32_t run_as = set->cred ? set->cred->uid : ::geteuid();
      const auto why = kept.why_not.find(a.agent_id);
      const auto recorded = kept.recorded.find(a.agent_id);
      if (auto fits = check_key_places(
              a, key_root, run_as,
              recorded == kept.recorded.end() ? std::nullopt : std::optional<std::uint32_t>(recorded->second),
              why == kept.why_not.end() ? std::string_view{} : why->second, band);
          !fits)
        co_return std::unexpected(std::move(fits.error()));
      if (auto recorded_set = record_principals(band, a, *set, config.ipc_dir, key_root); !recorded_set)
        co_return std::unexpected(std::move(recorded_set.error()));
    }
    if (set->cred) {
      peer_list.push_back(orch_peer_uid_pair(a.auth_uuid, set->cred->uid));
      listener_requests.emplace_back(a.auth_uuid, set->cred->uid);
    }
    resolved.push_back(set->principals(a.agent_id));
    principal_table.insert_or_assign(a.agent_id, std::move(*set));
  }

  // The orchestrator's directories are this run's from here on.
  found_orch_entries_.clear();
  auto listeners = bind_unseal_listeners(config.orchestrator.socket_dir, listener_requests);
  if (!listeners) co_return std::unexpected(std::move(listeners.error()));

  // A readiness file left by an earlier run must not pass for this one.
  (void)co_await vesk_unseal_orch::paths::remove_readiness_file(config.orchestrator.socket_dir.string());

  auto orchestrator = spawn_orchestrator(config.orchestrator, config.employee_id, config.org_id, join(auth_uuids),
                                         join(peer_list), shared_infra_uid_, *listeners);
  if (!orchestrator) co_return std::unexpected(std::move(orchestrator.error()));
  // The orchestrator holds its inherited copies now.
  listeners->clear();
  orchestrator_.emplace(std::move(*orchestrator));

  if (auto ready = co_await wait_for_orchestrator_ready(kOrchestratorReadyLimit); !ready)
    co_return std::unexpected(std::move(ready.error()));
  log::info(kLogTarget, "Orchestrator ready",
            {log::field("employee", config.employee_id),
             log::field("authenticators", static_cast<std::uint64_t>(config.agents.size()))});

  // One group after another, in configuration order; a failing group ends
  // the launch, and the supervisor's drop stops what earlier ones started.
  const config::RegistrationConfig* registration = config.registration ? &*config.registration : nullptr;
  for (const auto& a : config.agents) {
    std::optional<PrincipalSet> set;
    if (auto node = principal_table.extract(a.agent_id)) set = std::move(node.mapped());
    // The agent's directory is this run's from here on.
    found_ipc_entries_.erase(a.agent_id);
    auto group = co_await spawn_agent_group(a, std::move(set), config.ipc_dir, config.org_id, registration);
    if (!group) co_return std::unexpected(std::move(group.error()));
    groups_.insert_or_assign(a.agent_id, std::move(*group));
  }
  log::info(kLogTarget, "All agent groups launched",
            {log::field("agents", static_cast<std::uint64_t>(config.agents.size()))});
  co_return std::expected<void, SupervisorError>{};
}

asio::awaitable<std::expected<void, SupervisorError>> Supervisor::wait_for_orchestrator_ready(
    std::chrono::seconds limit) {
  const std::string path = vesk_unseal_orch::paths::readiness_file_path(orch_socket_dir_.string());
  const auto deadline = Clock::now() + limit;
  asio::steady_timer sleep(ex_);
  for (;;) {
    // On the runtime's pool for blocking work; an error of the test counts
    // as not there yet.
    if (auto there = co_await brelk::async::run_blocking([&path] { return launch_steps::path_exists(path); });
        there && *there)
      co_return std::expected<void, SupervisorError>{};
    if (orchestrator_) {
      if (auto st = orchestrator_->try_wait(); st && st->has_value())
        co_return std::unexpected(SupervisorError::orchestrator_exited((*st)->text()));
    }
    if (Clock::now() > deadline) co_return std::unexpected(SupervisorError::socket_wait_timeout(path));
    sleep.expires_after(launch_steps::kReadyPoll);
    co_await sleep.async_wait(asio::use_awaitable);
  }
}

}  // namespace vesk_supervisor::graph
