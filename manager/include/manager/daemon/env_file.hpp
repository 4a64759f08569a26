// The operator environment file (agent.env): host-wide settings of the agent
// host as KEY=value lines. The reader is strict: a file is understood and
// applied completely, or refused naming the file, the line and the cause, and
// nothing of it is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace brelk_manager::subcommands::manager::commands::daemon {

// $HOME/.brelk, or the error "HOME is not set".
std::expected<std::filesystem::path, brelk::Error> brelk_dir();
// $HOME/.brelk/agent.env, or the error "HOME is not set".
std::expected<std::filesystem::path, brelk::Error> env_file();

inline constexpr std::string_view kSystemEnvFile = "/etc/brelk/agent.env";
inline constexpr std::size_t kEnvFileMaxBytes = 65536;

namespace win {

// What breaks one line.
struct BadLine {
  enum class Kind { NoEquals, EmptyName, ExportPrefix, BadNameChar, ControlChar, UnclosedQuote };
  Kind kind = Kind::NoEquals;
  std::string ch{};  // BadNameChar: the UTF-8 of the offending character
  std::string text() const;
};

struct EnvFileError {
  enum class Kind { NotFound, Unreadable, NotUtf8, TooLarge, DefinesNothing, BadLine };
  Kind kind = Kind::NotFound;
  std::string path{};
  std::string error{};       // Unreadable: the OS error's text
  std::uint64_t size = 0;   // TooLarge
  std::uint64_t line = 0;   // BadLine, counted from 1
  BadLine bad{};            // BadLine
  std::string message() const;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of `text` in file order, duplicates included. `path` is only
// named in errors.
std::expected<Pairs, EnvFileError> parse_env_file(std::string_view path, std::string_view text);

// Reads the whole file, then checks its size and UTF-8, then parses it.
std::expected<Pairs, EnvFileError> read_env_file(const std::string& path);

}  // namespace win

namespace system {

// Reads and parses the file, then sets every pair in the process environment
// in file order (a later line wins), and returns how many pairs were set. A
// missing file or one that assigns nothing sets nothing and returns 0. Call it
// only while the process has one thread.
std::expected<std::uint64_t, win::EnvFileError> apply_env_file_at(const std::string& path);

}  // namespace system

}  // namespace brelk_manager::subcommands::manager::commands::daemon
