// The broker's sealed state file, `state.enc` in its state directory, with
// its temporary sibling `state.enc.tmp`. The store never holds the key: the
// caller passes it to every load and save.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async_lock.hpp"
#include "eib/at_rest.hpp"

namespace vesk_eib {

struct PersistError {
  enum class Kind : std::uint8_t { Io, Encrypt, Decrypt };
  Kind kind = Kind::Io;
  std::string detail;  // the system error's, EncryptError's or DecryptError's text
  // Io only: what was being done to which path ("reading \"/…/state.enc\"").
  std::string where = {};
  // "io: …", "encrypt: …" or "decrypt: …"; an Io error then names its path:
  // "io: Permission denied (reading \"/…/state.enc\")".
  std::string text() const;
};

// The file-system steps of a save and the read of a load, each handed to
// the runtime's pool for blocking work as a job of its own.
enum class FileStep : std::uint8_t {
  Read,         // the whole state file, for a load
  CreateDir,    // the state directory and its parents
  InspectDir,   // the directory opened (no link followed) and its owner and mode read
  ModeDir,      // the directory set to 0700
  RemoveStale,  // a leftover temporary, or a link in its place
  CreateTemp,   // the temporary, created exclusively
  Write,        // every sealed byte
  Sync,         // the temporary to stable storage
  Close,        // the temporary's descriptor
  InspectTemp,  // the temporary's metadata
  ModeTemp,     // the temporary set to 0600
  Rename,       // the temporary onto the state file
  SyncDir,      // the directory opened and synced, so the rename lasts
};

namespace detail {
// For tests only: when set, each step's job calls it on the pool's thread
// before the step; a nonzero return fails the step with that errno, and
// the step is not taken.
extern std::atomic<int (*)(FileStep)> file_step_fault;
}  // namespace detail

// Makes sure the directory exists (parents included), is this process's own
// and has exactly the permission bits `mode`: it is looked at and moded
// through a descriptor that followed no link, and a link, anything but a
// directory or another uid's directory there is refused, naming it and its
// owner. Each step runs on the runtime's pool for blocking work.
boost::asio::awaitable<std::expected<void, PersistError>> ensure_dir_with_mode(const std::filesystem::path& dir,
                                                                               mode_t mode);

// The temporary file while a save writes it: a guard still armed when it is
// dropped (the save failed, or was abandoned) removes the file at once, on
// the calling thread, and ignores a failure of the removal.
class TmpFileGuard {
 public:
  explicit TmpFileGuard(std::filesystem::path tmp) : tmp_(std::move(tmp)) {}
  TmpFileGuard(const TmpFileGuard&) = delete;
  TmpFileGuard& operator=(const TmpFileGuard&) = delete;
  ~TmpFileGuard();
  // The temporary has become the state file: nothing is removed.
  void disarm() noexcept { armed_ = false; }

 private:
  std::filesystem::path tmp_;
  bool armed_ = true;
};

// The most of a state file that is read, far above the grants of one
// agent; a save that would write more is refused before anything on disk is
// touched, so the file a save leaves can always be loaded again.
inline constexpr std::uint64_t kMaxStateFileBytes = 16u << 20;

// The key (and a saved holding) is borrowed until the awaited operation
// completes: keep it alive across the co_await.
class EibStateStore {
 public:
  explicit EibStateStore(std::filesystem::path state_dir);

  const std::filesystem::path& state_dir() const { return dir_; }
  const std::filesystem::path& state_file() const { return file_; }
  const std::filesystem::path& tmp_file() const { return tmp_; }

  // Whether the state directory is this broker's to use: nothing there yet
  // (the first save makes it), or a directory of this process's uid. A
  // link, anything but a directory or another uid's directory is refused,
  // naming it and its owner; nothing in it is read or written then.
  boost::asio::awaitable<std::expected<void, PersistError>> check_dir() const;

  // The holding in the state file; a missing file is an empty holding, any
  // other failure is an error (a state directory check_dir refuses, a state
  // file that is not a regular file, or holds more than kMaxStateFileBytes,
  // included). Never writes.
  boost::asio::awaitable<std::expected<EibState, PersistError>> load(const StateKey& key) const;

  // Seals `state` and replaces the state file with it (the directory, made
  // when missing and refused unless it is this process's own, set to 0700;
  // the file 0600 before it takes the state file's place). A failure
  // before the rename leaves the state file as it was and no temporary; a
  // failed sync of the directory after it is an error with the new file in
  // place.
  boost::asio::awaitable<std::expected<void, PersistError>> save(const EibState& state, const StateKey& key) const;

  // Saves of one store run one at a time, in arrival order, and the snapshot
  // is taken inside that turn: the save that finishes last carries the
  // newest holding.
  using Snapshot = std::function<boost::asio::awaitable<EibState>()>;
  boost::asio::awaitable<std::expected<void, PersistError>> save_snapshot(Snapshot snapshot,
                                                                          const StateKey& key) const;

 private:
  boost::asio::awaitable<std::expected<void, PersistError>> write_sealed(const EibState& state,
                                                                         const StateKey& key) const;

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::filesystem::path tmp_;
  std::shared_ptr<brelk::async::Mutex> saves_;
};

}  // namespace vesk_eib
