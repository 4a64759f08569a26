// The error of the authenticator's administrative operations (registration,
// mint-policy re-push, revoke), as the control socket reports it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vesk_auth::error {

class AdminError {
 public:
  enum class Kind : std::uint8_t { Unavailable, InvalidRequest, Conflict, Backend, NotFound, InvalidState };

  static AdminError unavailable() { return AdminError{Kind::Unavailable, {}, {}}; }
  static AdminError invalid_request(std::string text) { return AdminError{Kind::InvalidRequest, std::move(text), {}}; }
  static AdminError conflict(std::string text) { return AdminError{Kind::Conflict, std::move(text), {}}; }
  static AdminError backend(std::string text) { return AdminError{Kind::Backend, std::move(text), {}}; }
  static AdminError not_found(std::string agent_id) { return AdminError{Kind::NotFound, std::move(agent_id), {}}; }
  static AdminError invalid_state(std::string id, std::string state) {
    return AdminError{Kind::InvalidState, std::move(id), std::move(state)};
  }

  Kind kind() const { return kind_; }
  // The detail text (the agent id for NotFound, the id for InvalidState).
  const std::string& text() const { return text_; }
  // The state text of InvalidState.
  const std::string& second() const { return second_; }

  // "admin handler unavailable", "admin request invalid: {}",
  // "admin conflict: {}", "admin backend error: {}", "agent not found: {}",
  // "invalid state for {}: {}".
  std::string message() const;

  friend bool operator==(const AdminError&, const AdminError&) = default;

 private:
  AdminError(Kind k, std::string t, std::string s) : kind_(k), text_(std::move(t)), second_(std::move(s)) {}
  Kind kind_;
  std::string text_;
  std::string second_;
};

}  // namespace vesk_auth::error
