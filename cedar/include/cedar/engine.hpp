// The authenticator's policy engine: Cedar over the bundle's policy text,
// with principal attributes from the entity store. It fails closed wherever
// Cedar could reach a decision without all of the policy text.
//
// Request shape: principal Vesk::User::"<user>", action
// Action::"register_agent", resource AgentClass::"<class>", empty context.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "policy_api/policy.hpp"
#include "cedar/ast.hpp"
#include "cedar/authorizer.hpp"
#include "cedar/entity_store.hpp"
#include "common/async_lock.hpp"

namespace vesk_cedar {

class CedarPolicyEngine : public vesk_auth::policy::PolicyEngine {
 public:
  using PolicyError = vesk_auth::policy::PolicyError;

  // Guards, parses (once) and analyses the text. PolicySourceTooComplex for
  // text nested too deeply, Internal for text that is not valid Cedar.
  static std::expected<std::shared_ptr<CedarPolicyEngine>, PolicyError> create(std::string_view policy_source,
                                                                                std::shared_ptr<EntityStore> store);
  // Ends a taken directive stream.
  ~CedarPolicyEngine() override;

  boost::asio::awaitable<std::expected<vesk_trust::PolicyDecision, PolicyError>> evaluate(
      std::string agent_class, std::string user) override;
  boost::asio::awaitable<std::expected<vesk_auth::policy::DirectiveStream, PolicyError>> subscribe_directives()
      override;
  boost::asio::awaitable<std::expected<std::uint64_t, PolicyError>> current_epoch() override;

  bool policy_reads_principal_attrs() const { return reads_principal_attrs_; }

 private:
  CedarPolicyEngine(Authorizer authorizer, std::shared_ptr<EntityStore> store, bool reads_principal_attrs);

  std::shared_ptr<EntityStore> store_;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_;
  brelk::async::RwLock policy_lock_;
  Authorizer policies_;  // the policy set, indexed by scope
  brelk::async::Mutex receiver_lock_;
  vesk_auth::policy::DirectiveStream directives_;  // made for the one subscriber, under receiver_lock_
  std::atomic<bool> directives_subscribed_{false};
  const bool reads_principal_attrs_;
};

}  // namespace vesk_cedar
