/*
 * Builds the text report on the manager's local state, and clears that state on logout. Both paths
 * open the configured state directory first and return failures as values, with no partial result.
 * The report joins the session record, the enrollment records and a few configuration values into
 * one string. Logout works in a fixed order: tokens leave the key store first and the state
 * directory is wiped last, since the file-backed key store sits inside that directory.
 */
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "manager/mgr/commands.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"

namespace brelk_manager::subcommands::manager::commands {
namespace {

std::string shown(std::chrono::system_clock::time_point t) {
  return brelk::rfc3339_utc(t, brelk::Fraction::Shortest, brelk::UtcMark::Offset);
}
// Lossy on purpose: a path whose bytes are not UTF-8 can still be printed. The result is for
// reading and must not be used to open the file.
std::string display(const std::filesystem::path& p) { return brelk::utf8_lossy(p.native()); }

}  // namespace

// Takes the time as an argument, so one instant decides both the live or expired label and the
// seconds left.
std::expected<std::string, brelk::Error> status::run_at(const config::ManagerConfig& cfg,
                                                        std::chrono::system_clock::time_point now) {
  auto dir = state::StateDir::open(cfg.state_dir);
  if (!dir) return std::unexpected(dir.error().to_error().context("opening state dir"));
  std::string out = "vesk-manager status\n===================\n\nCredential mode: device-flow (OIDC)\n";
  out += fmt::format("  discovery: {}\n  client_id: {}\n\n", cfg.credential_mode.discovery_url,
                     cfg.credential_mode.client_id);
  // Two layers to unwrap: the outer one fails when the record cannot be read, the inner one is
  // empty when no session is stored. The second case is a normal report, not an error.
  auto session = dir->read_session();
  if (!session) return std::unexpected(session.error().to_error());
  if (!*session) {
    out += "Session: none (next enroll will run the device flow)\n";
  } else {
    const auto& s = **session;
    // Strictly later than now: a token that expires at this very instant is shown as expired.
    const bool live = s.id_token_exp > now;
    out += fmt::format("Session: {}\n  sub: {}\n  issuer: {}\n", live ? "live" : "expired", s.sub, s.idp_issuer);
    // The cast cuts towards zero: 90.7 seconds left prints "in 90s", and the last part-second
    // prints "in 0s" while the session still counts as live.
    const std::string left =
        live ? fmt::format("in {}s", std::chrono::duration_cast<std::chrono::seconds>(s.id_token_exp - now).count())
             : std::string("expired");
    out += fmt::format("  id_token expires: {} ({})\n  refresh_token cached: {}\n", shown(s.id_token_exp), left,
                       s.has_refresh_token);
  }
  auto records = dir->list_enrollments();
  if (!records) return std::unexpected(records.error().to_error());
  out += "\nEnrolled agent classes:\n";
  if (records->empty()) out += "  (none)\n";
  for (const auto& r : *records)
    out += fmt::format("  - {} @ {}  audit_id={} subject={} enrolled_at={}\n", r.agent_class, r.hostname, r.audit_id,
                       r.subject, shown(r.enrolled_at));
  out += fmt::format("\nState dir: {}\nCAA endpoint: {}\nIPC socket: {}\n", display(dir->root()),
                     cfg.caa_enrollment_url, display(cfg.ipc_socket_path));
  return out;
}

std::expected<std::string, brelk::Error> status::run(const config::ManagerConfig& cfg) {
  return run_at(cfg, std::chrono::system_clock::now());
}

std::expected<std::string, brelk::Error> logout::run(const config::ManagerConfig& cfg) {
  constexpr std::string_view kLogoutTarget = "brelk_manager::subcommands::manager::commands::logout";
  auto dir = state::StateDir::open(cfg.state_dir);
  if (!dir) return std::unexpected(dir.error().to_error().context("opening state dir"));
  auto store = keystore::open_default_store(dir->root() / ".keystore");
  // Decides how failures below are handled. With the file store they are logged and logout goes on
  // to the wipe; with another store they end logout before the wipe, so the state directory is
  // still there for the next try.
  const bool file_store = dynamic_cast<keystore::EncryptedFileStore*>(store.get()) != nullptr;
  auto not_cleared = [&](const std::string& why) {
    // The wipe below removes the file store with the directory, so a damaged
    // record must not keep the user from logging out.
    brelk::log::warn(kLogoutTarget, "token store not cleared; its files go with the state directory",
                     {brelk::log::field("error", why)});
  };
  auto session = dir->read_session();
  if (!session) {
    if (!file_store) return std::unexpected(session.error().to_error());
    not_cleared(session.error().message());
  } else {
    // Every stored token goes, not only the recorded session's: a run that
    // ended between storing its tokens and writing its session record, or a
    // session replaced by another subject's, leaves tokens no record names.
    auto removed = store->remove_all();
    if (!removed) {
      if (!file_store) return std::unexpected(brelk::Error(fmt::format("keystore delete: {}", removed.error().text())));
      not_cleared(removed.error().text());
    } else if (*removed == 0) {
      brelk::log::info(kLogoutTarget, "no cached tokens were stored", {brelk::log::field("keystore", store->label())});
    } else {
      brelk::log::info(kLogoutTarget, "cached tokens deleted",
                       {brelk::log::field("keystore", store->label()), brelk::log::field("count", *removed)});
    }
  }
  // Must stay last: the session record and the file store are both read from this directory above.
  if (auto w = dir->wipe(); !w) return std::unexpected(w.error().to_error().context("wiping state dir"));
  return fmt::format("Local state cleared. State dir {} removed; cached tokens deleted from {}.", display(cfg.state_dir),
                     store->label());
}

}  // namespace brelk_manager::subcommands::manager::commands
