#include "supervisor/owned_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "supervisor/owned_fd.hpp"
#include "common/env.hpp"
#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"
#include "supervisor/ipc_dir_lock.hpp"
#include "supervisor/uid_band.hpp"

namespace vesk_supervisor::graph::owned {
namespace {

// Deeper trees than this are left in place rather than risk the stack on a
// tree a principal built to exhaust it.
constexpr int kMaxDepth = 32;


bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What a walk removes besides the directories it empties.
enum class Leaves { Removed, Kept };

void remove_at(int parent, const char* name, dev_t dev, int depth, Leaves leaves) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (leaves == Leaves::Removed) (void)::unlinkat(parent, name, 0);
    return;
  }
  if (st.st_dev != dev || depth >= kMaxDepth) return;
  OwnedFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  // The entry may have been swapped between the stat and the open.
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return;
  const int listing_fd = ::dup(dir.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const auto& child : names) remove_at(dir.get(), child.c_str(), dev, depth + 1, leaves);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace
}  // namespace vesk_supervisor::graph::owned

namespace vesk_supervisor::graph {

using owned::Leaves;
using owned::remove_at;
using owned::single_component;

namespace {

// Each named entry of `dir` removed; false when `dir` could not be opened.
bool remove_entries_of(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  for (const auto& name : entries) {
    if (single_component(name)) remove_at(fd.get(), name.c_str(), st.st_dev, 0, Leaves::Removed);
  }
  return true;
}

}  // namespace

void remove_owned_entries(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
  if (!remove_entries_of(dir, entries)) return;
  // Only an empty directory goes; anything a stranger put there keeps it.
  (void)::rmdir(dir.c_str());
}

void remove_owned_entry(const std::filesystem::path& dir, const std::string& name) {
  (void)remove_entries_of(dir, {name});
}

std::optional<std::filesystem::path> first_missing_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto p = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::optional<std::filesystem::path> top;
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return top;
    // Unknown is not missing: what might have been there before stays.
    if (errno != ENOENT) return std::nullopt;
    top = p;
    if (p == p.root_path() || !p.has_parent_path()) return top;
    p = p.parent_path();
  }
}

void remove_empty_dirs(const std::filesystem::path& dir) {
  if (!dir.has_filename() || !dir.has_parent_path()) return;
  OwnedFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return;
  struct stat st {};
  if (::fstatat(parent.get(), dir.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  remove_at(parent.get(), dir.filename().c_str(), st.st_dev, 0, Leaves::Kept);
}

std::vector<std::string> ipc_dir_entries(const std::vector<std::string>& agent_ids) {
  std::vector<std::string> out{std::string(kOwnerPidFile), std::string(uid_band::kStateFileName),
                               std::string(uid_band::kStateFileName) + std::string(uid_band::kTempFileSuffix),
                               std::string(uid_band::kStateFileName) + std::string(uid_band::kLockFileSuffix)};
  for (const auto& id : agent_ids)
    if (single_component(id)) out.push_back(id);
  return out;
}

std::vector<std::string> orch_socket_dir_entries() { return {"unseal", "ready"}; }

std::set<std::string> existing_entries(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
  std::set<std::string> out;
  for (const auto& name : entries) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) == 0 || errno != ENOENT) out.insert(name);
  }
  return out;
}

bool write_owner_pid(const std::filesystem::path& ipc_dir, pid_t pid) {
  const auto path = ipc_dir / kOwnerPidFile;
  auto opened = brelk::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!opened) return false;
  OwnedFd fd(*opened);
  const std::string text = std::to_string(pid);
  return brelk::write_all(fd.get(), text).has_value();
}

// The most of an owner-pid file that is read.
constexpr std::uint64_t kOwnerPidReadLimit = 1 << 20;

bool owns_ipc_dir(const std::filesystem::path& ipc_dir, pid_t self) {
  const auto path = ipc_dir / kOwnerPidFile;
  // The whole file: a pid padded with white space still names its process,
  // however long the padding. Bounded all the same; a file past the bound
  // is no pid file, and neither is anything but a regular file (a FIFO
  // there would hold the stop's last step for ever).
  auto text = brelk::read_whole_file(path, kOwnerPidReadLimit, O_NOFOLLOW);
  if (!text || text->size() > kOwnerPidReadLimit || !brelk::is_valid_utf8(*text)) return true;
  const auto parsed = brelk::parse_int<std::uint32_t>(brelk::env::trim_whitespace(*text));
  if (!parsed) return true;
  return *parsed == static_cast<std::uint32_t>(self);
}

}  // namespace vesk_supervisor::graph
