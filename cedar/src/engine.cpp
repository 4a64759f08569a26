#include "cedar/engine.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cedar/authorizer.hpp"
#include "cedar/entities.hpp"
#include "cedar/parser.hpp"
#include "cedar/policy_guard.hpp"
#include "common/log.hpp"
#include "json/reader.hpp"
#include "trust/mint_policy.hpp"
#include "text.hpp"

namespace vesk_cedar {

namespace {

using vesk_auth::policy::PolicyError;
using Kind = vesk_auth::policy::PolicyError::Kind;
namespace log = brelk::log;

constexpr std::size_t kDirectiveCapacity = 32;


vesk_trust::PolicyDecision deny_decision() {
  vesk_trust::PolicyDecision d;
  d.result = vesk_trust::PolicyResult::Deny;
  d.trust_level = vesk_trust::TrustLevel::Ephemeral;
  d.scope_ceiling = vesk_json::Value::object();
  d.require_ciba = false;
  d.ciba_actions.clear();
  d.max_calls.reset();
  d.purpose_required = false;
  return d;
}

}  // namespace

CedarPolicyEngine::CedarPolicyEngine(Authorizer authorizer, std::shared_ptr<EntityStore> store, bool reads)
    : store_(std::move(store)),
      epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      policies_(std::move(authorizer)),
      reads_principal_attrs_(reads) {}

CedarPolicyEngine::~CedarPolicyEngine() {
  if (directives_) directives_->close();
}

std::expected<std::shared_ptr<CedarPolicyEngine>, PolicyError> CedarPolicyEngine::create(
    std::string_view policy_source, std::shared_ptr<EntityStore> store) {
  if (auto g = guard_policy_source(policy_source); !g) return std::unexpected(g.error());
  // The parser's messages are dropped: the caller reports the failed
  // construction, and the text is the operator's own bundle.
  auto parsed = parse_policy_set(policy_source);
  if (!parsed) return std::unexpected(PolicyError{Kind::Internal, {}});
  bool reads = guard_policy_set(*parsed);
  return std::shared_ptr<CedarPolicyEngine>(
      new CedarPolicyEngine(Authorizer(std::move(*parsed)), std::move(store), reads));
}

boost::asio::awaitable<std::expected<vesk_trust::PolicyDecision, PolicyError>> CedarPolicyEngine::evaluate(
    std::string agent_class, std::string user) {
  // Engine lock first, then the store's own locks, always in this order.
  auto policy_guard = co_await policy_lock_.read();
  if (user.empty()) co_return std::unexpected(PolicyError{Kind::InvalidPrincipal, {}});
  if (agent_class.empty()) co_return std::unexpected(PolicyError{Kind::InvalidResource, {}});

  auto cls = co_await store_->get_agent_class(agent_class);
  if (!cls) co_return std::unexpected(PolicyError{Kind::EntityLookupFailed, cls.error().message()});
  if (!*cls) co_return std::unexpected(PolicyError{Kind::EntityLookupFailed, agent_class});
  auto principal = co_await store_->get_principal(user);
  if (!principal) co_return std::unexpected(PolicyError{Kind::EntityLookupFailed, principal.error().message()});

  Entities entities;
  if (!*principal) {
    // An absent principal must never read as one whose attribute test
    // passed (or failed quietly) when rules depend on its attributes.
    if (reads_principal_attrs_) {
      log::warn(log::kAuditTarget,
                "REFUSED: the policy set in force tests principal attributes and the entity store knows no such "
                "principal. Failing closed — an absent principal must never read as one whose attribute test "
                "passed.",
                {log::field("event", "policy.evaluate.principal_not_found"), log::field("user", user)});
      co_return std::unexpected(PolicyError{Kind::PrincipalNotFound, user});
    }
  } else {
    // The principal goes through the same entity reader as any entity list
    // (read as the one-element list {"uid", "attrs", "parents": []}), so a
    // value Cedar cannot represent refuses the whole principal.
    auto read = read_entity(EntityUid{"Vesk::User", user}, **principal);
    if (!read) {
      log::warn(log::kAuditTarget,
                "REFUSED: stored principal attributes cannot be represented as a Cedar entity (e.g. a null value). "
                "Failing closed rather than evaluating against a partially-built principal.",
                {log::field("event", "policy.evaluate.principal_attrs_invalid"), log::field("user", user),
                 log::field("error", read.error().message)});
      co_return std::unexpected(PolicyError{Kind::InvalidPrincipalAttributes, read.error().message});
    }
    entities = std::move(*read);
  }

  Request req{EntityUid{"Vesk::User", user}, EntityUid{"Action", "register_agent"},
              EntityUid{"AgentClass", agent_class}, {}};
  Response resp = policies_.is_authorized(req, entities);
  const char* decision = resp.decision == Decision::Allow ? "Allow" : "Deny";

  if (!resp.errors.empty()) {
    std::vector<std::string> texts;
    for (const auto& e : resp.errors) texts.push_back(e.display());
    log::warn(log::kAuditTarget,
              "Cedar skipped one or more policies due to evaluation errors; the decision below was reached WITHOUT "
              "them",
              {log::field("event", "policy.evaluate.policy_errored"), log::field("user", user),
               log::field("agent_class", agent_class), log::field("decision", decision),
               log::field("count", std::uint64_t{resp.errors.size()}), log::field("errors", text::join(texts, "; "))});
  }
  // A forbid that errored contributed nothing: the decision reached without
  // it cannot be trusted, whatever it was.
  std::vector<std::string> skipped;
  for (const auto& e : resp.errors) {
    const Policy* p = policies_.policies().find(e.policy_id);
    if (p == nullptr || p->effect == Effect::Forbid) skipped.push_back(e.policy_id);
  }
  if (!skipped.empty()) {
    std::string ids = text::join(skipped, ",");
    log::error(log::kAuditTarget,
               "REFUSED: Cedar skipped a `forbid` due to an evaluation error, so this response cannot be trusted — "
               "a guardrail that is present in the policy text contributed nothing to the decision. Failing CLOSED "
               "rather than returning the decision reached without it.",
               {log::field("event", "policy.evaluate.forbid_skipped"), log::field("user", user),
                log::field("agent_class", agent_class), log::field("decision", decision),
                log::field("policies", ids)});
    co_return std::unexpected(PolicyError{Kind::ForbidSkipped, std::move(ids)});
  }

  if (resp.decision == Decision::Deny) co_return deny_decision();

  const AgentClassEntity& c = **cls;
  // The bundle's text is read by the shared bounded reader: a ceiling nested
  // past its depth limit is refused here, never handed on to writers and
  // comparisons that walk it recursively. So is one that reads here but not
  // one level down, inside the mint policy and the stored decision: the TQS
  // would be sent a policy it cannot read, and recovery a decision it cannot
  // load.
  auto ceiling = vesk_json::parse_generic(c.scope_ceiling_json);
  if (!ceiling || !vesk_trust::scope_ceiling_fits(*ceiling))
    co_return std::unexpected(PolicyError{Kind::InvalidScopeCeiling, {}});
  vesk_trust::PolicyDecision d;
  d.result = vesk_trust::PolicyResult::Permit;
  d.trust_level = c.trust_level;
  d.scope_ceiling = std::move(*ceiling);
  d.require_ciba = c.require_ciba;
  d.ciba_actions = c.ciba_actions;
  d.max_calls = c.max_calls;
  d.purpose_required = c.purpose_required;
  co_return d;
}

boost::asio::awaitable<std::expected<vesk_auth::policy::DirectiveStream, PolicyError>>
CedarPolicyEngine::subscribe_directives() {
  // The exchange lets exactly one of two racing subscribers through to the
  // slot.
  if (directives_subscribed_.exchange(true))
    co_return std::unexpected(PolicyError{Kind::AlreadySubscribed, {}});
  auto guard = co_await receiver_lock_.lock();
  if (directives_) co_return std::unexpected(PolicyError{Kind::AlreadySubscribed, {}});
  // Made here, on the subscriber's executor: a channel needs one to track
  // its pending receive on, and the system executor would start a pool of
  // threads (two per core) in the daemon for a stream that never carries a
  // directive.
  directives_ = std::make_shared<brelk::async::Channel<vesk_trust::RegisterAgentDirective>>(
      co_await boost::asio::this_coro::executor, kDirectiveCapacity);
  co_return directives_;
}

boost::asio::awaitable<std::expected<std::uint64_t, PolicyError>> CedarPolicyEngine::current_epoch() {
  co_return epoch_->load();
}

}  // namespace vesk_cedar
