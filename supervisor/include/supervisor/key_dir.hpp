// An agent's sealed-key directory as a start finds it. The key files in it
// are wrapped under a key held in the kernel keyring of the directory's
// owner, and only that uid's keyring has it: the owner is the uid the
// agent's credential principal must run as for as long as anything is in
// the directory, and no start may hand the directory to another uid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace vesk_supervisor::graph {

struct KeyDirState {
  std::uint32_t owner = 0;
  std::size_t entries = 0;  // counted up to kKeyDirEntriesCounted
};

inline constexpr std::size_t kKeyDirEntriesCounted = 10000;

// The name the key store gives a directory of files it set aside unread.
inline constexpr std::string_view kSetAsidePrefix = "unreadable-";

// The directory's owner and how many entries it holds; nothing when there
// is no directory or an empty one (nothing in it to lose by re-owning it).
// Directories of set-aside files (kSetAsidePrefix) are not counted: what
// they hold no keyring can open, whoever owns the directory.
// A link or a non-directory at the path, or an unreadable directory, is an
// error naming it.
std::expected<std::optional<KeyDirState>, brelk::Error> read_key_dir(const std::filesystem::path& dir);

// Refuses, before anything is re-owned, a start that would run the agent's
// credential principal as `run_as` while the directory's entries belong to
// another uid; `why` (may be empty) says why that uid could not be had.
// The refusal's text is for the caller to put after the agent's name.
std::expected<void, brelk::Error> check_key_dir_owner(const std::filesystem::path& dir, std::uint32_t run_as,
                                                      std::string_view why = {});

}  // namespace vesk_supervisor::graph
