/*
 * Decides whether an agent's program may be launched, by checking its digest against the selectors
 * a signed class manifest allows. The digest is either the one declared in the agent's
 * configuration or one hashed from the file. In the second case the hashed descriptor stays open
 * in a move-only holder and is returned with the manifest's egress lanes, so the launch can
 * execute that descriptor instead of looking the path up again. One switch, read at the start of
 * each check, decides whether absent configuration refuses the launch or is only warned about.
 */
#include "supervisor/workload_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "class_manifest/admin_key.hpp"
#include "class_manifest/loader.hpp"
#include "common/codec.hpp"
#include "common/env_names.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "proc_hardening/env.hpp"
#include "supervisor/launch_commands.hpp"

namespace vesk_supervisor::graph {
namespace workload_detail {
namespace {

using brelk::log::field;

std::string quoted_path(const std::filesystem::path& p) { return brelk::quoted(brelk::utf8_lossy(p.native())); }

// The interpreter named on a "#!" first line, or nothing for any other file.
std::optional<std::string> script_interpreter(int fd) {
  // The kernel reads at most this much of a "#!" line.
  char head[256];
  ssize_t n;
  do {
    // Reading at offset 0 with pread leaves the descriptor's own position unmoved, so this peek
    // does not shift a later sequential read.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  // A failed read (n is -1) and a file shorter than two bytes both count as "not a script"; past
  // this point n - 2 cannot wrap.
  if (n < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
  const std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
  // A "#!" with nothing but blanks after it gives an empty name, which stays distinct from the
  // nullopt of a file that is no script.
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::string();
  // For "#! /bin/sh -e" the line is " /bin/sh -e": start is 1, end is 8, and the result is
  // "/bin/sh", without its argument. If no blank or newline follows within the bytes read, the
  // name runs to their end.
  const auto end = line.find_first_of(" \t\n", start);
  return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// "Hardened mode" in this check's refusals means its own switch,
// VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST, is off; the development switches
// of the rest of the host (those `make run` sets) do not relax it. When one
// of them is on, the refusal alone reads as if the whole host were
// hardened, so the switch that decides is named beside it.
void name_the_deciding_switch(const std::string& agent_id) {
  std::string relaxed;
  for (std::string_view name : {brelk::vars::VESK_ALLOW_UNHARDENED_DEV, brelk::vars::VESK_DEV_ALLOW_SHARED_UID,
                                brelk::vars::VESK_DEV_ALLOW_NO_SANDBOX, brelk::vars::VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS}) {
    auto enforced = vesk_proc_hardening::control_enforced(name);
    // A switch whose setting cannot be read is left out, like one still enforced: the warning
    // lists only those known to be relaxed.
    if (!enforced || *enforced) continue;
    if (!relaxed.empty()) relaxed += ", ";
    relaxed += name;
  }
  if (relaxed.empty()) return;
  brelk::log::warn(kGraphLogTarget,
                   fmt::format("the workload check below is in hardened mode because "
                               "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST is not set; the development switches that are "
                               "set ({}) do not relax it. Configure a signed class manifest for the agent "
                               "(class_manifest_admin_verify_key_hex, and class_manifest_path or one under "
                               "manifest_dir/<org_id>/), or set VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=1 for "
                               "development",
                               relaxed),
                   {field("agent", agent_id)});
}

}  // namespace
}  // namespace workload_detail

using namespace workload_detail;

// One object owns the descriptor at a time: the one held here is closed first, and the source is
// set to -1 so its destructor closes nothing. Without the self-check, a self-move would close the
// descriptor and lose it.
MeasuredExec& MeasuredExec::operator=(MeasuredExec&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    interpreter_ = std::move(other.interpreter_);
    other.fd_ = -1;
  }
  return *this;
}

MeasuredExec::~MeasuredExec() {
  if (fd_ >= 0) ::close(fd_);
}

// The name resolves in whichever process uses it, so the descriptor must be open there under the
// same number: 7 gives "/proc/self/fd/7".
std::string MeasuredExec::exec_path() const { return "/proc/self/fd/" + std::to_string(fd_); }


// The interpreter, the size and the digest are all taken from one open descriptor, so they
// describe the same file even if another is renamed over the path meanwhile.
std::expected<Measurement, brelk::Error> open_and_measure(const std::filesystem::path& path) {
  const std::string shown = quoted_path(path);
  // A regular file only: a FIFO at the path would hold the launch, and what
  // is measured must be what is executed.
  auto opened = brelk::open_regular_file(path, O_RDONLY);
  if (!opened)
    return std::unexpected(brelk::Error(fmt::format("open {}: {}", shown, brelk::os_error_text(opened.error()))));
  int fd = *opened;
  if (fd <= 3) {
    // The agent's chat socket is put at 3 in the child: keep clear of it.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    // Saved before the close below, which may overwrite errno. The low descriptor is closed
    // whether or not the duplication worked.
    const int err = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(brelk::Error(fmt::format("open {}: {}", shown, brelk::os_error_text(err))));
    fd = moved;
  }
  // From here exec owns the descriptor, so each early return below closes it.
  MeasuredExec exec(path, fd, script_interpreter(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(brelk::Error(fmt::format("stat {}: {}", shown, brelk::os_error_text(errno))));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(brelk::Error(fmt::format("workload artifact {} is zero-length", shown)));
  // Checked before hashing, so an oversized file is refused without being read through; one of
  // exactly the cap passes.
  if (size > kMaxWorkloadBytes)
    return std::unexpected(brelk::Error(
        fmt::format("workload artifact {} is {} bytes, exceeds the {}-byte cap", shown, size, kMaxWorkloadBytes)));
  auto digest = brelk::sha256_fd(fd);
  if (!digest)
    return std::unexpected(
        brelk::Error(fmt::format("read {}: {}", shown, brelk::os_error_text(digest.error().value()))));
  // The "sha256:" prefix is part of the value: a declared digest is compared with this whole
  // string, so one written without the prefix does not match.
  return Measurement{"sha256:" + brelk::codec::hex_encode(*digest), std::move(exec)};
}

std::expected<WorkloadIdentity, SupervisorError> verify_workload_code_identity(
    const config::AgentConfig& agent, std::string_view org_id, const std::optional<std::string>& admin_key_hex,
    const std::optional<std::filesystem::path>& manifest_dir) {
  auto refuse = [&](const std::string& reason) {
    return std::unexpected(SupervisorError::workload_refused(agent.agent_id, reason));
  };
  // For refusals that the development switch would have lifted; failures such as a bad key or a
  // digest mismatch use the plain form, since they refuse in either mode.
  auto refuse_hardened = [&](const std::string& reason) {
    name_the_deciding_switch(agent.agent_id);
    return refuse(reason);
  };
  auto check = vesk_proc_hardening::control_enforced(brelk::vars::VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST);
  // A switch that cannot be interpreted is a configuration error, not taken as either mode.
  if (!check) return std::unexpected(SupervisorError::config_invalid(check.error().message()));
  const bool hardened = *check;
  const std::filesystem::path agent_bin(agent.agent_bin);

  // Comes before the manifest lookup, so it applies even with no manifest configured. In
  // development it only warns, and the checks below still run.
  if (auto stem = config::bare_interpreter_stem(agent_bin)) {
    if (hardened)
      return refuse(fmt::format(
          "agent_bin {} is a bare interpreter ({}) — measuring it is not code identity (the exec target must BE the "
          "workload; AgentConfig carries no args/cwd/env, so the supervisor cannot even pass it a script). Ship a "
          "single directly-executable agent bundle (ADR-0063 D-2) and point agent_bin at that",
          brelk::quoted(agent.agent_bin), brelk::quoted(*stem)));
    brelk::log::warn(brelk::log::kAuditTarget,
                     "ADR-0063 D-6: agent_bin is a bare interpreter — the code-identity gate will hash the "
                     "INTERPRETER, not the agent, and no script can be passed to it. Dev only; REFUSED in hardened "
                     "mode",
                     {field("agent", agent.agent_id), field("agent_bin", agent.agent_bin), field("interpreter", *stem)});
  }

  const auto manifest_path = effective_manifest_path(agent, org_id, manifest_dir);
  // Either one missing is enough to count as unconfigured, since a manifest cannot be verified
  // without the key.
  if (!manifest_path || !admin_key_hex) {
    if (hardened)
      return refuse_hardened(
          "no class-manifest configured (class_manifest_admin_verify_key_hex and agent.class_manifest_path are "
          "required in hardened mode)");
    brelk::log::warn(kGraphLogTarget,
                     "ADR-0043 D43-2 code-identity check SKIPPED — no class-manifest configured (dev posture, "
                     "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=1)",
                     {field("agent", agent.agent_id)});
    return WorkloadIdentity{};
  }

  // Once both are configured, a key that does not decode or a manifest that does not load refuses
  // the launch in development too: the switch excuses absence, not failure.
  auto key = vesk_class_manifest::decode_admin_key_hex(*admin_key_hex);
  if (!key) return refuse("class_manifest_admin_verify_key_hex: " + key.error().message());
  auto loaded = vesk_class_manifest::load_signed_manifest_any(*manifest_path, *key, org_id, agent.agent_class);
  if (!loaded) return refuse(loaded.error().message());
  const auto& manifest = loaded->manifest;
  brelk::log::debug(kGraphLogTarget, "class manifest loaded and verified",
                    {field("agent", agent.agent_id), field("schema", "brelk/class-manifest/v2"),
                     field("version", manifest.version)});

  // Stays empty when llm_uid is set: no file is opened on that branch, and the declared digest
  // alone goes to the selector check.
  std::optional<MeasuredExec> measured;
  std::string digest;
  if (agent.llm_uid) {
    if (agent.workload_image_digest) {
      digest = *agent.workload_image_digest;
    } else if (hardened) {
      return refuse_hardened(
          "light/pod mode: workload_image_digest is required in hardened mode (declared by the container runtime; "
          "the measured path is heavy-mode only)");
    } else {
      brelk::log::warn(kGraphLogTarget,
                       "ADR-0043 D43-2 light-mode check SKIPPED — manifest present but no workload_image_digest "
                       "(dev/unhardened posture)",
                       {field("agent", agent.agent_id)});
      // The manifest was verified, so its egress lanes are still returned although no digest was
      // compared.
      return WorkloadIdentity{std::nullopt, manifest.runtime.egress.lanes};
    }
  } else {
    if (hardened && !agent_bin.is_absolute())
      return refuse_hardened(fmt::format(
          "heavy-mode agent_bin {} must be an absolute path in hardened mode (a bare/relative path is resolved via "
          "$PATH/CWD at exec, which can diverge from the measured file)",
          brelk::quoted(agent.agent_bin)));
    auto measurement = open_and_measure(agent_bin);
    if (!measurement)
      return refuse(
          fmt::format("measure workload {}: {}", brelk::quoted(agent.agent_bin), measurement.error().message()));
    // Declaring a digest is optional here, but one that is declared must equal the measured one in
    // both modes.
    if (agent.workload_image_digest && *agent.workload_image_digest != measurement->digest)
      return refuse(fmt::format(
          "declared workload_image_digest {} != measured {} (exec target does not match the pipeline-declared "
          "digest)",
          brelk::quoted(*agent.workload_image_digest), brelk::quoted(measurement->digest)));
    digest = measurement->digest;
    // Moving the holder out keeps the descriptor open after the measurement goes out of scope.
    measured.emplace(std::move(measurement->exec));
  }
  // Both branches meet here, and a digest outside the manifest's selectors is refused whatever the
  // switch says. On refusal, a measured descriptor is closed as the function returns.
  if (!manifest.runtime.allows_workload(digest))
    return refuse(fmt::format("workload digest {} is not in runtime.allowed_workload_selectors", brelk::quoted(digest)));
  return WorkloadIdentity{std::move(measured), manifest.runtime.egress.lanes};
}

}  // namespace vesk_supervisor::graph
