// The broker's entry: command line, start-up hardening, the state-key
// hand-over, the sealed state, the operator's settings and the four tasks
// under one shutdown flag.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "eib/types.hpp"

namespace vesk_eib_bin::runtime {

struct Cli {
  vesk_eib::Uuid auth_uuid;
  std::string state_dir;
  std::string auth_socket;
  std::string assembler_socket;
  std::string supervisor_socket;
  std::uint32_t authenticator_uid = 0;
  std::uint32_t assembler_uid = 0;
  std::uint32_t supervisor_uid = 0;
  std::optional<std::uint32_t> control_plane_uid;
  std::uint64_t auth_handoff_timeout_secs = 30;
};

// A help request: the text to print on standard output.
struct Help {
  std::string text;
};

// args[0] is the program name. Long options only, the value after "=" or as
// the next argument; VESK_AUTH_UUID stands in for a missing --auth-uuid.
std::expected<std::variant<Cli, Help>, brelk::Error> parse_cli(const std::vector<std::string>& args);

// The daemon's main routine; the error is the displayed RunError text.
boost::asio::awaitable<std::expected<void, brelk::Error>> run(Cli cli);

// The role's entry: 0 or 1 once the daemon ran, an error for a start-up
// refusal.
std::expected<std::uint8_t, brelk::Error> run_eib(std::vector<std::string> args);

}  // namespace vesk_eib_bin::runtime
