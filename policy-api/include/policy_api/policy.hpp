// The authenticator's policy interface: whether a user may register an agent
// of a class. The Cedar engine implements it; the agent service calls it for
// every registration and treats any error as a refusal. It sits below both,
// so the engine (and every tool built on it) never links the authenticator.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/async_channel.hpp"
#include "common/quote.hpp"
#include "trust/directive.hpp"
#include "trust/policy_decision.hpp"

namespace vesk_auth::policy {

struct PolicyError {
  enum class Kind : std::uint8_t {
    InvalidPrincipal,
    InvalidResource,
    InvalidScopeCeiling,
    EntityLookupFailed,          // text
    PrincipalNotFound,           // text
    InvalidPrincipalAttributes,  // text
    ForbidSkipped,               // text
    PolicySourceTooComplex,      // text
    Internal,
    AlreadySubscribed,
  };
  Kind kind = Kind::Internal;
  std::string text;

  // The display form, e.g. "entity lookup failed: gold".
  std::string message() const {
    const Info& i = info();
    return i.has_text ? std::string(i.prefix) + text : std::string(i.prefix);
  }
  // The variant name, with its text in quotes and parentheses when it has one.
  std::string debug() const {
    const Info& i = info();
    return i.has_text ? fmt::format("{}({})", i.name, brelk::quoted(text)) : std::string(i.name);
  }
  friend bool operator==(const PolicyError&, const PolicyError&) = default;

 private:
  struct Info {
    const char* name;
    const char* prefix;  // the message; followed by the text for variants with one
    bool has_text;
  };
  const Info& info() const {
    static constexpr Info kInfo[] = {
        {"InvalidPrincipal", "invalid principal", false},
        {"InvalidResource", "invalid resource", false},
        {"InvalidScopeCeiling", "invalid scope ceiling", false},
        {"EntityLookupFailed", "entity lookup failed: ", true},
        {"PrincipalNotFound", "principal not found: ", true},
        {"InvalidPrincipalAttributes", "invalid principal attributes: ", true},
        {"ForbidSkipped", "policy evaluation skipped a forbid, decision refused: ", true},
        {"PolicySourceTooComplex", "policy source too complex to parse safely: ", true},
        {"Internal", "internal policy error", false},
        {"AlreadySubscribed", "directive stream already subscribed", false},
    };
    return kInfo[static_cast<int>(kind)];
  }
};

using DirectiveStream = std::shared_ptr<brelk::async::Channel<vesk_trust::RegisterAgentDirective>>;

// Shared between tasks and safe to call from several at once.
class PolicyEngine {
 public:
  virtual ~PolicyEngine() = default;

  // The decision for user `user` registering an agent of class `agent_class`
  // (class first). A policy refusal is a Deny decision; an error means no
  // decision could be reached.
  virtual boost::asio::awaitable<std::expected<vesk_trust::PolicyDecision, PolicyError>> evaluate(
      std::string agent_class, std::string user) = 0;

  // The directive stream; only the first call gets it, later calls fail with
  // AlreadySubscribed. The stream ends when the engine is destroyed.
  virtual boost::asio::awaitable<std::expected<DirectiveStream, PolicyError>> subscribe_directives() = 0;

  // The generation of the policy in force.
  virtual boost::asio::awaitable<std::expected<std::uint64_t, PolicyError>> current_epoch() = 0;
};

}  // namespace vesk_auth::policy
