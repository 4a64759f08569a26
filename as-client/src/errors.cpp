// Display texts of the errors of the authorization-server client side.
#include <fmt/format.h>

#include "as_client/admin_error.hpp"
#include "as_client/as_client.hpp"
#include "as_client/org_token.hpp"
#include "as_client/registration.hpp"
#include "as_client/relay.hpp"
#include "as_client/renewal.hpp"

namespace vesk_as_client {

// The switch has no default label, which lets a compiler's switch warning point out a new Kind
// that has no text yet. The return after it is reached only by a value outside the enumerators.
std::string ASClientError::message() const {
  switch (kind_) {
    case Kind::Network: return "network error: " + text_;
    case Kind::Rejected:
      // Only rejected() sets reason_ to the server's reason. With PolicyDenied and the message
      // "quota" the text is "registration rejected: PolicyDenied — quota".
      return fmt::format("registration rejected: {} — {}",
                         vesk_ipc::network::register_agent::rejection_reason_name(reason_), text_);
    case Kind::Internal: return "AS internal error: " + text_;
    case Kind::ResponseParse: return "response parse error: " + text_;
    case Kind::RequestEncode: return "request encode error: " + text_;
  }
  return text_;
}

}  // namespace vesk_as_client

namespace vesk_auth::error {

// What text_ holds depends on the kind: a detail for most, the bare agent id for NotFound, nothing
// for Unavailable.
std::string AdminError::message() const {
  switch (kind_) {
    case Kind::Unavailable: return "admin handler unavailable";
    case Kind::InvalidRequest: return "admin request invalid: " + text_;
    case Kind::Conflict: return "admin conflict: " + text_;
    case Kind::Backend: return "admin backend error: " + text_;
    case Kind::NotFound: return "agent not found: " + text_;
    // The one kind that fills second_: invalid_state("a1", "revoked") reads "invalid state for a1:
    // revoked".
    case Kind::InvalidState: return fmt::format("invalid state for {}: {}", text_, second_);
  }
  return text_;
}

}  // namespace vesk_auth::error

namespace vesk_auth::org_token_client {

std::string OrgTokenError::message() const {
  switch (kind_) {
    case Kind::NotConfigured: return "admin auth not configured (VESK_AUTH_ADMIN_AUTH_URL not set)";
    case Kind::Request: return "admin auth request failed: " + text_;
    // text_ is the reply body, added whole and unescaped, so its length and line breaks carry over
    // into the message; status 503 with "busy" ends in "error 503: busy".
    case Kind::Status: return fmt::format("admin auth returned error {}: {}", status_, text_);
    case Kind::Decode: return "org_token decode failed: " + text_;
  }
  return text_;
}

}  // namespace vesk_auth::org_token_client

namespace vesk_auth::as_relay_client {

std::string RelayClientError::message() const {
  switch (kind_) {
    case Kind::NotConfigured: return "VESK_AUTH_SUPERVISOR_SOCK is not set, so there is no relay path to the AS";
    case Kind::Connect: return "connect to supervisor for AS relay: " + text_;
    case Kind::Handshake: return "AS relay handshake: " + text_;
    case Kind::Io: return "AS relay io: " + text_;
    // Refused and BudgetSpent are built without a text, so these fixed sentences are all a caller
    // learns.
    case Kind::Refused:
      return "the supervisor refused this AS relay request (see the supervisor log for the reason — a confined "
             "caller is not told which guard fired)";
    case Kind::BudgetSpent:
      return "the supervisor's per-connection AS relay budget is spent — one relayed call per connection; open a "
             "new connection";
  }
  return text_;
}

}  // namespace vesk_auth::as_relay_client

namespace vesk_auth::renewal_client {

std::string RenewalError::message() const {
  switch (kind_) {
    case Kind::Transport: return "renewal HTTP transport error: " + text_;
    // status() stores the number alone and leaves text_ empty, so the server's body can't be shown
    // here.
    case Kind::Status: return fmt::format("agent re-X3DH endpoint returned status {}", status_);
    case Kind::Wire: return "malformed renewal wire field: " + text_;
    case Kind::SpkTimestamp: return "SPK timestamp outside freshness window";
    case Kind::EpochWindow: return "epoch_id out of window";
  }
  return text_;
}

}  // namespace vesk_auth::renewal_client

namespace vesk_auth::v6_3_registration {

// The private constructor takes only strings, so the client error is attached afterwards. Keeping
// it whole, not as text, lets callers still read its kind and rejection reason through
// as_client_error().
RegistrationError RegistrationError::as_client(vesk_as_client::ASClientError e) {
  RegistrationError r{Kind::AsClient, {}, {}};
  r.as_client_ = std::move(e);
  return r;
}

std::string RegistrationError::message() const {
  switch (kind_) {
    // Prefixes nest: a network error "timeout" becomes "AS client error: network error: timeout".
    // The test covers simple(Kind::AsClient), which leaves the optional empty; dereferencing it
    // then would be undefined behaviour.
    case Kind::AsClient: return "AS client error: " + (as_client_ ? as_client_->message() : std::string());
    case Kind::IkSpEchoMismatch: return "IK_sp echo mismatch: response does not match pinned value";
    case Kind::SpkSignature: return "SPK signature verification failed";
    case Kind::SpkTimestamp: return "SPK timestamp outside freshness window";
    case Kind::InvalidPublicKey: return "invalid public key in response: " + a_;
    case Kind::KSessionDerivation: return "K_session derivation failed: " + a_;
    case Kind::SessionDecrypt: return "encrypted_session decryption failed";
    case Kind::MutualAuthEchoMismatch: return "mutual_auth echo mismatch";
    case Kind::EpochWindow: return "epoch_id out of window";
    case Kind::Persistence: return "persistence failed: " + a_;
    case Kind::PreparedIkUnavailable:
      // a_ is the agent id and b_ the reason, in the argument order of prepared_unavailable();
      // both are strings, so a swap would compile unnoticed.
      return fmt::format("prepared IK_i unavailable for agent_id {}: {}; refusing to mint a substitute key (REG-2)",
                         a_, b_);
    case Kind::Ipc: return "IPC error: " + a_;
  }
  return a_;
}

}  // namespace vesk_auth::v6_3_registration
