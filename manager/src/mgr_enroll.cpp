/*
 * Enrolls an agent by trading an identity token and a key proof from the per-agent Authenticator
 * for an org token, then handing that token to the Authenticator. run_with_idp fixes the order:
 * length check, identity, prepare, mint, record, deliver. obtain_id_token takes the identity token
 * from the arguments, the cached session or a new device flow, and saves the session only in the
 * last case. Token claims are read here without checking a signature, through the shared
 * jwt_payload. The enrollment record is written before delivery, so a failed delivery still leaves
 * its audit id behind.
 */
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "ipc/messages/v070.hpp"
#include "json/reader.hpp"
#include "manager/mgr/caa_client.hpp"
#include "manager/mgr/commands.hpp"
#include "manager/mgr/control_exchange.hpp"
#include "manager/mgr/keystore.hpp"
#include "manager/mgr/state.hpp"

namespace brelk_manager::subcommands::manager::commands {
namespace {

constexpr std::string_view kTarget = "brelk_manager::subcommands::manager::commands::enroll";
using Clock = std::chrono::system_clock;

// Kept apart so that subject_from_unverified_id_token can word each failure. The other callers
// treat the three alike, as no payload.
enum class JwtFault { NotJws, NotBase64url, NotJson };

// The payload of a compact JWS as a JSON value, unverified.
std::expected<vesk_json::Value, JwtFault> jwt_payload(std::string_view token) {
  // Only the text between the first and second dot is decoded; the header and signature are not
  // looked at. Without a second dot, end is npos and the rest of the text is taken, so "aa.bb" and
  // "aa.bb.cc" both decode "bb".
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(JwtFault::NotJws);
  std::string_view rest = token.substr(dot + 1);
  const auto end = rest.find('.');
  auto bytes = brelk::codec::base64url_decode(rest.substr(0, end));
  if (!bytes) return std::unexpected(JwtFault::NotBase64url);
  auto v = vesk_json::read_text<vesk_json::Value>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // An array, a string or a number is valid JSON but holds no claims. Refusing it here lets
  // callers use find() on the result without testing its type.
  if (!v || !v->is_object()) return std::unexpected(JwtFault::NotJson);
  return std::move(*v);
}

// A claim that is absent and one that is not a string give the same nullopt, but an empty string
// counts as present.
std::optional<std::string> string_claim(const vesk_json::Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Unset and blank variables give the same nullopt, so callers need one test: "  org1 " gives
// "org1" and "   " gives nothing.
std::optional<std::string> trimmed_var(std::string_view name) {
  auto v = brelk::env::read_utf8(name);
  if (!v) return std::nullopt;
  std::string t(brelk::env::trim_whitespace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Turns an absolute epoch second, or a delta from now, into a time point. A result the clock
// cannot hold becomes now, so an absurd expiry reads as already passed and not as a far future
// one.
Clock::time_point add_seconds_or_now(Clock::time_point now, std::int64_t secs_since_epoch_or_delta, bool absolute) {
  using namespace std::chrono;
  // One second below the largest whole second the clock holds, which leaves room for the fraction
  // of a second in now.
  constexpr std::int64_t kMax = duration_cast<seconds>(Clock::duration::max()).count() - 1;
  const std::int64_t base = absolute ? 0 : duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t v = secs_since_epoch_or_delta;
  // The test works in whole seconds and subtracts from the limit, so neither it nor the later
  // conversion to finer ticks can overflow. On a nanosecond clock kMax is 9223372035; with now at
  // 1700000000, deltas up to 7523372035 pass.
  if (v > kMax - std::max<std::int64_t>(base, 0) || v < -kMax + std::max<std::int64_t>(-base, 0)) return now;
  return absolute ? Clock::time_point(seconds(v)) : now + seconds(v);
}

}  // namespace

std::optional<std::int64_t> parse_jwt_exp(std::string_view token) {
  auto v = jwt_payload(token);
  if (!v) return std::nullopt;
  auto it = v->find("exp");
  if (it == v->end()) return std::nullopt;
  // A number above the signed 64-bit maximum would turn negative in the cast, so it gives no
  // expiry at all. So does an exp that is a string or has a fraction.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // nlohmann::json answers true here for unsigned numbers too, so the unsigned test has to come
  // first. What remains for this line is signed values, such as a negative exp.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Both claims or nothing: the pair is the key under which obtain_id_token stores the tokens, and
// half a key could not find them again.
std::optional<std::pair<std::string, std::string>> parse_jwt_iss_sub(std::string_view token) {
  auto v = jwt_payload(token);
  if (!v) return std::nullopt;
  auto iss = string_claim(*v, "iss");
  auto sub = string_claim(*v, "sub");
  if (!iss || !sub) return std::nullopt;
  return std::pair(std::move(*iss), std::move(*sub));
}

namespace enroll {

EnrollArgs::~EnrollArgs() {
  if (id_token) vesk_json::wipe_text(*id_token);
}

// The first line is there on each call; the others appear only when their optional field is set.
// The DEGRADED warning accompanies a success, since the agent is registered in that case.
std::string outcome_lines(const EnrollOutcome& o) {
  std::string out = fmt::format(
      "Enrolled agent_class={} for subject={} under audit_id={} (expires {}; ipc_delivered={}).\n", o.agent_class,
      o.subject, o.audit_id, brelk::rfc3339_utc(o.expires_at, brelk::Fraction::Shortest, brelk::UtcMark::Offset),
      o.ipc_delivered);
  if (o.agent_id)
    out += fmt::format(
        "IK_i held by the per-agent Authenticator under agent_id={}. Register with this as prepared_agent_id + the "
        "org_token.\n",
        *o.agent_id);
  if (o.auth_uuid) out += fmt::format("Authenticator auth_uuid={} (roster identity, ADR-0063 D-63-5).\n", *o.auth_uuid);
  if (o.degraded_reason)
    out += fmt::format(
        "WARNING: registered but DEGRADED - the TQS policy push failed ({}). Cascade enforcement is NOT active for "
        "this agent until retry_mint_policy_push succeeds.\n",
        *o.degraded_reason);
  return out;
}

std::expected<std::string, brelk::Error> subject_from_unverified_id_token(std::string_view token) {
  auto fail = [](std::string_view why) {
    return std::unexpected(brelk::Error(std::string(why)).context("reading sub from the supplied id_token"));
  };
  auto v = jwt_payload(token);
  if (!v) {
    // Each case returns, so the code after this block can rely on a payload being present. Without
    // a default label a compiler can point out a new JwtFault that has no wording here.
    switch (v.error()) {
      case JwtFault::NotJws: return fail("id_token is not a three-part JWS");
      case JwtFault::NotBase64url: return fail("id_token payload is not base64url");
      case JwtFault::NotJson: return fail("id_token payload is not JSON");
    }
  }
  auto sub = string_claim(*v, "sub");
  if (!sub) return fail("id_token has no `sub` claim");
  return std::move(*sub);
}

std::expected<std::string, brelk::Error> resolve_caa_org_id(std::string_view token) {
  constexpr std::string_view kPrefix = "urn:brelk:caa:";
  if (auto v = jwt_payload(token)) {
    auto it = v->find("aud");
    if (it != v->end()) {
      // The aud claim of a JWT may be one string or an array, so both forms go into one list and
      // entries that are not strings are skipped. The first entry with the prefix wins: ["api",
      // "urn:brelk:caa:acme"] gives "acme".
      std::vector<std::string> entries;
      if (it->is_string()) entries.push_back(it->get<std::string>());
      if (it->is_array())
        for (const auto& e : *it)
          if (e.is_string()) entries.push_back(e.get<std::string>());
      for (const auto& e : entries)
        if (e.starts_with(kPrefix)) return e.substr(kPrefix.size());
    }
  }
  // The variable is only a fallback: an org id in the token wins over it. A token whose payload
  // cannot be read is no error by itself and also ends up here.
  if (auto org = trimmed_var(brelk::vars::VESK_MANAGER_CAA_ORG_ID)) return *org;
  return std::unexpected(brelk::Error(
                             "cannot determine the CAA org_id for the enrollment PoP: the id_token has no "
                             "`urn:brelk:caa:<org_id>` audience and VESK_MANAGER_CAA_ORG_ID is unset")
                             .context("resolving the CAA org_id for the enrollment PoP"));
}

std::string resolve_subject_user_id(const std::optional<std::string>& flag) {
  const std::optional<std::string> var = brelk::env::read_utf8(brelk::vars::VESK_MANAGER_SUBJECT_USER_ID);
  std::string out;
  // A flag that is not blank wins over the variable and is trimmed; the variable is passed on as
  // it stands. If both are blank, the enrollment goes on with only a warning.
  if (flag && !brelk::env::trim_whitespace(*flag).empty()) {
    out = std::string(brelk::env::trim_whitespace(*flag));
  } else {
    out = var.value_or("");
  }
  if (brelk::env::trim_whitespace(out).empty())
    brelk::log::warn(
        kTarget,
        "enrolling with an EMPTY subject_user_id - this agent's actions will be attributed to nobody. Pass "
        "EnrollArgs.subject_user_id (a GUI host knows who signed in), or set the variable.",
        {brelk::log::field("var", brelk::vars::VESK_MANAGER_SUBJECT_USER_ID)});
  return out;
}

namespace {

// Whether the Authenticator will accept the instance id of this class and
// subject; else the error that says why and what to change.
std::expected<void, brelk::Error> instance_id_fits(std::string_view agent_class, std::string_view subject_user_id) {
  constexpr std::size_t kMax = vesk_ipc::messages::v070::kMaxAgentInstanceIdBytes;
  const std::size_t total = vesk_ipc::messages::v070::agent_instance_id(agent_class, subject_user_id).size();
  if (total <= kMax) return {};
  std::string fix;
  // The 1 stands for the hyphen between class and subject. The guard keeps the unsigned
  // subtraction from wrapping and from advising a class of zero bytes. If the limit were 100, a
  // subject of 36 bytes would leave 63 for the class, and one of 99 bytes would get the other
  // advice.
  if (subject_user_id.size() + 1 < kMax)
    fix = fmt::format("use an agent class of at most {} bytes", kMax - 1 - subject_user_id.size());
  else
    fix = "the subject_user_id alone leaves no room for a class: check --subject-user-id and " +
          std::string(brelk::vars::VESK_MANAGER_SUBJECT_USER_ID);
  return std::unexpected(brelk::Error(fmt::format(
      "agent class of {} bytes refused: the Authenticator names the agent <agent_class>-<subject_user_id> and "
      "refuses a name longer than {} bytes (named pipe constraint); with this subject_user_id ({} bytes) it would "
      "be {} bytes: {}. Nothing was enrolled and no org_token was minted.",
      agent_class.size(), kMax, subject_user_id.size(), total, fix)));
}

// The declared destructor suppresses the implicit move operations, so std::move on an Identity
// copies it. Each copy wipes its own token when it is destroyed.
struct Identity {
  std::string id_token;
  std::string subject;
  ~Identity() { vesk_json::wipe_text(id_token); }
};

// The sources are tried in order of effort, and only the last one asks the user to sign in. A
// token given by the caller is used as it is and not cached. With a null idp the function builds
// its own HTTP client, and only when the flow is really needed.
boost::asio::awaitable<std::expected<Identity, brelk::Error>> obtain_id_token(const config::ManagerConfig& cfg,
                                                                             const EnrollArgs& args,
                                                                             const state::StateDir& dir,
                                                                             keystore::TokenStore& store,
                                                                             device_flow::IdpClient* idp) {
  using R = std::expected<Identity, brelk::Error>;
  if (args.id_token) {
    std::string_view given = brelk::env::trim_whitespace(*args.id_token);
    // A blank token counts as not given and falls through to the cached session. One that is not
    // blank but cannot be read is an error, so a mistyped token does not silently start a sign-in
    // as someone else.
    if (!given.empty()) {
      auto sub = subject_from_unverified_id_token(given);
      if (!sub) co_return std::unexpected(std::move(sub.error()));
      brelk::log::info(kTarget, "using the caller-supplied id_token", {brelk::log::field("sub", *sub)});
      Identity id;
      id.id_token = std::string(given);
      id.subject = std::move(*sub);
      co_return R(std::move(id));
    }
  }
  auto session = dir.read_session();
  if (!session) co_return std::unexpected(session.error().to_error().context("reading cached session"));
  const auto now = Clock::now();
  // The 60 seconds are a margin for the steps that still have to use the token. One that expires
  // in 45 seconds is passed over and one with 90 seconds left is reused.
  if (*session && (*session)->id_token_exp > now + std::chrono::seconds(60)) {
    auto tokens = store.load((*session)->idp_issuer, (*session)->sub);
    if (!tokens) co_return std::unexpected(brelk::Error(fmt::format("keystore load: {}", tokens.error().text())));
    // A session record whose tokens are no longer in the store is not an error: control falls
    // through to the device flow, which writes both anew. A store that fails to load does stop the
    // run.
    if (*tokens) {
      brelk::log::info(kTarget, "reusing cached id_token", {brelk::log::field("sub", (*session)->sub)});
      Identity id;
      id.id_token = std::move((*tokens)->id_token);
      id.subject = (*session)->sub;
      co_return R(std::move(id));
    }
  }
  // Declared outside the block because idp points into it and is used across the await below.
  std::optional<device_flow::HttpIdp> http;
  if (!idp) {
    auto made = device_flow::HttpIdp::create();
    if (!made) co_return std::unexpected(brelk::Error(made.error().text()).context("constructing IdP HTTP client"));
    http.emplace(std::move(*made));
    idp = &*http;
  }
  // The instructions are printed first, so the user has the URL and code even when no browser
  // opens. The complete URL is preferred for the browser, since it can spare the user typing the
  // code.
  auto prompt = [](const device_flow::DeviceAuthorizationResponse& r) {
    device_flow::print_user_instructions(r);
    device_flow::try_open_browser(r.verification_uri_complete.value_or(r.verification_uri));
  };
  auto token = co_await device_flow::run_device_flow(*idp, cfg.credential_mode.discovery_url,
                                                     cfg.credential_mode.client_id, cfg.credential_mode.scope, prompt);
  if (!token) co_return std::unexpected(brelk::Error(token.error().text()).context("device flow"));
  auto iss_sub = parse_jwt_iss_sub(token->id_token);
  if (!iss_sub) co_return std::unexpected(brelk::Error("IdP returned an id_token without verifiable iss/sub claims"));
  const auto now2 = Clock::now();
  Clock::time_point exp;
  // The exp claim is an absolute time and wins over expires_in, which counts from now.
  if (auto e = parse_jwt_exp(token->id_token)) {
    exp = add_seconds_or_now(now2, *e, true);
  } else {
    // With neither value an hour is assumed: at 1700000000 the session expires at 1700003600. A
    // lifetime too large for a signed count becomes now2, so the next run does not reuse the
    // session.
    const std::uint64_t life = token->expires_in.value_or(3600);
    exp = life > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? now2
              : add_seconds_or_now(now2, static_cast<std::int64_t>(life), false);
  }
  // The last member records only whether there is a refresh token; the token itself goes to the
  // key store.
  state::SessionMetadata meta{iss_sub->first, iss_sub->second, exp, now2, token->refresh_token.has_value()};
  // A session record that would be refused is refused before the tokens are
  // stored, so neither the store nor the old record is touched.
  if (auto text = dir.session_text(meta); !text)
    co_return std::unexpected(text.error().to_error().context("persist session metadata"));
  keystore::Tokens tokens(token->id_token, token->refresh_token);
  // The tokens go in before the record that names them, so a store failure leaves the previous
  // session record as it was.
  if (auto s = store.store(iss_sub->first, iss_sub->second, tokens); !s)
    co_return std::unexpected(brelk::Error(fmt::format("keystore store: {}", s.error().text())));
  if (auto w = dir.write_session(meta); !w) {
    // Tokens no session record names would outlive the run unseen: status
    // reports no session, and only a sweep would find them.
    if (auto r = store.remove(iss_sub->first, iss_sub->second); !r)
      brelk::log::warn(kTarget,
                       "the tokens just stored could not be removed; `brelk-manager logout` removes every stored "
                       "token",
                       {brelk::log::field("error", r.error().text())});
    co_return std::unexpected(w.error().to_error().context("persist session metadata"));
  }
  Identity id;
  id.id_token = token->id_token;
  id.subject = iss_sub->second;
  co_return R(std::move(id));
}

}  // namespace

// Pass a null idp to sign in over HTTP, or an own IdpClient to replace the provider. The arguments
// are held by reference across the awaits and must outlive the task.
boost::asio::awaitable<std::expected<EnrollOutcome, brelk::Error>> run_with_idp(const config::ManagerConfig& cfg,
                                                                                const EnrollArgs& args,
                                                                                device_flow::IdpClient* idp) {
  using Out = std::expected<EnrollOutcome, brelk::Error>;
  // The Authenticator refuses an instance id past its limit only when it
  // registers, after the enrollment endpoint has minted an org token that
  // nothing can then use: such a class is refused before anyone is asked.
  const std::string subject_user_id = resolve_subject_user_id(args.subject_user_id);
  if (auto fits = instance_id_fits(args.agent_class, subject_user_id); !fits)
    co_return std::unexpected(std::move(fits.error()));
  auto dir = state::StateDir::open(cfg.state_dir);
  if (!dir) co_return std::unexpected(dir.error().to_error().context("opening state dir"));
  auto store = keystore::open_default_store(dir->root() / ".keystore");
  brelk::log::info(kTarget, "manager: enroll start",
                   {brelk::log::field("mode", "device-flow (OIDC)"), brelk::log::field("keystore", store->label())});
  // Built before the identity is obtained, so a bad configuration fails before the user is sent to
  // sign in.
  auto caa = caa_client::CaaClient::from_config(cfg);
  if (!caa) co_return std::unexpected(brelk::Error(caa.error().text()).context("building CAA HTTP client"));
  auto identity = co_await obtain_id_token(cfg, args, *dir, *store, idp);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // A missing socket path stops the run before anything is prepared or minted. A session saved by
  // the device flow stays, so the next run can reuse it while it is valid.
  auto sock = trimmed_var(brelk::vars::VESK_MANAGER_AGENT_CONTROL_SOCK);
  if (!sock)
    co_return std::unexpected(brelk::Error(
        "enrollment requires a reachable per-agent Authenticator (ADR-0023: the Authenticator is the sole generator "
        "of IK_i; the manager never mints it). Start the agent-host daemon and set VESK_MANAGER_AGENT_CONTROL_SOCK "
        "to its auth-control.sock path."));
  auto org_id = resolve_caa_org_id(identity->id_token);
  if (!org_id) co_return std::unexpected(std::move(org_id.error()));
  // A new id for each run. The same value goes into the prepare request, the bundle and the
  // registration, which ties the registration to the key that was just prepared.
  const std::string agent_id = brelk::uuid_v4().to_string();
  // Hashes exactly the text that is later sent as request.id_token, so the Authenticator receives
  // a digest and not the token. Changing the token between the two uses would leave them out of
  // step.
  const std::string hash_hex = brelk::codec::hex_encode(brelk::sha256(identity->id_token));
  const std::string hostname = args.hostname.value_or("");
  ipc::PrepareRequest prep{*sock, agent_id, args.agent_class, hostname, *org_id, hash_hex, args.ipc_timeout_secs};
  auto prepared = co_await ipc::prepare_via_control_socket(std::move(prep));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  brelk::log::info(kTarget, "manager: Authenticator returned pk_i + Door A enrollment PoP (ADR-0023 D-23-2)",
                   {brelk::log::field("org_id", *org_id), brelk::log::field("agent_id", agent_id)});
  caa_client::EnrollRequest request;
  request.id_token = identity->id_token;
  request.agent_class = args.agent_class;
  request.hostname = hostname;
  // The key and the signature must come from the same prepare answer, because the signature is the
  // proof of holding that key.
  request.agent_public_key = prepared->agent_public_key;
  request.pop_signature = prepared->pop_signature;
  // Once this succeeds an org token exists, and the failures below do not take the enrollment
  // back. That is why their messages say what has become of it.
  auto minted = co_await caa->enroll(request);
  if (!minted) co_return std::unexpected(brelk::Error(minted.error().text()).context("CAA enrollment request"));
  brelk::log::info(kTarget, "manager: enrollment succeeded", {brelk::log::field("audit_id", minted->audit_id)});
  const auto enrolled_at = Clock::now();
  state::EnrollmentRecord record{args.agent_class,    hostname,    minted->registration_nonce, minted->expires_at,
                                 minted->audit_id,    enrolled_at, identity->subject};
  // Written before delivery, because the message for an undelivered token tells the user that the
  // enrollment is recorded. If the write fails, the token is not delivered.
  if (auto w = dir->write_enrollment(record); !w)
    co_return std::unexpected(w.error().to_error().context("persist enrollment record"));
  // The bundle is only ever printed redacted: the token is never copied
  // into it.
  const ipc::ProvisionBundle bundle = ipc::redact_bundle_for_print(ipc::ProvisionBundle{
      args.agent_class, {}, minted->registration_nonce, minted->expires_at, minted->audit_id, hostname, agent_id});
  // The org token is moved out here and must not be read from minted afterwards. The audit id and
  // expiry are still read below.
  ipc::RegisterRequest reg{*sock,    args.agent_class, subject_user_id, agent_id, std::move(minted->org_token),
                           args.ipc_timeout_secs};
  auto delivered = co_await ipc::deliver_via_control_socket(std::move(reg));
  EnrollOutcome out;
  out.agent_class = args.agent_class;
  out.subject = identity->subject;
  out.audit_id = minted->audit_id;
  out.expires_at = add_seconds_or_now(enrolled_at, minted->expires_at, true);
  out.agent_id = agent_id;
  // Both kinds of failure print the redacted bundle and then return an error, so the code after
  // this block can rely on a delivered answer.
  if (!delivered) {
    brelk::log::warn(kTarget, "daemon control-socket delivery failed; bundle below",
                     {brelk::log::field("error", delivered.error().error.message())});
    const std::string text = ipc::to_pretty_json(bundle) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Rejected means that the Authenticator answered and refused, where a blind retry does not
    // help. Otherwise the token did not get there, and the error advises fixing the cause and
    // running the command again.
    if (delivered.error().rejected)
      co_return std::unexpected(std::move(delivered.error().error)
                                    .context("the Authenticator rejected the registration; the org_token was minted "
                                             "but not consumed - this is not a transient failure, do not retry "
                                             "blindly"));
    // An undelivered org token leaves the agent unregistered: that is a
    // failure of the command, not a success with a flag nobody reads.
    co_return std::unexpected(std::move(delivered.error().error)
                                  .context(fmt::format(
                                      "the org_token was not delivered to the Authenticator at {}, so the agent is NOT "
                                      "registered; the enrollment is recorded (audit_id={}) but its org_token was "
                                      "minted and not consumed - fix the cause below and re-run `enroll`",
                                      *sock, minted->audit_id)));
  }
  // A degraded registration is still a success. The reason is logged here and also copied into the
  // outcome, so that outcome_lines can warn the user.
  if (delivered->degraded_reason) {
    brelk::log::warn(kTarget,
                     "ASS-28: agent registered but DEGRADED - TQS policy push failed; cascade enforcement is NOT active "
                     "until retry_mint_policy_push succeeds",
                     {brelk::log::field("sock", *sock), brelk::log::field("auth_uuid", delivered->auth_uuid),
                      brelk::log::field("reason", *delivered->degraded_reason)});
  } else {
    brelk::log::info(kTarget, "ASS-28: org_token delivered to daemon control socket; agent registering",
                     {brelk::log::field("sock", *sock), brelk::log::field("auth_uuid", delivered->auth_uuid)});
  }
  // Set only on this path, so an outcome that is returned as a success has been delivered.
  out.ipc_delivered = true;
  out.auth_uuid = delivered->auth_uuid;
  out.degraded_reason = delivered->degraded_reason;
  co_return Out(std::move(out));
}

boost::asio::awaitable<std::expected<EnrollOutcome, brelk::Error>> run(const config::ManagerConfig& cfg,
                                                                       const EnrollArgs& args) {
  co_return co_await run_with_idp(cfg, args, nullptr);
}

}  // namespace enroll
}  // namespace brelk_manager::subcommands::manager::commands
