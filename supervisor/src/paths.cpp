/*
 * Builds the file paths of the Unix sockets that belong to one agent. The public functions each
 * hand a fixed purpose name, some with a seat number added, to or_flat, which takes the parent of
 * the agent directory as base and asks ipc_path_inner for base/id/purpose.sock or
 * base/id/cred/purpose.sock. If the id is refused or the path is too long, the result is
 * purpose.sock directly in the agent directory instead. Nothing here touches the file system or
 * keeps state, so equal arguments give equal paths.
 */
#include "supervisor/paths.hpp"

#include <array>

#include <fmt/format.h>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_supervisor::paths {
namespace {

bool allowed_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The sockets the agent side reaches (or the supervisor binds for it) stay in
// the per-agent directory; everything else belongs to the credential side.
bool stays_flat(std::string_view purpose) {
  // A purpose missing from this list and from the prefixes below lands under cred, so a renamed or
  // new agent-side socket has to be entered here too.
  static constexpr std::array<std::string_view, 5> kFlat = {"supervisor", "agent-chat", "attach-seat",
                                                            "eib-supervisor", "auth-supervisor"};
  for (auto name : kFlat)
    if (purpose == name) return true;
  // These purposes end in a seat number, hence the prefix match: assembler-tqs-3 stays flat, while
  // jit-precompute-3 goes under cred.
  return purpose.starts_with("assembler-tqs-") || purpose.starts_with("agent-assembler-");
}

// The per-agent directory without trailing slashes, so that its last
// component and parent are what a reader of the path sees.
std::filesystem::path trimmed(const std::filesystem::path& dir) {
  // A path ending in a slash has an empty filename, which would hide the agent's name. The size
  // check keeps "/" from becoming empty.
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The fallback "unknown" passes validate_agent_id, so it yields an ordinary nested path. Other
// names are returned unchecked and are judged later in ipc_path_inner.
std::string id_from_dir(const std::filesystem::path& agent_dir) {
  const auto dir = trimmed(agent_dir);
  if (!dir.has_filename() || dir.filename() == "..") return "unknown";
  const std::string name = dir.filename().native();
  if (!brelk::is_valid_utf8(name)) return "unknown";
  return name;
}

// The error is dropped here, so callers can't tell from the return type which layout they got.
std::filesystem::path or_flat(const std::filesystem::path& agent_dir, std::string_view agent_id,
                              std::string_view purpose) {
  if (auto p = ipc_path_inner(ipc_dir_of(agent_dir), agent_id, purpose)) return *p;
  return agent_dir / (std::string(purpose) + ".sock");
}

}  // namespace

// For /run/agents/a1/ this gives /run/agents, to which ipc_path_inner adds the id again. A root or
// a path ending in ".." has no usable last component and serves as its own base.
std::filesystem::path ipc_dir_of(const std::filesystem::path& agent_dir) {
  const auto dir = trimmed(agent_dir);
  if (!dir.has_filename() || dir.filename() == "..") return dir;
  return dir.parent_path();
}

std::string IpcPathError::text() const {
  if (kind == Kind::InvalidAgentId) return "unsafe agent_id: " + agent_id_message;
  return fmt::format("IPC socket path is {} bytes, longer than the {} bytes a Unix socket address holds", length,
                     kMaxSocketPathBytes);
}

std::expected<void, brelk::Error> validate_agent_id(std::string_view agent_id) {
  if (agent_id.empty()) return std::unexpected(brelk::Error("agent_id is empty"));
  // Both names consist of allowed bytes, so the loop below would accept them, and ".." would lead
  // out of the base directory.
  if (agent_id == "." || agent_id == "..")
    return std::unexpected(brelk::Error("agent_id is a traversal component: " + brelk::quoted(agent_id)));
  for (const char ch : agent_id) {
    // Where char is signed, a byte such as 0xc3 would be negative and print wrongly in the
    // message.
    const auto c = static_cast<unsigned char>(ch);
    if (!allowed_id_byte(c))
      return std::unexpected(brelk::Error(fmt::format("agent_id contains a byte outside [A-Za-z0-9._-] (0x{:02x}): {}",
                                                      c, brelk::quoted(brelk::utf8_lossy(agent_id)))));
  }
  return {};
}

std::expected<std::filesystem::path, IpcPathError> ipc_path_inner(const std::filesystem::path& base,
                                                                  std::string_view agent_id,
                                                                  std::string_view purpose) {
  if (auto ok = validate_agent_id(agent_id); !ok)
    return std::unexpected(IpcPathError{IpcPathError::Kind::InvalidAgentId, ok.error().message(), 0});
  std::filesystem::path dir = base / std::string(agent_id);
  if (!stays_flat(purpose)) dir /= "cred";
  auto path = dir / (std::string(purpose) + ".sock");
  // Counts bytes of the whole path, including cred and the .sock suffix; a path of exactly
  // kMaxSocketPathBytes is accepted.
  const std::size_t length = path.native().size();
  if (length > kMaxSocketPathBytes) return std::unexpected(IpcPathError{IpcPathError::Kind::PathTooLong, {}, length});
  return path;
}

// The id comes from the directory name here, so this path shares a directory tree with the
// functions taking agent_id only if that argument equals the name.
std::filesystem::path auth_tqs_socket_path(const std::filesystem::path& agent_dir) {
  return or_flat(agent_dir, id_from_dir(agent_dir), "auth-tqs");
}
std::filesystem::path auth_control_socket_path(const std::filesystem::path& agent_dir) {
  return or_flat(agent_dir, id_from_dir(agent_dir), "auth-control");
}
std::filesystem::path agent_chat_socket_path(const std::filesystem::path& agent_dir) {
  return or_flat(agent_dir, id_from_dir(agent_dir), "agent-chat");
}
std::filesystem::path assembler_supervisor_path(const std::filesystem::path& agent_dir, std::string_view agent_id) {
  return or_flat(agent_dir, agent_id, "supervisor");
}
std::filesystem::path attach_seat_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id) {
  return or_flat(agent_dir, agent_id, "attach-seat");
}
std::filesystem::path auth_supervisor_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id) {
  return or_flat(agent_dir, agent_id, "auth-supervisor");
}
std::filesystem::path assembler_tqs_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id,
                                                std::uint8_t seat) {
  // fmt prints a std::uint8_t as a number, so seat 3 gives assembler-tqs-3.
  return or_flat(agent_dir, agent_id, fmt::format("assembler-tqs-{}", seat));
}
std::filesystem::path jit_precompute_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id,
                                                 std::uint8_t seat) {
  return or_flat(agent_dir, agent_id, fmt::format("jit-precompute-{}", seat));
}
std::filesystem::path agent_assembler_socket_path(const std::filesystem::path& agent_dir, std::string_view agent_id,
                                                  std::uint8_t seat) {
  return or_flat(agent_dir, agent_id, fmt::format("agent-assembler-{}", seat));
}

// Each path falls back on its own: after the same base/id/ prefix they need 21, 23 and 19 bytes,
// so near the limit only the second may turn flat.
EibSocketPaths eib_socket_paths(const std::filesystem::path& agent_dir, std::string_view agent_id) {
  return {or_flat(agent_dir, agent_id, "auth-to-eib"), or_flat(agent_dir, agent_id, "eib-assembler"),
          or_flat(agent_dir, agent_id, "eib-supervisor")};
}

}  // namespace vesk_supervisor::paths
