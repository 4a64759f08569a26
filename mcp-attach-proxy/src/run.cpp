#include "mcp_attach_proxy/run.hpp"

#include <optional>

#include <fmt/format.h>

#include "class_manifest/admin_key.hpp"
#include "common/async_daemon.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "common/option_scan.hpp"
#include "console_sink/denial_event.hpp"
#include "mcp_attach_proxy/routing.hpp"
#include "mcp_attach_proxy/seat.hpp"
#include "mcp_attach_proxy/server.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/socket.hpp"
#include "sdk_ipc/connection.hpp"

namespace vesk_mcp_attach_proxy::server {

namespace log = brelk::log;
using log::field;

namespace {

constexpr std::string_view kKeyVar = vesk_class_manifest::kAdminVerifyKeyVars[0];
constexpr std::string_view kKeyVarOld = vesk_class_manifest::kAdminVerifyKeyVars[1];
constexpr std::string_view kKeyVarOlder = vesk_class_manifest::kAdminVerifyKeyVars[2];
constexpr std::string_view kUnsignedSwitch = brelk::vars::VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST;
constexpr std::string_view kUnhardenedSwitch = brelk::vars::VESK_ALLOW_UNHARDENED_DEV;

struct Options {
  std::optional<std::string> org, agent, routes, socket, manifest, acting_for_user;
};

std::unexpected<brelk::Error> fail(std::string text) { return std::unexpected(brelk::Error(std::move(text))); }

// The admin verification key under its current name or one of the two older
// ones (with a warning naming the one used).
std::optional<std::string> admin_verify_key(const brelk::env::Snapshot& settings) {
  static const brelk::env::Renamed setting(
      kKeyVar, {kKeyVarOld, kKeyVarOlder},
      brelk::env::Deprecation(kLogTarget,
                              "class-manifest admin VERIFICATION key read from a deprecated variable name; "
                              "re-provision this host. The value is unchanged — only the name is, to say that this "
                              "key verifies and cannot sign"));
  auto found = settings.renamed(setting);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::expected<routing::AttachRoutingConfig, brelk::Error> resolve_routing(const Options& o,
                                                                         const brelk::env::Snapshot& settings) {
  if (!o.manifest) {
    auto enforced = vesk_proc_hardening::control_enforced(kUnsignedSwitch);
    if (!enforced) return fail(enforced.error().message());
    if (*enforced) {
      return fail(
          "brelk-manager mcp: --manifest <path> --org <org_id> is required in hardened mode (set "
          "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=1 to use a dev-mode --routes file instead)");
    }
    if (!o.routes) return fail("brelk-manager mcp: --routes <file> is required (dev-mode route table, no --manifest configured)");
    log::warn(kLogTarget, "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST=1: loading dev-mode local route table (NOT FOR PRODUCTION)",
              {field("path", *o.routes)});
    auto table = routing::load_routing_file(*o.routes);
    if (!table) return fail(table.error().message());
    return std::move(*table);
  }
  if (!o.org) return fail("brelk-manager mcp: --org <org_id> is required with --manifest");
  auto hex = admin_verify_key(settings);
  if (!hex) {
    return fail(fmt::format("brelk-manager mcp: {} is required with --manifest (the deprecated {} and {} are still accepted)",
                            kKeyVar, kKeyVarOld, kKeyVarOlder));
  }
  auto key = vesk_class_manifest::decode_admin_key_hex(*hex);
  if (!key) return fail(fmt::format("{}: {}", kKeyVar, key.error().message()));
  auto table = routing::load_production_routing_any(*o.manifest, *key, *o.org, *o.agent);
  if (!table) return fail(table.error().message());
  return std::move(*table);
}

}  // namespace

std::expected<void, brelk::Error> run_attach_proxy(const std::vector<std::string>& args) {
  // The proxy runs as the agent's own uid with the person's seat and the
  // denial sink's token in hand: non-dumpable, no process of that uid may
  // trace it, copy its descriptors (pidfd_getfd) or read its environment and
  // memory through /proc. Only a developer opt-out in force leaves it
  // dumpable; a switch that cannot be read counts as hardened here and is
  // refused below, where the gates read it.
  if (vesk_proc_hardening::hardening_enforced().value_or(true)) {
    if (auto made = vesk_proc_hardening::linux::set_no_dumpable("mcp"); !made)
      return fail("brelk-manager mcp: " + made.error().message());
  }

  Options o;
  const brelk::OptionSlot slots[] = {{"--org", &o.org},         {"--agent", &o.agent},       {"--routes", &o.routes},
                                     {"--socket", &o.socket},   {"--manifest", &o.manifest}, {"--acting-for-user", &o.acting_for_user}};
  (void)brelk::scan_options(args, 0, slots);  // other words are skipped

  if (!o.agent) return fail("brelk-manager mcp: --agent <class> is required");
  // Every setting of the role is read here, once; the snapshot is wiped as
  // soon as the settings are built.
  auto settings = brelk::env::Snapshot::capture();
  std::optional<std::string> socket = o.socket ? o.socket : settings.raw(brelk::vars::VESK_ASSEMBLER_SOCK);
  if (!socket) return fail("brelk-manager mcp: no Assembler socket (pass --socket or set VESK_ASSEMBLER_SOCK)");
  auto routes = resolve_routing(o, settings);
  if (!routes) return std::unexpected(std::move(routes.error()));
  const std::uint64_t tools = routes->tools.size();

  // One thread: every wait of the proxy is asynchronous (the seat, standard
  // input, the assembler and the upstream), so nothing here needs a second.
  constexpr brelk::async::DaemonRuntime kOneThread{.threads = 1, .one_strand = false};

  auto listener = seat::seat_listener(settings.raw(seat::kListenFdVar));
  if (!listener) return fail(listener.error().message());
  // Set but not UTF-8 is refused: read as unset, the assembler's uid would
  // be inferred from the socket's owner instead of checked against it.
  auto expected_uid = settings.utf8_or_refuse(vesk_sdk_ipc::kExpectedUidVar);
  if (!expected_uid) return fail(expected_uid.error().message());
  seat::Inputs inputs{*o.agent,
                      *socket,
                      std::move(*routes),
                      o.acting_for_user,
                      std::move(*expected_uid),
                      denial_sink::target(settings)};
  settings = brelk::env::Snapshot{};

  std::expected<void, brelk::Error> result;
  if (!*listener) {
    auto enforced = vesk_proc_hardening::control_enforced(kUnhardenedSwitch);
    if (!enforced) return fail(enforced.error().message());
    if (*enforced) {
      return fail(
          "brelk-manager mcp: the stdio transport is DEVELOPER MODE ONLY and is refused in hardened mode — it has no "
          "peer to authenticate, so whoever spawns it is trusted implicitly (ADR-0031 Amendment 1 D-31-8). The "
          "conformant transport is the supervisor-spawned attach seat: add an `attach` block to this agent's "
          "supervisor config. To run stdio on a single-user developer host, set VESK_ALLOW_UNHARDENED_DEV=1.");
    }
    log::warn(kLogTarget,
              "VESK_ALLOW_UNHARDENED_DEV=1: serving the attach proxy over stdio, which authenticates NO peer "
              "(developer-mode single-user hosts only, NOT FOR PRODUCTION)",
              {field("agent_class", *o.agent), field("socket", *socket), field("tools", tools)});
    result = brelk::async::run_daemon(kOneThread, [&] { return seat::serve_stdio(std::move(inputs)); });
  } else {
    // Every refusal from here on closes the inherited descriptor (the
    // listener's owner) before the run fails.
    auto enforced = vesk_proc_hardening::control_enforced(kUnhardenedSwitch);
    if (!enforced) return fail(enforced.error().message());
    auto subject = vesk_proc_hardening::require_peer_uid(brelk::vars::VESK_ATTACH_SEAT_SUBJECT_UID, *enforced);
    if (!subject) return fail("attach seat: " + subject.error().message());
    log::info(kLogTarget, "starting VESK no-wrap attach proxy on the supervisor-provisioned SEAT (ADR-0031 Lane B, Amendment 1 D-31-7/8)",
              {field("agent_class", *o.agent), field("socket", *socket), field("tools", tools),
               field("subject_os_uid", *subject)});
    result = brelk::async::run_daemon(kOneThread,
                                      [&] { return seat::serve_seat(std::move(**listener), *subject, std::move(inputs)); });
  }
  return result;
}

}  // namespace vesk_mcp_attach_proxy::server
