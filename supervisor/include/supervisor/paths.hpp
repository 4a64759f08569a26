// Where every local socket of an agent's process group lives.
//
// Each agent has one directory under the supervisor's IPC directory, named
// after its agent id; credential-side sockets go into its `cred`
// subdirectory, which only the agent's credential principal can enter. The
// functions here only compute paths; nothing is created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk_supervisor::paths {

// The longest socket path a Unix socket address holds (sun_path less its
// terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Why ipc_path_inner refused.
struct IpcPathError {
  enum class Kind : std::uint8_t { InvalidAgentId, PathTooLong };
  Kind kind;
  std::string agent_id_message;  // InvalidAgentId: the message of validate_agent_id
  std::size_t length = 0;        // PathTooLong: the path's length in bytes

  // "unsafe agent_id: {message}", or a text naming the length.
  std::string text() const;
};

// Accepts an agent id that is one safe path component: not empty, not "."
// or "..", only ASCII letters, digits, '.', '_' and '-'. The error is the
// refusal text.
std::expected<void, brelk::Error> validate_agent_id(std::string_view agent_id);

// The path of the socket `purpose` (its file name without ".sock") of the
// agent `agent_id` under the IPC directory `base`: in the per-agent directory
// for the sockets the agent side may reach, in its `cred` subdirectory for
// every other one. Refuses an unsafe agent id and a path over 103 bytes.
std::expected<std::filesystem::path, IpcPathError> ipc_path_inner(const std::filesystem::path& base,
                                                                  std::string_view agent_id,
                                                                  std::string_view purpose);

// The IPC directory of a per-agent directory: its parent (trailing slashes
// aside), or the directory itself when it has none.
std::filesystem::path ipc_dir_of(const std::filesystem::path& agent_dir);

// The wrappers below take the per-agent directory and use its parent as the
// IPC directory. They never fail: where ipc_path_inner refuses they return
// the per-agent directory joined with "{purpose}.sock" (no cred split, no
// length check). The first three take the agent id from the directory's last
// component ("unknown" when it has none or it is not UTF-8).
std::filesystem::path auth_tqs_socket_path(const std::filesystem::path& agent_dir);
std::filesystem::path auth_control_socket_path(const std::filesystem::path& agent_dir);
std::filesystem::path agent_chat_socket_path(const std::filesystem::path& agent_dir);

std::filesystem::path assembler_supervisor_path(const std::filesystem::path& agent_dir, std::string_view agent_id);
std::filesystem::path attach_seat_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id);
// The authenticator's relay socket (purpose "auth-supervisor").
std::filesystem::path auth_supervisor_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id);

std::filesystem::path assembler_tqs_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id,
                                                std::uint8_t seat);
std::filesystem::path jit_precompute_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id,
                                                 std::uint8_t seat);
// The socket the agent (or attach proxy) reaches seat `seat`'s assembler on
// (purpose "agent-assembler-{seat}").
std::filesystem::path agent_assembler_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id,
                                                  std::uint8_t seat);

// The EIB's three sockets.
struct EibSocketPaths {
  std::filesystem::path auth_to_eib;
  std::filesystem::path eib_assembler;
  std::filesystem::path eib_supervisor;
};
EibSocketPaths eib_socket_paths(const std::filesystem::path& agent_dir, std::string_view agent_id);

}  // namespace vesk_supervisor::paths
