// The manager's enroll, status and logout commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "manager/mgr/config.hpp"

namespace brelk_manager::subcommands::manager::commands {

namespace status {
// The report, every line ended by a line feed.
std::expected<std::string, brelk::Error> run(const config::ManagerConfig& config);
// The same at a given instant (the report's "in Ns" is measured from it).
std::expected<std::string, brelk::Error> run_at(const config::ManagerConfig& config,
                                                std::chrono::system_clock::time_point now);
}  // namespace status

namespace logout {
// The confirmation, without a line feed.
std::expected<std::string, brelk::Error> run(const config::ManagerConfig& config);
}  // namespace logout

}  // namespace brelk_manager::subcommands::manager::commands

#include <boost/asio/awaitable.hpp>

#include "manager/mgr/device_flow.hpp"

namespace brelk_manager::subcommands::manager::commands {

// The claims of a JWT read without any verification (the enrollment
// endpoint verifies the token; the manager only files it).
std::optional<std::int64_t> parse_jwt_exp(std::string_view token);
std::optional<std::pair<std::string, std::string>> parse_jwt_iss_sub(std::string_view token);

namespace enroll {

struct EnrollArgs {
  std::string agent_class;
  std::optional<std::string> hostname;
  std::optional<std::string> public_key;  // accepted and ignored
  std::uint64_t ipc_timeout_secs = 30;
  std::optional<std::string> id_token;
  std::optional<std::string> subject_user_id;
  EnrollArgs() = default;
  EnrollArgs(EnrollArgs&&) noexcept = default;
  EnrollArgs& operator=(EnrollArgs&&) noexcept = default;
  ~EnrollArgs();
};

struct EnrollOutcome {
  std::string agent_class;
  std::string subject;
  std::int64_t audit_id = 0;
  std::chrono::system_clock::time_point expires_at{};
  bool ipc_delivered = false;
  std::optional<std::string> agent_id;
  std::optional<std::string> auth_uuid;
  std::optional<std::string> degraded_reason;
};

// The lines printed for an outcome, each ended by a line feed.
std::string outcome_lines(const EnrollOutcome& o);

std::expected<std::string, brelk::Error> subject_from_unverified_id_token(std::string_view token);
std::expected<std::string, brelk::Error> resolve_caa_org_id(std::string_view token);
std::string resolve_subject_user_id(const std::optional<std::string>& flag);

boost::asio::awaitable<std::expected<EnrollOutcome, brelk::Error>> run(const config::ManagerConfig& config,
                                                                       const EnrollArgs& args);
// The same against a given identity provider (tests script one).
boost::asio::awaitable<std::expected<EnrollOutcome, brelk::Error>> run_with_idp(const config::ManagerConfig& config,
                                                                                const EnrollArgs& args,
                                                                                device_flow::IdpClient* idp);

}  // namespace enroll
}  // namespace brelk_manager::subcommands::manager::commands
