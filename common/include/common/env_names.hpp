// The one place that names each environment variable of the program: every
// reader, writer and log field takes the name from here, so a name is
// written once (scripts/check-env-table holds the sources to that and the
// README's tables to this list). An older name stays listed beside a note
// naming the current one. The manager's settings are the exception the
// README describes: each is read as BRELK_AGENT_MANAGER_<suffix>, then under
// its older names BRELK_MANAGER_<suffix> and VESK_MANAGER_<suffix>.
//
// Each name is a character array, usable wherever the literal was.
#pragma once

namespace brelk::vars {

// Declares one character array per environment variable, with the identifier and the text spelt
// alike, so a mistyped use fails to compile instead of looking up a variable nobody sets. Nothing
// here reads the environment: a constant converts to std::string_view and goes to a lookup such as
// Snapshot::raw, which finds the value. Being inline constexpr, each array is one object shared by
// all the sources that include it, and can initialise other constants, as VESK_LOG does for the
// logger's kFilterVariable. No constant depends on another, so their order means nothing to the
// compiler; they stand in plain byte order, where an underscore sorts after the capital letters.
inline constexpr char BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX[] =
    "BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX";
inline constexpr char BRELK_AGENT_CONFIG[] = "BRELK_AGENT_CONFIG";
inline constexpr char BRELK_AGENT_ID[] = "BRELK_AGENT_ID";
// The suffix here is CAA_ENROLLMENT_URL, so the manager's lookup tries this name, then
// BRELK_MANAGER_CAA_ENROLLMENT_URL, then VESK_MANAGER_CAA_ENROLLMENT_URL. The two older spellings
// are formed from the suffix and have no constant of their own, so a search of this list does not
// find them.
inline constexpr char BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL[] = "BRELK_AGENT_MANAGER_CAA_ENROLLMENT_URL";
inline constexpr char BRELK_AGENT_MANAGER_OIDC_CLIENT_ID[] = "BRELK_AGENT_MANAGER_OIDC_CLIENT_ID";
inline constexpr char BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL[] = "BRELK_AGENT_MANAGER_OIDC_DISCOVERY_URL";
inline constexpr char BRELK_AGENT_MANAGER_STATE_DIR[] = "BRELK_AGENT_MANAGER_STATE_DIR";
// Differs from VESK_ASSEMBLER_SOCK in its prefix alone, and neither carries an older-name note.
// They are two variables: setting one leaves the other unset.
inline constexpr char BRELK_ASSEMBLER_SOCK[] = "BRELK_ASSEMBLER_SOCK";
// The second of three spellings of one setting; VESK_CLASS_MANIFEST_ADMIN_KEY_HEX is the third. If
// the current name changes, the notes on both older ones have to change with it.
inline constexpr char BRELK_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX[] =
    "BRELK_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX";        // older name of BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX
inline constexpr char BRELK_CONFIG[] = "BRELK_CONFIG";  // older name of BRELK_AGENT_CONFIG
inline constexpr char BRELK_IDP_ENDPOINT[] = "BRELK_IDP_ENDPOINT";
inline constexpr char BRELK_IPC_DIR[] = "BRELK_IPC_DIR";
inline constexpr char BRELK_ORG_ID[] = "BRELK_ORG_ID";
inline constexpr char BRELK_PRINCIPAL_ALLOWLIST[] = "BRELK_PRINCIPAL_ALLOWLIST";
// The prefix does not tell whether a name is current. Many VESK_ names carry no older-name note,
// and VESK_AUTH_TQS_SOCK is itself the current name that another entry points to, so go by the
// notes and not by the prefix.
inline constexpr char VESK_AGENT_CLASS[] = "VESK_AGENT_CLASS";
inline constexpr char VESK_AGENT_EXPECTED_UID[] = "VESK_AGENT_EXPECTED_UID";
inline constexpr char VESK_AGENT_INSTANCE_ID[] = "VESK_AGENT_INSTANCE_ID";
inline constexpr char VESK_AGENT_NS_ISOLATION[] = "VESK_AGENT_NS_ISOLATION";
inline constexpr char VESK_AGENT_RECORD_TOKEN[] = "VESK_AGENT_RECORD_TOKEN";
inline constexpr char VESK_AGENT_RECORD_URL[] = "VESK_AGENT_RECORD_URL";
inline constexpr char VESK_AGENT_REX3DH_KID[] = "VESK_AGENT_REX3DH_KID";
inline constexpr char VESK_AGENT_REX3DH_SEED_KEY_ID[] = "VESK_AGENT_REX3DH_SEED_KEY_ID";
inline constexpr char VESK_AGENT_SOCKET_DIR[] = "VESK_AGENT_SOCKET_DIR";
inline constexpr char VESK_ALLOW_UNHARDENED_DEV[] = "VESK_ALLOW_UNHARDENED_DEV";
inline constexpr char VESK_ASSEMBLER_AGENT_LISTEN_FD[] = "VESK_ASSEMBLER_AGENT_LISTEN_FD";
inline constexpr char VESK_ASSEMBLER_AGENT_SOCK[] = "VESK_ASSEMBLER_AGENT_SOCK";
inline constexpr char VESK_ASSEMBLER_EIB_SOCK[] = "VESK_ASSEMBLER_EIB_SOCK";
// Ends in _MS, while VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS ends in _SECS. Both constants convert to
// the same string types, so the compiler accepts one where the other was meant.
inline constexpr char VESK_ASSEMBLER_HTTP_TIMEOUT_MS[] = "VESK_ASSEMBLER_HTTP_TIMEOUT_MS";
inline constexpr char VESK_ASSEMBLER_PEER_AGENT_UID[] = "VESK_ASSEMBLER_PEER_AGENT_UID";
inline constexpr char VESK_ASSEMBLER_POOL_INDEX[] = "VESK_ASSEMBLER_POOL_INDEX";
inline constexpr char VESK_ASSEMBLER_RSV_AUTH_TOKEN[] = "VESK_ASSEMBLER_RSV_AUTH_TOKEN";
inline constexpr char VESK_ASSEMBLER_RSV_PROXY_URL[] = "VESK_ASSEMBLER_RSV_PROXY_URL";
inline constexpr char VESK_ASSEMBLER_SOCK[] = "VESK_ASSEMBLER_SOCK";
inline constexpr char VESK_ASSEMBLER_SUPERVISOR_SOCK[] = "VESK_ASSEMBLER_SUPERVISOR_SOCK";
inline constexpr char VESK_ASSEMBLER_TQS_SOCK[] = "VESK_ASSEMBLER_TQS_SOCK";
inline constexpr char VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS[] = "VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS";
// Follows the VESK_ASSEMBLER_ names because the two spellings part at the eighth character, S
// against underscore, and S (0x53) sorts before underscore (0x5F). An editor's sort that ignores
// punctuation or follows a locale may order them otherwise.
inline constexpr char VESK_AS_URL[] = "VESK_AS_URL";
inline constexpr char VESK_ATTACH_SEAT_LISTEN_FD[] = "VESK_ATTACH_SEAT_LISTEN_FD";
inline constexpr char VESK_ATTACH_SEAT_SUBJECT_UID[] = "VESK_ATTACH_SEAT_SUBJECT_UID";
inline constexpr char VESK_AUTH_ADMIN_AUTH_URL[] = "VESK_AUTH_ADMIN_AUTH_URL";
inline constexpr char VESK_AUTH_ADMIN_BIND[] = "VESK_AUTH_ADMIN_BIND";
inline constexpr char VESK_AUTH_CONTROL_PEER_UID[] = "VESK_AUTH_CONTROL_PEER_UID";
inline constexpr char VESK_AUTH_CONTROL_SOCK[] = "VESK_AUTH_CONTROL_SOCK";
inline constexpr char VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX[] = "VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX";
inline constexpr char VESK_AUTH_EIB_SOCK[] = "VESK_AUTH_EIB_SOCK";
inline constexpr char VESK_AUTH_SUPERVISOR_SOCK[] = "VESK_AUTH_SUPERVISOR_SOCK";
// The current name behind the authenticator's use of VESK_TQS_AUTH_SOCKET. Renaming it means
// correcting the note there as well.
inline constexpr char VESK_AUTH_TQS_SOCK[] = "VESK_AUTH_TQS_SOCK";
inline constexpr char VESK_AUTH_UUID[] = "VESK_AUTH_UUID";
inline constexpr char VESK_CAA_ORCHESTRATOR_URL[] = "VESK_CAA_ORCHESTRATOR_URL";
inline constexpr char VESK_CIBA_AUTOAPPROVE[] = "VESK_CIBA_AUTOAPPROVE";
inline constexpr char VESK_CIBA_MANUAL_RELAY[] = "VESK_CIBA_MANUAL_RELAY";
// Lacks the word VERIFY that both BRELK_ spellings have, so it cannot be derived by swapping the
// prefix as the manager's older names can. A reader that accepts it has to name it outright.
inline constexpr char VESK_CLASS_MANIFEST_ADMIN_KEY_HEX[] =
    "VESK_CLASS_MANIFEST_ADMIN_KEY_HEX";  // oldest name of BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX
inline constexpr char VESK_CUSTOMER_REDIS_URL[] = "VESK_CUSTOMER_REDIS_URL";
inline constexpr char VESK_DENIAL_SINK_TOKEN[] = "VESK_DENIAL_SINK_TOKEN";
inline constexpr char VESK_DENIAL_SINK_URL[] = "VESK_DENIAL_SINK_URL";
// A search for VESK_DEV_ finds this name and the five after it, but not VESK_ALLOW_UNHARDENED_DEV,
// VESK_EIB_DEV_SEED_BEARER, VESK_EIB_DEV_SEED_PROVIDER or VESK_KEYSTORE_DEV_MODE, which carry DEV
// elsewhere in the name.
inline constexpr char VESK_DEV_ALLOW_NO_SANDBOX[] = "VESK_DEV_ALLOW_NO_SANDBOX";
inline constexpr char VESK_DEV_ALLOW_PEER_PACKAGE_SID_BYPASS[] = "VESK_DEV_ALLOW_PEER_PACKAGE_SID_BYPASS";
inline constexpr char VESK_DEV_ALLOW_SHARED_UID[] = "VESK_DEV_ALLOW_SHARED_UID";
inline constexpr char VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS[] = "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS";
inline constexpr char VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST[] = "VESK_DEV_ALLOW_UNSIGNED_CLASS_MANIFEST";
inline constexpr char VESK_DEV_NO_POLICY[] = "VESK_DEV_NO_POLICY";
// Ends in SOCKET where most of its kind end in SOCK; VESK_TQS_AUTH_SOCKET does the same. Use the
// constant and do not retype the name from memory.
inline constexpr char VESK_EGRESS_BROKER_SOCKET[] = "VESK_EGRESS_BROKER_SOCKET";
inline constexpr char VESK_EGRESS_SINK_TOKEN[] = "VESK_EGRESS_SINK_TOKEN";
inline constexpr char VESK_EGRESS_SINK_URL[] = "VESK_EGRESS_SINK_URL";
inline constexpr char VESK_EIB_DESTINATION_BINDING[] = "VESK_EIB_DESTINATION_BINDING";
inline constexpr char VESK_EIB_DEV_SEED_BEARER[] = "VESK_EIB_DEV_SEED_BEARER";
inline constexpr char VESK_EIB_DEV_SEED_PROVIDER[] = "VESK_EIB_DEV_SEED_PROVIDER";
inline constexpr char VESK_EIB_ENDPOINT_ALLOWLIST[] = "VESK_EIB_ENDPOINT_ALLOWLIST";
inline constexpr char VESK_EIB_SUPERVISOR_LISTEN_FD[] = "VESK_EIB_SUPERVISOR_LISTEN_FD";
inline constexpr char VESK_EIB_TLS_TRUST_ANCHORS[] = "VESK_EIB_TLS_TRUST_ANCHORS";
inline constexpr char VESK_EMPLOYEE_ID[] = "VESK_EMPLOYEE_ID";
inline constexpr char VESK_ENABLE_CIBA[] = "VESK_ENABLE_CIBA";
inline constexpr char VESK_IDP_AUDIENCES[] = "VESK_IDP_AUDIENCES";
inline constexpr char VESK_IDP_ENTRA_TENANT[] = "VESK_IDP_ENTRA_TENANT";
inline constexpr char VESK_IDP_ISSUERS[] = "VESK_IDP_ISSUERS";
inline constexpr char VESK_IDP_JWKS_URI[] = "VESK_IDP_JWKS_URI";
inline constexpr char VESK_IDP_OIDC_ID_TOKEN[] = "VESK_IDP_OIDC_ID_TOKEN";
inline constexpr char VESK_KEYSTORE_DEV_MODE[] = "VESK_KEYSTORE_DEV_MODE";
inline constexpr char VESK_KEYSTORE_DIR[] = "VESK_KEYSTORE_DIR";
inline constexpr char VESK_KEYSTORE_MODE[] = "VESK_KEYSTORE_MODE";
inline constexpr char VESK_KEYSTORE_SET_ASIDE_UNREADABLE[] = "VESK_KEYSTORE_SET_ASIDE_UNREADABLE";
// The logger's kFilterVariable is a view of this array, so a change of the text here renames the
// filter variable there too. The view stops at the terminating zero and is 8 characters long,
// while sizeof the array is 9.
inline constexpr char VESK_LOG[] = "VESK_LOG";
inline constexpr char VESK_MANAGER_AGENT_CONTROL_SOCK[] = "VESK_MANAGER_AGENT_CONTROL_SOCK";
// Has the form of the manager's last-tried spelling. Under the suffix rule CAA_ORG_ID would be
// looked up first as BRELK_AGENT_MANAGER_CAA_ORG_ID, then as BRELK_MANAGER_CAA_ORG_ID, and a value
// under either would win over this one.
inline constexpr char VESK_MANAGER_CAA_ORG_ID[] = "VESK_MANAGER_CAA_ORG_ID";
inline constexpr char VESK_MANAGER_IPC_LISTEN_ADDR[] = "VESK_MANAGER_IPC_LISTEN_ADDR";
inline constexpr char VESK_MANAGER_MTLS_CERT_PATH[] = "VESK_MANAGER_MTLS_CERT_PATH";
inline constexpr char VESK_MANAGER_MTLS_KEY_PATH[] = "VESK_MANAGER_MTLS_KEY_PATH";
inline constexpr char VESK_MANAGER_SUBJECT_USER_ID[] = "VESK_MANAGER_SUBJECT_USER_ID";
inline constexpr char VESK_MANAGER_TOKEN_STORE[] = "VESK_MANAGER_TOKEN_STORE";
inline constexpr char VESK_ORCH_AUTH_UUIDS[] = "VESK_ORCH_AUTH_UUIDS";
// Not a longer form of VESK_ORCH_AUTH_UUIDS: the plural S moves to the end, so neither name is a
// prefix of the other.
inline constexpr char VESK_ORCH_AUTH_UUID_PEER_UIDS[] = "VESK_ORCH_AUTH_UUID_PEER_UIDS";
inline constexpr char VESK_ORCH_SOCKET_DIR[] = "VESK_ORCH_SOCKET_DIR";
inline constexpr char VESK_ORCH_UNSEAL_LISTENER_FDS[] = "VESK_ORCH_UNSEAL_LISTENER_FDS";
inline constexpr char VESK_ORCH_ZEROIZE_TIMER[] = "VESK_ORCH_ZEROIZE_TIMER";
// BRELK_ORG_ID, VESK_SUPERVISOR_ORG_ID and VESK_MANAGER_CAA_ORG_ID are separate variables, and no
// note here makes one stand in for another.
inline constexpr char VESK_ORG_ID[] = "VESK_ORG_ID";
inline constexpr char VESK_PINNED_IK_SP_HEX[] = "VESK_PINNED_IK_SP_HEX";
inline constexpr char VESK_POLICY_BUNDLE_PATH[] = "VESK_POLICY_BUNDLE_PATH";
inline constexpr char VESK_POLICY_VERIFY_KEY_HEX[] = "VESK_POLICY_VERIFY_KEY_HEX";
inline constexpr char VESK_PRODUCTION_MODE[] = "VESK_PRODUCTION_MODE";
inline constexpr char VESK_RENEWAL_INTERVAL_SECS[] = "VESK_RENEWAL_INTERVAL_SECS";
inline constexpr char VESK_REQUIRED_ISOLATION_POSTURE[] = "VESK_REQUIRED_ISOLATION_POSTURE";
inline constexpr char VESK_RSV_LISTEN[] = "VESK_RSV_LISTEN";
inline constexpr char VESK_RS_ALLOWLIST[] = "VESK_RS_ALLOWLIST";
// VESK_RS_ALLOWLIST is the first 17 of this name's 26 characters, so a test for names that merely
// begin with the shorter one also matches this. Compare whole names.
inline constexpr char VESK_RS_ALLOWLIST_VERIFIED[] = "VESK_RS_ALLOWLIST_VERIFIED";
inline constexpr char VESK_SDK_ALLOW_TMP_IPC[] = "VESK_SDK_ALLOW_TMP_IPC";
inline constexpr char VESK_SDK_EXPECTED_PEER_UID[] = "VESK_SDK_EXPECTED_PEER_UID";
inline constexpr char VESK_SDK_IPC_TIMEOUT_SECS[] = "VESK_SDK_IPC_TIMEOUT_SECS";
inline constexpr char VESK_SDK_TOKEN_TRANSPORT[] = "VESK_SDK_TOKEN_TRANSPORT";
inline constexpr char VESK_SESSION_ID[] = "VESK_SESSION_ID";
inline constexpr char VESK_SHARED_INFRA_NS_IPC[] = "VESK_SHARED_INFRA_NS_IPC";
inline constexpr char VESK_SHARED_INFRA_NS_MNT[] = "VESK_SHARED_INFRA_NS_MNT";
inline constexpr char VESK_SHARED_INFRA_NS_PID[] = "VESK_SHARED_INFRA_NS_PID";
inline constexpr char VESK_SHARED_INFRA_UIDS[] = "VESK_SHARED_INFRA_UIDS";
inline constexpr char VESK_SUPERVISOR_EMPLOYEE_ID[] = "VESK_SUPERVISOR_EMPLOYEE_ID";
inline constexpr char VESK_SUPERVISOR_LISTEN[] = "VESK_SUPERVISOR_LISTEN";
inline constexpr char VESK_SUPERVISOR_ORG_ID[] = "VESK_SUPERVISOR_ORG_ID";
inline constexpr char VESK_TQS_ASSEMBLER_LISTEN_FD[] = "VESK_TQS_ASSEMBLER_LISTEN_FD";
inline constexpr char VESK_TQS_ASSEMBLER_SOCK[] = "VESK_TQS_ASSEMBLER_SOCK";
// Two roles share this name, so it cannot go when the authenticator drops its older spelling: the
// precompute would lose its own.
inline constexpr char VESK_TQS_AUTH_SOCKET[] =
    "VESK_TQS_AUTH_SOCKET";  // the precompute's name; the authenticator's older name of VESK_AUTH_TQS_SOCK
inline constexpr char VESK_TQS_CEILING_EMBED[] = "VESK_TQS_CEILING_EMBED";
inline constexpr char VESK_TQS_DEFAULT_AUDIENCE[] = "VESK_TQS_DEFAULT_AUDIENCE";
inline constexpr char VESK_TQS_INTENT_BINDING_OPT_OUT[] = "VESK_TQS_INTENT_BINDING_OPT_OUT";
inline constexpr char VESK_TQS_JIT_INDEX[] = "VESK_TQS_JIT_INDEX";
inline constexpr char VESK_TQS_JIT_POOL_CAPACITY[] = "VESK_TQS_JIT_POOL_CAPACITY";
inline constexpr char VESK_TQS_JIT_POOL_MODE[] = "VESK_TQS_JIT_POOL_MODE";
inline constexpr char VESK_TQS_JIT_POOL_WAIT_MS[] = "VESK_TQS_JIT_POOL_WAIT_MS";
// The final underscore is part of the text, so anything appended follows it directly. Make a
// std::string of it first: adding an integer to the bare array moves the pointer, and adding 1
// would give a name that starts at ESK_.
inline constexpr char VESK_TQS_JIT_PRECOMPUTE_SOCKET_[] = "VESK_TQS_JIT_PRECOMPUTE_SOCKET_";
inline constexpr char VESK_TQS_PEER_AUTHENTICATOR_UID[] = "VESK_TQS_PEER_AUTHENTICATOR_UID";
inline constexpr char VESK_TQS_PEER_JIT_UID[] = "VESK_TQS_PEER_JIT_UID";
inline constexpr char VESK_TQS_POOL_SIZE[] = "VESK_TQS_POOL_SIZE";
inline constexpr char VESK_TQS_PRECOMPUTE_SOCK[] = "VESK_TQS_PRECOMPUTE_SOCK";
inline constexpr char VESK_TQS_REQUIRE_INTENT_CAPTURE[] = "VESK_TQS_REQUIRE_INTENT_CAPTURE";
inline constexpr char VESK_TQS_ROLE[] = "VESK_TQS_ROLE";
// The array holds the variable's name; the value comes from the environment at run time.
// Snapshot::raw returns a std::string of its own, which the snapshot's wipe does not reach, so the
// caller answers for how long that copy lives.
inline constexpr char VESK_TQS_SECRET[] = "VESK_TQS_SECRET";
inline constexpr char VESK_TQS_SESSION_ID[] = "VESK_TQS_SESSION_ID";
inline constexpr char VESK_TQS_SESSION_TTL_SECS[] = "VESK_TQS_SESSION_TTL_SECS";
inline constexpr char VESK_TQS_SOCKET_DIR[] = "VESK_TQS_SOCKET_DIR";
// Shares its ending with VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS, so a search for
// UPSTREAM_TIMEOUT_SECS finds both; setting one does not set the other.
inline constexpr char VESK_TQS_UPSTREAM_TIMEOUT_SECS[] = "VESK_TQS_UPSTREAM_TIMEOUT_SECS";

}  // namespace brelk::vars
