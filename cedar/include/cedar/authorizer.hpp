// Evaluation of a Cedar request against a policy set: Deny unless a permit is
// satisfied, a satisfied forbid always wins, and a policy whose scope or
// condition errors is skipped and reported.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cedar/ast.hpp"
#include "cedar/entities.hpp"
#include "common/error.hpp"

namespace vesk_cedar {

struct Request {
  EntityUid principal;
  EntityUid action;
  EntityUid resource;
  Record context;
};

enum class Decision : std::uint8_t { Allow, Deny };

struct EvaluationError {
  std::string policy_id;
  std::string message;  // without the policy id
  // "error while evaluating policy `{id}`: {message}"
  std::string display() const;
};

struct Response {
  Decision decision = Decision::Deny;
  // Ids of the policies that decided it: the satisfied forbids on a Deny
  // caused by them, the satisfied permits on an Allow.
  std::vector<std::string> determining;
  // One per errored policy, in policy order.
  std::vector<EvaluationError> errors;
};

// Evaluates every policy of the set in order; the plain form of
// Authorizer::is_authorized, which gives the same response.
Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities);

// A policy set indexed by what the scopes name, so that a request evaluates
// only the policies whose scope can match it: those naming its principal
// (`==`), one of its ancestors or itself (`in`, `is ... in`, an action list)
// or its type (`is`), and those leaving the slot unconstrained. Candidates
// run in policy order, so the response (decision, determining and errored
// ids and their order) is the one the plain form gives.
class Authorizer {
 public:
  explicit Authorizer(PolicySet set);
  Authorizer(Authorizer&&) noexcept;
  Authorizer& operator=(Authorizer&&) noexcept;
  ~Authorizer();

  const PolicySet& policies() const { return set_; }
  Response is_authorized(const Request& request, const Entities& entities) const;

 private:
  struct SlotIndex;
  PolicySet set_;
  std::unique_ptr<SlotIndex> principal_, action_, resource_;
};

// Evaluates one expression; the error text as the message on failure.
std::expected<Value, brelk::Error> evaluate(const Expr& expr, const Request& request,
                                            const Entities& entities);

}  // namespace vesk_cedar
