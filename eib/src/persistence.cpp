#include "eib/persistence.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace vesk_eib {

namespace {

std::string where(std::string_view doing, const std::filesystem::path& p) {
  return std::string(doing) + " " + brelk::quoted(brelk::utf8_lossy(p.native()));
}

PersistError io_error(int err, std::string_view doing, const std::filesystem::path& p) {
  return {PersistError::Kind::Io, std::generic_category().message(err), where(doing, p)};
}

std::expected<void, PersistError> set_mode_exactly(const std::filesystem::path& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(io_error(errno, "looking at", p));
  if ((st.st_mode & 0777) != mode && ::chmod(p.c_str(), mode) != 0)
    return std::unexpected(io_error(errno, "setting the mode of", p));
  return {};
}

}  // namespace

std::string PersistError::text() const {
  switch (kind) {
    case Kind::Encrypt: return "encrypt: " + detail;
    case Kind::Decrypt: return "decrypt: " + detail;
    case Kind::Io: break;
  }
  return where.empty() ? "io: " + detail : "io: " + detail + " (" + where + ")";
}

std::expected<void, PersistError> ensure_dir_with_mode(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && ec != std::errc::file_exists)
    return std::unexpected(PersistError{PersistError::Kind::Io, ec.message(), where("creating", dir)});
  return set_mode_exactly(dir, mode);
}

EibStateStore::EibStateStore(std::filesystem::path state_dir)
    : dir_(std::move(state_dir)),
      file_(dir_ / "state.enc"),
      tmp_(dir_ / "state.enc.tmp"),
      saves_(std::make_shared<brelk::async::Mutex>()) {}

boost::asio::awaitable<std::expected<EibState, PersistError>> EibStateStore::load(const StateKey& key) const {
  auto bytes = brelk::read_whole_file(file_);
  if (!bytes) {
    if (bytes.error() == ENOENT) co_return EibState{};
    co_return std::unexpected(io_error(bytes.error(), "reading", file_));
  }
  auto state = decrypt_state(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), key);
  if (!state) co_return std::unexpected(PersistError{PersistError::Kind::Decrypt, state.error().text()});
  co_return std::move(*state);
}

std::expected<void, PersistError> EibStateStore::write_sealed(const EibState& state, const StateKey& key) const {
  auto sealed = encrypt_state(state, key);
  if (!sealed) return std::unexpected(PersistError{PersistError::Kind::Encrypt, sealed.error().text()});
  if (auto dir = ensure_dir_with_mode(dir_, 0700); !dir) return dir;
  // The kit's writer unlinks any stale temporary (a planted link included),
  // creates it exclusively without following links, syncs, renames and
  // syncs the directory; every failure removes the temporary.
  auto written = brelk::write_file_atomic(file_, sealed->span(), {.temp = tmp_, .mode = 0600});
  if (!written) return std::unexpected(io_error(written.error().os_error, "writing", file_));
  // A restrictive umask may have left the file narrower than 0600; it is
  // never wider, so widening it to exactly 0600 after the rename exposes
  // nothing.
  return set_mode_exactly(file_, 0600);
}

boost::asio::awaitable<std::expected<void, PersistError>> EibStateStore::save(const EibState& state,
                                                                              const StateKey& key) const {
  auto turn = co_await saves_->lock();
  co_return write_sealed(state, key);
}

boost::asio::awaitable<std::expected<void, PersistError>> EibStateStore::save_snapshot(Snapshot snapshot,
                                                                                       const StateKey& key) const {
  auto turn = co_await saves_->lock();
  EibState state = co_await snapshot();
  co_return write_sealed(state, key);
}

}  // namespace vesk_eib
