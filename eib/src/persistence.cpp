#include "eib/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/async_blocking.hpp"
#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_eib {

namespace detail {
std::atomic<int (*)(FileStep)> file_step_fault{nullptr};
}  // namespace detail

namespace {

using Done = std::expected<void, PersistError>;

std::string where(std::string_view doing, const std::filesystem::path& p) {
  return std::string(doing) + " " + brelk::quoted(brelk::utf8_lossy(p.native()));
}

// A step's failure: an errno, or an error of its own kind (a write that
// accepted no bytes); none when the step went through.
std::error_code code_of(int err) { return err == 0 ? std::error_code() : std::error_code(err, std::generic_category()); }
std::error_code code_of(std::error_code ec) { return ec; }

PersistError io_error(std::error_code err, std::string_view doing, const std::filesystem::path& p) {
  return {PersistError::Kind::Io, brelk::os_error_text(err), where(doing, p)};
}

int injected(FileStep step) {
  const auto fault = detail::file_step_fault.load();
  return fault != nullptr ? fault(step) : 0;
}

// One file step as a job of its own on the runtime's pool, awaited: `op`
// returns 0 or the errno of its failed call, or an error code (none on
// success). A job the pool could not run is an Io error with the runtime's
// own message. `op` may use the caller's frame: the job ends before the
// call returns.
template <class Op>
boost::asio::awaitable<Done> file_step(FileStep step, std::string_view doing, const std::filesystem::path& p, Op op) {
  auto done = co_await brelk::async::run_blocking([step, &op]() -> std::error_code {
    if (const int err = injected(step)) return code_of(err);
    return code_of(op());
  });
  if (!done) co_return std::unexpected(PersistError{PersistError::Kind::Io, done.error().message(), where(doing, p)});
  if (*done) co_return std::unexpected(io_error(*done, doing, p));
  co_return Done{};
}

// Closes the temporary's descriptor if a save ends before its own close
// step (an error, or the save abandoned).
struct CloseOnExit {
  int& fd;
  ~CloseOnExit() {
    if (fd >= 0) ::close(fd);
  }
};

// Why what stands at the state directory's path is not this process's own
// directory, naming it and its owner; nothing when it is.
std::optional<PersistError> not_own(const std::filesystem::path& dir, const struct stat& st) {
  const std::string shown = brelk::quoted(brelk::utf8_lossy(dir.native()));
  constexpr std::string_view kWhy =
      ", so nothing in it is read or written. Move it away (as root) and start the broker again: its supervisor "
      "makes the directory anew for the broker's uid, or the broker makes it itself on its first save";
  std::string what;
  if (S_ISLNK(st.st_mode)) {
    what = fmt::format("the state directory {} is a symbolic link (owned by uid {})", shown, st.st_uid);
  } else if (!S_ISDIR(st.st_mode)) {
    what = fmt::format("the state directory {} is not a directory (owned by uid {})", shown, st.st_uid);
  } else if (st.st_uid != ::geteuid()) {
    what = fmt::format("the state directory {} belongs to uid {}, not to this broker's uid {}: another principal "
                       "made it or holds it",
                       shown, st.st_uid, ::geteuid());
  } else {
    return std::nullopt;
  }
  return PersistError{PersistError::Kind::Io, what + std::string(kWhy)};
}

// The state directory while a save or a check holds it: its descriptor
// (-1: nothing is there) and its permission bits.
struct OwnDir {
  int fd = -1;
  mode_t mode = 0;
  OwnDir() = default;
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  ~OwnDir() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the state directory without following a link, and keeps it only
// when it is this process's own; nothing there is no failure (the first
// save makes it). A link, anything but a directory, or another uid's
// directory is refused.
std::optional<PersistError> open_own_dir(const std::filesystem::path& dir, OwnDir& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0)
      if (auto refused = not_own(dir, st)) return refused;
    return io_error(code_of(err), "opening", dir);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error(code_of(err), "looking at", dir);
  }
  if (auto refused = not_own(dir, st)) {
    ::close(fd);
    return refused;
  }
  out.fd = fd;
  out.mode = st.st_mode & 0777;
  return std::nullopt;
}

// open_own_dir as one job of the pool (the step `step`, for the tests'
// faults).
boost::asio::awaitable<Done> own_dir_step(FileStep step, const std::filesystem::path& dir, OwnDir& out) {
  std::optional<PersistError> refused;
  Done looked = co_await file_step(step, "looking at", dir, [&]() -> std::error_code {
    refused = open_own_dir(dir, out);
    return {};
  });
  if (!looked) co_return looked;
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return Done{};
}

}  // namespace

TmpFileGuard::~TmpFileGuard() {
  if (armed_) ::unlink(tmp_.c_str());
}

std::string PersistError::text() const {
  switch (kind) {
    case Kind::Encrypt: return "encrypt: " + detail;
    case Kind::Decrypt: return "decrypt: " + detail;
    case Kind::Io: break;
  }
  return where.empty() ? "io: " + detail : "io: " + detail + " (" + where + ")";
}

boost::asio::awaitable<Done> ensure_dir_with_mode(const std::filesystem::path& dir, mode_t mode) {
  std::optional<PersistError> refused;
  Done created = co_await file_step(FileStep::CreateDir, "creating", dir, [&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec || ec == std::errc::file_exists) return 0;
    // What stands in the way is named as the check names it.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (refused = not_own(dir, st))) return 0;
    return ec.value();
  });
  if (!created) co_return created;
  if (refused) co_return std::unexpected(std::move(*refused));
  // Looked at, and moded, through one descriptor that followed no link: the
  // directory whose owner was checked is the one changed.
  OwnDir opened;
  if (Done own = co_await own_dir_step(FileStep::InspectDir, dir, opened); !own) co_return own;
  if (opened.fd < 0)  // gone again since it was made
    co_return std::unexpected(io_error(std::error_code(ENOENT, std::generic_category()), "looking at", dir));
  if (opened.mode == mode) co_return Done{};
  co_return co_await file_step(FileStep::ModeDir, "setting the mode of", dir,
                               [&] { return ::fchmod(opened.fd, mode) == 0 ? 0 : errno; });
}

EibStateStore::EibStateStore(std::filesystem::path state_dir)
    : dir_(std::move(state_dir)),
      file_(dir_ / "state.enc"),
      tmp_(dir_ / "state.enc.tmp"),
      saves_(std::make_shared<brelk::async::Mutex>()) {}

boost::asio::awaitable<Done> EibStateStore::check_dir() const {
  OwnDir opened;
  co_return co_await own_dir_step(FileStep::InspectDir, dir_, opened);
}

boost::asio::awaitable<std::expected<EibState, PersistError>> EibStateStore::load(const StateKey& key) const {
  // Nothing is read from a directory that is not this broker's own.
  if (Done own = co_await check_dir(); !own) co_return std::unexpected(std::move(own.error()));
  std::expected<std::string, std::error_code> bytes = std::unexpected(std::error_code());
  Done read = co_await file_step(FileStep::Read, "reading", file_, [&] {
    // Never waits on a FIFO, never reads a device: the start-up and the stop
    // both wait for this job.
    bytes = brelk::read_file_within(file_, kMaxStateFileBytes);
    return bytes ? std::error_code() : bytes.error();
  });
  if (!read) {
    // A missing file is an empty holding; the temporary is never looked at.
    if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) co_return EibState{};
    co_return std::unexpected(std::move(read.error()));
  }
  auto state = decrypt_state(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), key);
  if (!state) co_return std::unexpected(PersistError{PersistError::Kind::Decrypt, state.error().text()});
  co_return std::move(*state);
}

boost::asio::awaitable<Done> EibStateStore::write_sealed(const EibState& state, const StateKey& key) const {
  auto sealed = encrypt_state(state, key);
  if (!sealed) co_return std::unexpected(PersistError{PersistError::Kind::Encrypt, sealed.error().text()});
  // What the load would refuse is never written over a state file it can read.
  if (sealed->size() > kMaxStateFileBytes)
    co_return std::unexpected(io_error(std::error_code(EFBIG, std::generic_category()), "writing", file_));
  if (Done dir = co_await ensure_dir_with_mode(dir_, 0700); !dir) co_return dir;

  // From here on every way out, an abandoned save's included, removes the
  // temporary unless it has become the state file; the descriptor is closed
  // first.
  TmpFileGuard guard(tmp_);
  int fd = -1;
  const CloseOnExit close_on_exit{fd};
  // A leftover temporary, or a link planted in its place to redirect the
  // write, is removed; the exclusive, non-following create then puts the
  // bytes in a fresh file of ours.
  if (Done removed = co_await file_step(FileStep::RemoveStale, "removing", tmp_,
                                        [this] {
                                          const auto removed = brelk::remove_stale_temp(tmp_);
                                          return removed ? 0 : removed.error();
                                        });
      !removed)
    co_return removed;
  if (Done created = co_await file_step(FileStep::CreateTemp, "creating", tmp_, [&] {
        const auto opened = brelk::create_temp_exclusive(tmp_, 0600);
        if (!opened) return opened.error();
        fd = *opened;
        return 0;
      });
      !created)
    co_return created;
  const std::span<const std::uint8_t> bytes = sealed->span();
  if (Done written = co_await file_step(FileStep::Write, "writing", tmp_,
                                        [&] {
                                          // A write that accepts no bytes ends the save with its own
                                          // error rather than repeating for ever.
                                          const auto w = brelk::write_all(fd, bytes);
                                          return w ? std::error_code() : w.error();
                                        });
      !written)
    co_return written;
  if (Done synced =
          co_await file_step(FileStep::Sync, "syncing", tmp_, [&] { return ::fsync(fd) == 0 ? 0 : errno; });
      !synced)
    co_return synced;
  if (Done closed = co_await file_step(FileStep::Close, "closing", tmp_, [&] {
        // The descriptor is gone whatever close says.
        const int rc = ::close(std::exchange(fd, -1));
        return rc == 0 ? 0 : errno;
      });
      !closed)
    co_return closed;
  // The mode is exactly 0600 before the file takes the state file's place
  // (a restrictive umask may have left it narrower), so a failure here
  // leaves the old state file as it was.
  struct stat st {};
  if (Done inspected = co_await file_step(FileStep::InspectTemp, "looking at", tmp_,
                                          [&] { return ::stat(tmp_.c_str(), &st) == 0 ? 0 : errno; });
      !inspected)
    co_return inspected;
  if ((st.st_mode & 0777) != 0600)
    if (Done moded = co_await file_step(FileStep::ModeTemp, "setting the mode of", tmp_,
                                        [&] { return ::chmod(tmp_.c_str(), 0600) == 0 ? 0 : errno; });
        !moded)
      co_return moded;
  if (Done renamed = co_await file_step(FileStep::Rename, "writing", file_,
                                        [&] { return ::rename(tmp_.c_str(), file_.c_str()) == 0 ? 0 : errno; });
      !renamed)
    co_return renamed;
  guard.disarm();

  // The rename reaches stable storage only with the directory: a failure
  // here is reported, with the new state file already in place.
  auto dir_synced = co_await brelk::async::run_blocking([this]() -> int {
    if (const int err = injected(FileStep::SyncDir)) return err;
    const auto synced = brelk::sync_dir_of(file_);
    return synced ? 0 : synced.error();
  });
  if (!dir_synced)
    co_return std::unexpected(PersistError{PersistError::Kind::Io, "dir fsync join error: " + dir_synced.error().message(),
                                           where("syncing", dir_)});
  if (*dir_synced != 0) co_return std::unexpected(io_error(code_of(*dir_synced), "syncing", dir_));
  co_return Done{};
}

boost::asio::awaitable<Done> EibStateStore::save(const EibState& state, const StateKey& key) const {
  auto turn = co_await saves_->lock();
  co_return co_await write_sealed(state, key);
}

boost::asio::awaitable<Done> EibStateStore::save_snapshot(Snapshot snapshot, const StateKey& key) const {
  auto turn = co_await saves_->lock();
  EibState state = co_await snapshot();
  co_return co_await write_sealed(state, key);
}

}  // namespace vesk_eib
