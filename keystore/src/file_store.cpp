#include "keystore/file_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/file_write.hpp"
#include "common/umask.hpp"
#include "dh.hpp"
#include "id_page.hpp"
#include "key_file.hpp"
#include "keystore/uak_store.hpp"

namespace vesk_keystore::file_store {
namespace fs = std::filesystem;
namespace {

using Kind = KeyStoreError::Kind;

std::unexpected<KeyStoreError> fail(Kind k, std::string detail = {}) {
  return std::unexpected(KeyStoreError::of(k, std::move(detail)));
}
std::unexpected<KeyStoreError> fail_errno(int err) { return std::unexpected(KeyStoreError::io_errno(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Result<void> prepare_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(KeyStoreError::io(ec));
  // Only the owner may list, add or remove key files.
  if (::chmod(dir.c_str(), 0700) != 0) return fail_errno(errno);
  return {};
}

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Regular files named *.vsik directly in dir.
std::size_t count_key_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->path().extension() == ".vsik" && it->symlink_status(sec).type() == fs::file_type::regular) ++n;
  }
  return n;
}

// Regular files named *.vsik or *.vsrb directly in dir: what the store
// wraps under its UAK.
std::size_t count_wrapped_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto ext = it->path().extension();
    if ((ext == ".vsik" || ext == ".vsrb") && it->symlink_status(sec).type() == fs::file_type::regular) ++n;
  }
  return n;
}

// The keyring entries this process made or adopted, with the public point
// of the UAK each held: a daemon opens its store more than once, and a
// later open finds the entry an earlier one made before anything was
// wrapped under it.
class OwnEntries {
 public:
  static OwnEntries& get() {
    static OwnEntries entries;
    return entries;
  }
  void note(const std::string& service, const std::string& user, const Point& uak_public) {
    const std::lock_guard guard(mutex_);
    made_[{service, user}] = uak_public.compress();
  }
  bool made(const std::string& service, const std::string& user, const Point& uak_public) const {
    const std::lock_guard guard(mutex_);
    const auto it = made_.find({service, user});
    return it != made_.end() && it->second == uak_public.compress();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::array<std::uint8_t, 32>> made_;
};

// Whether a key file or a sealed record directly in dir opens under `uak`
// (the first that does ends the look).
bool opens_any(const fs::path& dir, const Keypair& uak) {
  constexpr std::size_t kMaxRecordLen = 1 << 20;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    const auto ext = it->path().extension();
    if (ext == ".vsik") {
      auto bytes = brelk::read_whole_file(it->path(), key_file::kFileLen, O_NOFOLLOW);
      if (bytes && key_file::unwrap(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                                    uak))
        return true;
    } else if (ext == ".vsrb") {
      auto bytes = brelk::read_whole_file(it->path(), kMaxRecordLen, O_NOFOLLOW);
      if (!bytes || bytes->size() < sealed_record::kHeaderLen) continue;
      // The purpose is the header's own, bound into the seal.
      const auto purpose = static_cast<KeyPurpose>(static_cast<std::uint8_t>((*bytes)[5]));
      if (sealed_record::open(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), uak,
                              it->path().stem().string(), purpose))
        return true;
    }
  }
  return false;
}

// The whole regular file when it holds at most `limit` bytes (its first
// limit + 1 when longer); `absent` when there is no file. Anything but a
// regular file (a FIFO or a device put at the path) is an Io error before
// a byte is read.
Result<std::vector<std::uint8_t>> read_at_most(const fs::path& path, std::size_t limit, KeyStoreError absent) {
  auto bytes = brelk::read_whole_file(path, limit);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::unexpected(std::move(absent));
    return std::unexpected(KeyStoreError::io(bytes.error()));
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Moves every regular file directly in `dir` into a new subdirectory
// unreadable-<UTC time> (-2, -3 … when that name is taken); returns it. The
// store counts and reads only files directly in its directory, so nothing
// moved is looked at again.
Result<fs::path> set_aside_files(const fs::path& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> stamp{};
  if (std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc) == 0) stamp[0] = '\0';
  fs::path aside;
  for (int n = 1;; ++n) {
    if (n > 100) return fail_errno(EEXIST);
    aside = dir / fmt::format("unreadable-{}{}", stamp.data(), n == 1 ? std::string() : fmt::format("-{}", n));
    if (::mkdir(aside.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail_errno(errno);
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    const fs::path to = aside / it->path().filename();
    if (::rename(it->path().c_str(), to.c_str()) != 0) return fail_errno(errno);
  }
  if (ec) return std::unexpected(KeyStoreError::io(ec));
  return aside;
}

std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

fs::path WrappedFileKeyStore::default_base_dir(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home) {
  fs::path data;
  const auto& xdg = xdg_data_home;
  if (xdg && fs::path(*xdg).is_absolute()) {
    data = *xdg;
  } else {
    std::string home_dir = home.value_or("");
    if (home_dir.empty()) {
      std::array<char, 4096> buf{};
      struct passwd pw{};
      struct passwd* found = nullptr;
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr)
        home_dir = found->pw_dir;
    }
    data = home_dir.empty() ? fs::path(".") : fs::path(home_dir) / ".local" / "share";
  }
  return data / "vesk" / "keys";
}

Result<fs::path> WrappedFileKeyStore::per_agent_base_dir(const fs::path& base, std::string_view agent_id) {
  if (auto ok = validate_key_id(agent_id); !ok) return std::unexpected(ok.error());
  return base / std::string(agent_id);
}

Result<void> WrappedFileKeyStore::validate_key_id(std::string_view key_id) {
  const bool ok = !key_id.empty() && key_id.size() <= 128 && std::ranges::all_of(key_id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!ok) return fail(Kind::InvalidKeyId, std::string(key_id));
  return {};
}

Result<std::shared_ptr<WrappedFileKeyStore>> WrappedFileKeyStore::create(fs::path base_dir) {
  fs::path dir = std::move(base_dir);
  if (auto ok = prepare_dir(dir); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<WrappedFileKeyStore>(new WrappedFileKeyStore(std::move(dir), Keypair::generate()));
}

Result<std::shared_ptr<WrappedFileKeyStore>> WrappedFileKeyStore::with_keyring_entry(fs::path base_dir,
                                                                                     std::string service,
                                                                                     std::string user,
                                                                                     Orphans orphans) {
  // A shared keyring user would let one agent's UAK unwrap another's keys.
  auto holder = uak_store::KeyringUakStore::create(service, user);
  if (!holder) return std::unexpected(holder.error());
  fs::path dir = std::move(base_dir);
  if (auto ok = prepare_dir(dir); !ok) return std::unexpected(ok.error());
  auto has = holder->has_uak();
  if (!has) return std::unexpected(has.error());
  std::optional<fs::path> set_aside_to;
  bool discarded = false;
  if (*has) {
    // The entry is this store's only when what the store wrapped here opens
    // under it: whoever ran under this uid before could have left an entry
    // of its own choosing for this agent, and would know the key of every
    // file wrapped under it. One that wraps nothing here is replaced.
    auto loaded = holder->load_uak();
    const std::size_t n = count_wrapped_files(dir);
    if (n > 0 && !loaded) return std::unexpected(loaded.error());
    const bool ours = loaded && OwnEntries::get().made(service, user, loaded->public_point());
    if (n > 0 && !ours && !opens_any(dir, *loaded)) {
      if (orphans == Orphans::Refuse)
        return fail(Kind::UakLoadFailed,
                    fmt::format("keyring entry {}/{} holds a UAK that opens none of the {} key file(s) in {}: they "
                                "were not wrapped under it, and it is not adopted — restore the entry's value, or "
                                "move the key files aside and enroll the agent again",
                                service, user, n, dir.string()));
      auto aside = set_aside_files(dir);
      if (!aside) return std::unexpected(aside.error());
      set_aside_to = std::move(*aside);
    }
    if ((n == 0 && !ours) || set_aside_to) {
      if (auto dropped = holder->discard_uak(); !dropped) return std::unexpected(dropped.error());
      discarded = true;
    }
  } else {
    // Kernel keyrings do not survive a reboot: a fresh UAK now would make
    // every existing key file unreadable, silently.
    if (const std::size_t n = count_key_files(dir); n > 0 && orphans == Orphans::SetAside) {
      auto aside = set_aside_files(dir);
      if (!aside) return std::unexpected(aside.error());
      set_aside_to = std::move(*aside);
    } else if (n > 0) {
      return fail(Kind::UakLoadFailed,
                  fmt::format("keyring entry {}/{} holds no UAK, but {} holds {} key file(s) wrapped under an earlier "
                              "one (kernel keyrings do not survive a reboot); refusing to create a new UAK that would "
                              "orphan them — restore the entry's value, or move the key files aside and enroll the "
                              "agent again",
                              service, user, dir.string(), n));
    }
  }
  auto uak = holder->create_or_load();
  if (!uak) return std::unexpected(uak.error());
  std::shared_ptr<WrappedFileKeyStore> store(new WrappedFileKeyStore(std::move(dir), std::move(*uak)));
  store->set_aside_to_ = std::move(set_aside_to);
  store->discarded_entry_ = discarded;
  OwnEntries::get().note(service, user, store->uak_public());
  return store;
}

namespace {

// Key files and sealed records (and their temporaries) are born 0600 less
// the process's own umask, and nothing widens them afterwards: an operator
// who narrows the umask narrows the store's files too. The section keeps
// the narrowed mask of a socket bind running elsewhere in the process at
// that moment from deciding the mode instead.
Result<void> write_store_file(const fs::path& target, fs::path temp, std::span<const std::uint8_t> bytes) {
  brelk::AtomicWriteOptions options;
  options.temp = std::move(temp);
  options.mode = 0600;
  options.umask_applies = true;
  auto written =
      brelk::with_umask(brelk::process_umask, [&] { return brelk::write_file_atomic(target, bytes, options); });
  if (!written) return std::unexpected(KeyStoreError::io(written.error().error));
  return {};
}

bool lies_under(const fs::path& base, const fs::path& file) {
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  return b == base.end() && f != file.end();
}

}  // namespace

Result<fs::path> WrappedFileKeyStore::key_path(std::string_view key_id) const { return path_of(key_id, ".vsik"); }
Result<fs::path> WrappedFileKeyStore::record_path(std::string_view key_id) const { return path_of(key_id, ".vsrb"); }

Result<fs::path> WrappedFileKeyStore::path_of(std::string_view key_id, std::string_view extension) const {
  if (auto ok = validate_key_id(key_id); !ok) return std::unexpected(ok.error());
  fs::path path = base_dir_ / (std::string(key_id) + std::string(extension));
  // A symbolic link planted at the key path must not lead reads or writes
  // outside the store's directory. The id is one path component, so
  // anything at the path that is not a link is an entry of the directory
  // itself and resolves inside it however the directory resolves; only a
  // link needs both resolved (and nothing there needs no check at all).
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code e1, e2;
  const fs::path real_file = fs::canonical(path, e1);
  const fs::path real_base = fs::canonical(base_dir_, e2);
  if (!e1 && !e2 && !lies_under(real_base, real_file)) return fail(Kind::InvalidKeyId, std::string(key_id));
  return path;
}

Result<void> WrappedFileKeyStore::write_wrapped(std::string_view key_id, const Keypair& ik) const {
  auto bytes = key_file::wrap(uak_.public_point(), ik);
  if (!bytes) return std::unexpected(bytes.error());
  auto path = key_path(key_id);
  if (!path) return std::unexpected(path.error());
  return write_store_file(*path, base_dir_ / (std::string(key_id) + ".vsik.tmp"),
                          std::span<const std::uint8_t>(*bytes));
}

Result<Keypair> WrappedFileKeyStore::read_unwrapped(std::string_view key_id) const {
  auto path = key_path(key_id);
  if (!path) return std::unexpected(path.error());
  // An overlong file shows as one byte more than a key file.
  auto bytes = read_at_most(*path, key_file::kFileLen, KeyStoreError::of(Kind::KeyNotFound, std::string(key_id)));
  if (!bytes) return std::unexpected(bytes.error());
  return key_file::unwrap(*bytes, uak_);
}

Result<void> WrappedFileKeyStore::write_record(std::string_view key_id, KeyPurpose purpose,
                                               std::span<const std::uint8_t> blob) const {
  auto path = record_path(key_id);
  if (!path) return std::unexpected(path.error());
  auto bytes = sealed_record::seal(uak_.public_point(), key_id, purpose, blob);
  if (!bytes) return std::unexpected(bytes.error());
  return write_store_file(*path, base_dir_ / (std::string(key_id) + ".vsrb.tmp"),
                          std::span<const std::uint8_t>(*bytes));
}

Result<brelk::SecretBytes> WrappedFileKeyStore::read_record(std::string_view key_id, KeyPurpose purpose) const {
  // Records hold a session context or a policy document, far below this;
  // a larger file is not one of ours and is not read whole.
  constexpr std::size_t kMaxRecordLen = 1 << 20;
  auto path = record_path(key_id);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_at_most(*path, kMaxRecordLen, KeyStoreError::of(Kind::NotFound));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxRecordLen) return fail(Kind::InvalidFormat);
  return sealed_record::open(*bytes, uak_, key_id, purpose);
}

Result<void> WrappedFileKeyStore::delete_record(std::string_view key_id) const {
  auto path = record_path(key_id);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return fail(Kind::NotFound);
    return fail_errno(errno);
  }
  return {};
}

Result<std::vector<std::string>> WrappedFileKeyStore::list_records(KeyPurpose purpose) const {
  // Magic, version and purpose: the part of the header that says what the
  // record was sealed for.
  constexpr std::size_t kTag = 6;
  std::vector<std::string> ids;
  std::size_t seen = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxListedEntries)
      return fail(Kind::Io, fmt::format("{} holds more than {} entries; not listed", base_dir_.string(),
                                        kMaxListedEntries));
    std::error_code sec;
    if (it->path().extension() != ".vsrb" || it->symlink_status(sec).type() != fs::file_type::regular) continue;
    const std::string id = it->path().stem().string();
    if (!validate_key_id(id)) continue;
    auto head = brelk::read_whole_file(it->path(), kTag, O_NOFOLLOW);
    if (!head) {
      // Gone since the listing: nothing of it is left to find.
      if (head.error() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(KeyStoreError::io(head.error()));
    }
    if (head->size() < kTag || head->compare(0, 4, "VSRB") != 0 ||
        static_cast<std::uint8_t>((*head)[4]) != sealed_record::kVersion ||
        static_cast<std::uint8_t>((*head)[5]) != static_cast<std::uint8_t>(purpose))
      continue;
    ids.push_back(id);
  }
  // A directory that is gone holds no record.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(KeyStoreError::io(ec));
  return ids;
}

Result<std::vector<std::string>> WrappedFileKeyStore::list_record_ids_after(std::string_view after,
                                                                           std::size_t limit) const {
  detail::IdPage page(after, limit);
  std::error_code ec;
  for (fs::directory_iterator it(base_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // The type the directory entry gives (a look at the inode only where it
    // gives none: is_symlink and is_regular_file take the entry's cached
    // type, where symlink_status would stat every entry); the file is never
    // opened.
    constexpr std::string_view kSuffix = ".vsrb";
    const std::string& name = it->path().native();
    if (!name.ends_with(kSuffix)) continue;
    std::error_code sec;
    if (it->is_symlink(sec) || sec || !it->is_regular_file(sec) || sec) continue;
    const std::string id = it->path().stem().string();
    if (validate_key_id(id)) page.offer(id);
  }
  // A directory that is gone holds no record.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(KeyStoreError::io(ec));
  return std::move(page).take();
}

Result<Point> WrappedFileKeyStore::generate_sync(const std::string& key_id) const {
  auto path = key_path(key_id);
  if (!path) return std::unexpected(path.error());
  if (path_exists(*path)) return fail(Kind::KeyAlreadyExists, key_id);
  const Keypair ik = Keypair::generate();
  if (auto ok = write_wrapped(key_id, ik); !ok) return std::unexpected(ok.error());
  return ik.public_point();
}

Result<Point> WrappedFileKeyStore::import_sync(const std::string& key_id, brelk::Secret<32>& secret) const {
  auto path = key_path(key_id);
  if (!path) return std::unexpected(path.error());
  if (path_exists(*path)) return fail(Kind::KeyAlreadyExists, key_id);
  auto ik = Keypair::from_secret_bytes(secret.span());
  secret.wipe();
  if (!ik) return fail(Kind::InvalidScalar);
  if (auto ok = write_wrapped(key_id, *ik); !ok) return std::unexpected(ok.error());
  return ik->public_point();
}

Result<void> WrappedFileKeyStore::delete_sync(const std::string& key_id) const {
  auto path = key_path(key_id);
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path)) return fail(Kind::KeyNotFound, key_id);
  {
    // Overwrite the wrapped secret before the name goes.
    auto opened = brelk::open_regular_file(*path, O_WRONLY | O_TRUNC);
    if (!opened) return std::unexpected(KeyStoreError::io(opened.error()));
    Fd fd(*opened);
    const std::array<std::uint8_t, key_file::kFileLen> zeros{};
    if (auto written = brelk::write_all(fd.get(), std::span<const std::uint8_t>(zeros)); !written)
      return std::unexpected(KeyStoreError::io(written.error()));
  }
  if (::unlink(path->c_str()) != 0) return fail_errno(errno);
  return {};
}

Task<Point> WrappedFileKeyStore::generate_ik(std::string key_id) { co_return generate_sync(key_id); }

Task<Point> WrappedFileKeyStore::import_ik(std::string key_id, brelk::Secret<32> secret) {
  co_return import_sync(key_id, secret);
}

Task<Point> WrappedFileKeyStore::load_ik_public(std::string key_id) {
  auto ik = read_unwrapped(key_id);
  if (!ik) co_return std::unexpected(ik.error());
  co_return ik->public_point();
}

Task<brelk::Secret<32>> WrappedFileKeyStore::dh_with_ik(std::string key_id, Point peer) {
  auto ik = read_unwrapped(key_id);
  if (!ik) co_return std::unexpected(ik.error());
  co_return dh_product(peer, ik->secret());
}

Task<SchnorrSignature> WrappedFileKeyStore::sign_with_ik(std::string key_id, std::vector<std::uint8_t> message,
                                                         std::vector<std::uint8_t> context) {
  auto ik = read_unwrapped(key_id);
  if (!ik) co_return std::unexpected(ik.error());
  co_return vesk_crypto::schnorr_sig::schnorr_sign(*ik, message, as_text(context));
}

Task<bool> WrappedFileKeyStore::has_key(std::string key_id) {
  auto path = key_path(key_id);
  if (!path) co_return std::unexpected(path.error());
  co_return path_exists(*path);
}

Task<void> WrappedFileKeyStore::delete_ik(std::string key_id) { co_return delete_sync(key_id); }

Task<void> WrappedFileKeyStore::store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) {
  return secrets_.store(std::move(key_id), purpose, std::move(blob));
}
Task<brelk::SecretBytes> WrappedFileKeyStore::load_key(std::string key_id, KeyPurpose purpose) {
  return secrets_.load(std::move(key_id), purpose);
}
Task<void> WrappedFileKeyStore::delete_blob(std::string key_id) { return secrets_.remove(std::move(key_id)); }
Task<std::vector<std::string>> WrappedFileKeyStore::list_keys(KeyPurpose purpose) { return secrets_.list(purpose); }
Task<std::vector<std::string>> WrappedFileKeyStore::list_ids_after(std::string after, std::size_t limit) {
  return secrets_.list_ids_after(std::move(after), limit);
}

Task<void> SealedRecordStore::store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) {
  auto written = files_->write_record(key_id, purpose, std::span<const std::uint8_t>(blob.data(), blob.size()));
  blob.clear();
  co_return written;
}
Task<brelk::SecretBytes> SealedRecordStore::load_key(std::string key_id, KeyPurpose purpose) {
  co_return files_->read_record(key_id, purpose);
}
Task<void> SealedRecordStore::delete_blob(std::string key_id) { co_return files_->delete_record(key_id); }
Task<std::vector<std::string>> SealedRecordStore::list_keys(KeyPurpose purpose) {
  co_return files_->list_records(purpose);
}
Task<std::vector<std::string>> SealedRecordStore::list_ids_after(std::string after, std::size_t limit) {
  co_return files_->list_record_ids_after(after, limit);
}

}  // namespace vesk_keystore::file_store
