#include "eib/persistence.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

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
  Done created = co_await file_step(FileStep::CreateDir, "creating", dir, [&dir] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec && ec != std::errc::file_exists) return ec.value();
    return 0;
  });
  if (!created) co_return created;
  struct stat st {};
  Done inspected = co_await file_step(FileStep::InspectDir, "looking at", dir,
                                      [&] { return ::stat(dir.c_str(), &st) == 0 ? 0 : errno; });
  if (!inspected) co_return inspected;
  if ((st.st_mode & 0777) == mode) co_return Done{};
  co_return co_await file_step(FileStep::ModeDir, "setting the mode of", dir,
                               [&] { return ::chmod(dir.c_str(), mode) == 0 ? 0 : errno; });
}

EibStateStore::EibStateStore(std::filesystem::path state_dir)
    : dir_(std::move(state_dir)),
      file_(dir_ / "state.enc"),
      tmp_(dir_ / "state.enc.tmp"),
      saves_(std::make_shared<brelk::async::Mutex>()) {}

boost::asio::awaitable<std::expected<EibState, PersistError>> EibStateStore::load(const StateKey& key) const {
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
