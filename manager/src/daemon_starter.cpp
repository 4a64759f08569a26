// The commented starter operator environment file that `daemon install`
// writes when none exists. Every line is a comment: it assigns nothing until
// the operator removes the "# " in front of an example line.
#include "manager/daemon/daemon.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {

// Raw string with the delimiter `starter`, so quotes, backslashes and `)` in the text, such as
// those in the grep pattern near the end, need no escaping; only `)starter"` closes it. The text
// begins right after the opening bracket, so its first byte is `#`, and it ends with a newline.
// Any line added here has to start with `#`, or the file would no longer be all comments. An
// example assignment keeps exactly one `# ` before its key: removing those two characters from `#
// VESK_KEYSTORE_MODE=file` leaves `VESK_KEYSTORE_MODE=file`, with no indent or prose around it.
const std::string_view kStarterEnvFile = R"starter(# brelk agent-host daemon environment.
#
# This file is read by the service manager before the agent host starts: on
# Linux, systemd applies it to the user unit brelk-agent.service through its
# `EnvironmentFile=` line, and the supervisor and every daemon it spawns read
# their settings from the environment that results.
#
# The file is live. An empty file is a misconfiguration, not a default: the
# agent host then starts with none of the settings below.
#
# It is parsed by key and value, never run as a shell script. A line that
# cannot be read makes the reader refuse to start and name the line number,
# so a typo shows up as one readable refusal rather than as a half-applied
# configuration.
#
# Where it lives: ~/.brelk/agent.env for the user service that
# `brelk-manager daemon install` writes. `install` writes this starter only
# when no file is there; it never reads, changes or reports an existing one,
# so your edits survive every reinstall.
#
# After an edit, restart the service so that it reads the file again:
#   brelk-manager daemon stop
#   brelk-manager daemon start
# `brelk-manager daemon status` then shows whether it came back up, and
# `brelk-manager daemon logs` shows why when it did not.
#
# Keep the file private: it may hold a bearer credential (see
# VESK_ASSEMBLER_RSV_AUTH_TOKEN below). `install` creates it readable by its
# owner only; keep it that way when you copy or replace it.
#
# Write plain `KEY=value`, one per line. No `export`, no quoting rules, no
# shell substitution; `#` starts a comment.
#
# A few consequences of that rule:
#   - spaces around the `=` and at the ends of a line are ignored;
#   - a value may be wrapped in single or double quotes to keep leading or
#     trailing spaces; nothing inside the quotes is interpreted;
#   - `#` only starts a comment at the beginning of a line: in a value it is
#     an ordinary character;
#   - names are letters, digits and `_`, and do not start with a digit;
#   - a value may not hold a tab or another control character;
#   - when a key appears twice, the later line wins.
#
# -- the keys, and which of them you actually have to set --------------------
#
# Each key below says what happens when it is absent, so that nothing else
# has to be consulted. Remove the "# " in front of an example line to set it.
#
# VESK_CAA_ORCHESTRATOR_URL -- OPTIONAL, and the switch for the current (CAA)
#   model.
#   Setting it turns on the supervisor's outbound channel to the admin
#   orchestrator. The orchestrator resolves which agents the employee is
#   entitled to, and delivers each agent's class manifest and the
#   resource-server allowlists that go with it.
#   Absent: supervisor-initiated registration only; no entitlements or
#   manifests are fetched.
#   This value can never be delivered over that channel itself, because the
#   identity provider has to be reached first; it has to be set here.
#   The port 7443 below is the orchestrator's usual one.
# VESK_CAA_ORCHESTRATOR_URL=https://orchestrator.example.com:7443
#
# The IdP endpoint -- REQUIRED wherever VESK_CAA_ORCHESTRATOR_URL is set
#   It is not a key of this file. It is `orchestrator.idp_endpoint` in the
#   supervisor's configuration file, which the supervisor forwards to the
#   unseal orchestrator as BRELK_IDP_ENDPOINT.
#   It must be set locally: the orchestrator channel cannot deliver it,
#   since reaching the orchestrator needs the identity provider first.
#
# VESK_SUPERVISOR_ORG_ID -- CONDITIONALLY REQUIRED, an env fallback only.
#   Fills the configuration file's `org_id` when that is blank.
#   A non-empty value in the configuration file wins over this key.
#   Blank from both sources is refused at start-up.
#   Set it here when every host of the organisation shares one configuration
#   file whose `org_id` is left blank.
# VESK_SUPERVISOR_ORG_ID=<org id, minted by the Brelk admin console>
#
# VESK_SUPERVISOR_EMPLOYEE_ID -- CONDITIONALLY REQUIRED, an env fallback
#   only.
#   The same rules for `employee_id`: fills the configuration file's value
#   when that is blank, a non-empty file value wins, and blank from both
#   sources is refused at start-up. With the org id above, this lets one
#   shared configuration file serve every host without a per-host edit.
# VESK_SUPERVISOR_EMPLOYEE_ID=<employee id, verified by the IdP over SSO>
#
# VESK_AS_URL -- OPTIONAL, and the switch the next three hang off.
#   The direct registration of each agent's authenticator with the
#   authorization server.
#   Setting it turns registration on. With registration on, the next two
#   keys become mandatory and a memory key store is refused.
#   Unset: a non-registering host.
#   A value that is not https (but for a loopback host), or that is
#   malformed, is refused at start-up. A development server on the loopback
#   interface may be reached over plain http://127.0.0.1:<port>.
# VESK_AS_URL=https://as.example.com
#
# VESK_AUTH_ADMIN_AUTH_URL -- REQUIRED whenever VESK_AS_URL is set.
#   The admin authenticator that issues org tokens.
#   One of VESK_AS_URL and this key set without the other makes the
#   authenticator exit at start-up.
# VESK_AUTH_ADMIN_AUTH_URL=https://admin-auth.example.com
#
# VESK_PINNED_IK_SP_HEX -- REQUIRED whenever VESK_AS_URL is set.
#   Comma-separated hex pins of the authorization server's identity key:
#   the current pin first, previous pins after it (kept during a rotation).
#   Absent with registration on: fatal at start-up.
#   Absent with registration off: falls back to an all-zero value.
#   Malformed: fatal in both modes.
#   The authenticator accepts the server's identity key when it matches any
#   pin in the list, so a rotation needs no simultaneous restart.
# VESK_PINNED_IK_SP_HEX=<current hex>[,<previous hex>]
#
# VESK_KEYSTORE_MODE -- read this one as REQUIRED, set to `file`.
#   Unset defaults to `memory`, which is refused with registration on and
#   loses every key at each restart otherwise.
#   VESK_KEYSTORE_DEV_MODE set to true opts into the non-durable store for
#   tests; it is ignored under VESK_PRODUCTION_MODE.
#   With `file`, agent keys survive a restart of the service.
# VESK_KEYSTORE_MODE=file
#
# VESK_ASSEMBLER_RSV_PROXY_URL -- OPTIONAL.
#   The resource-server proxy endpoint that OAuth-protected tool calls go
#   through.
#   Unset: such a call fails rather than going directly to its destination.
#   Failing is deliberate: a tool call that quietly bypassed the verifier
#   would carry the agent's credentials to a server nobody vetted.
# VESK_ASSEMBLER_RSV_PROXY_URL=https://rsv.example.com/proxy
#
# VESK_ASSEMBLER_RSV_AUTH_TOKEN -- CREDENTIAL. Conditionally required.
#   Needed only beside VESK_ASSEMBLER_RSV_PROXY_URL, when the verifier is
#   reached over TCP.
#   Absent for a verifier gated by a Unix socket's peer credentials.
#   Rotate it like a password: a copy of this file is a copy of the token.
#   It is a bearer credential, which is why this file is to be mode 0600
#   and owned by the service account. The supervisor reads it and removes it
#   from the assembler's environment.
# VESK_ASSEMBLER_RSV_AUTH_TOKEN=<bearer token>
#
# VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX -- OPTIONAL, DEV/DEMO ONLY.
#   Exactly 64 hex characters (32 bytes) that stand in for the unseal
#   orchestrator's master key where no orchestrator runs.
#   Consulted only when VESK_AUTH_EIB_SOCK is set.
#   Refused under VESK_PRODUCTION_MODE.
#   Anyone who can read this key can open every sealed item it protects, so
#   never copy a production secret here.
# VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX=<64 hex chars>
#
# -- precedence ----------------------------------------------------------------
#
# When the supervisor's configuration file has a `[registration]` section,
# its values are handed to every authenticator and override the first four
# keys of this file. The starter configuration has no such section, so
# until one is added this file decides.
# The other keys of this file are never overridden that way.
#
# Variables set in this file replace variables of the same name that the
# service manager's own environment already holds.
#
# -- checking your edits ---------------------------------------------------------
#
# A quick way to check the file before a restart is to look for lines that
# do not have the `KEY=value` shape:
#   grep -nEv '^[[:space:]]*(#|$|[A-Za-z_][A-Za-z0-9_]*[[:space:]]*=)' ~/.brelk/agent.env
# Every line it prints would be refused (an `export ` line is refused too).
)starter";

}  // namespace brelk_manager::subcommands::manager::commands::daemon
