// The durable key store: one 194-byte wrapped key file per identity key in
// its directory, wrapped under the store's UAK. Every use of a key reads and
// unwraps its file again and wipes the secret afterwards; nothing is cached.
// Blobs stay in memory only, exactly as in the memory store; the sealed
// records beside the key files (<id>.vsrb) are what lasts, through
// SealedRecordStore.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/blob_map.hpp"
#include "keystore/key_store.hpp"
#include "keystore/sealed_record.hpp"

namespace vesk_keystore::file_store {

class WrappedFileKeyStore final : public detail::IdentitySide, public detail::BlobSide {
 public:
  // A store under a fresh UAK that lives only as long as this process (key
  // files it writes are unreadable to any later process). The directory is
  // created with its parents and set to mode 0700. Fails only with Io.
  static Result<std::shared_ptr<WrappedFileKeyStore>> create(std::filesystem::path base_dir);

  // What to do with key files found while the keyring entry is empty (they
  // were wrapped under a UAK that is gone, as after a reboot): refuse, or
  // move them aside unread when whoever opens the store never needs them
  // again (an agent that registers anew at every start).
  enum class Orphans : std::uint8_t { Refuse, SetAside };

  // A store whose UAK is held in the kernel keyring entry (service, user).
  // The user must be per-agent (UakLoadFailed before any directory exists).
  // An entry is adopted only when a key file or sealed record of the
  // directory opens under it (the proof that this store made it): one that
  // wraps nothing here is dropped and a new UAK made; one that opens none
  // of the files there is refused with Orphans::Refuse, and with SetAside
  // the files are moved aside and a new UAK made.
  // When the entry is empty but the directory already holds key files, no
  // new UAK is made over them (it would orphan them in silence): with
  // Orphans::Refuse, UakLoadFailed, nothing touched; with SetAside, every
  // regular file of the directory is moved (never deleted) into a new
  // subdirectory unreadable-<UTC time> first, which set_aside_to() names.
  static Result<std::shared_ptr<WrappedFileKeyStore>> with_keyring_entry(std::filesystem::path base_dir,
                                                                         std::string service, std::string user,
                                                                         Orphans orphans = Orphans::Refuse);
  // Where with_keyring_entry moved unreadable files; nothing when it moved none.
  const std::optional<std::filesystem::path>& set_aside_to() const { return set_aside_to_; }
  // Whether with_keyring_entry found an entry it did not adopt (nothing in
  // the directory opened under it) and made a new UAK in its place.
  bool discarded_entry() const { return discarded_entry_; }

  // The values of XDG_DATA_HOME and HOME as the daemon's entry read them:
  // $XDG_DATA_HOME (when absolute) or ~/.local/share (HOME, else the
  // account's home directory), then vesk/keys; "." in place of the data
  // directory when none can be found.
  static std::filesystem::path default_base_dir(const std::optional<std::string>& xdg_data_home,
                                                const std::optional<std::string>& home);
  // base/agent_id, after the key-id rule. Creates nothing.
  static Result<std::filesystem::path> per_agent_base_dir(const std::filesystem::path& base,
                                                          std::string_view agent_id);

  // 1 to 128 bytes of A–Z a–z 0–9 '_' '-'; InvalidKeyId otherwise.
  static Result<void> validate_key_id(std::string_view key_id);
  // base_dir/<id>.vsik; InvalidKeyId when it resolves (through symbolic
  // links) to a place outside the directory.
  Result<std::filesystem::path> key_path(std::string_view key_id) const;
  // Wraps and writes atomically: a fresh temp file (a planted one, or a
  // symbolic link there, is removed, never followed), fsync, rename, then a
  // directory fsync.
  Result<void> write_wrapped(std::string_view key_id, const Keypair& ik) const;
  // Reads and unwraps; the caller uses the key pair for one operation.
  Result<Keypair> read_unwrapped(std::string_view key_id) const;

  // base_dir/<id>.vsrb, under the same rules as key_path.
  Result<std::filesystem::path> record_path(std::string_view key_id) const;
  // Seals the blob under the UAK and writes it atomically (mode 0600),
  // replacing the id's record whatever its purpose.
  Result<void> write_record(std::string_view key_id, KeyPurpose purpose, std::span<const std::uint8_t> blob) const;
  // NotFound when there is no record; else sealed_record::open's errors.
  Result<brelk::SecretBytes> read_record(std::string_view key_id, KeyPurpose purpose) const;
  // Unlinks the record; NotFound when there is none.
  Result<void> delete_record(std::string_view key_id) const;
  // The ids of the records sealed for `purpose`: every regular file
  // <id>.vsrb directly in the directory whose id is valid and whose header
  // names the purpose (the header is bound into the seal, so no other
  // record opens under it). Io when the directory cannot be listed, or
  // holds more than kMaxListedEntries entries.
  Result<std::vector<std::string>> list_records(KeyPurpose purpose) const;
  static constexpr std::size_t kMaxListedEntries = 16384;
  // One page of record ids by file name alone, whatever the records hold:
  // of the regular files <id>.vsrb directly in the directory whose id is
  // valid, the first `limit` ids greater than `after`, in ascending byte
  // order. Nothing is opened, and however many entries the directory holds
  // only `limit` ids are kept. Nothing when the directory is gone; Io when
  // it cannot be listed.
  Result<std::vector<std::string>> list_record_ids_after(std::string_view after, std::size_t limit) const;

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const Point& uak_public() const { return uak_.public_point(); }

  Task<Point> generate_ik(std::string key_id) override;
  Task<Point> load_ik_public(std::string key_id) override;
  Task<brelk::Secret<32>> dh_with_ik(std::string key_id, Point peer) override;
  Task<SchnorrSignature> sign_with_ik(std::string key_id, std::vector<std::uint8_t> message,
                                      std::vector<std::uint8_t> context) override;
  Task<Point> import_ik(std::string key_id, brelk::Secret<32> secret) override;
  Task<bool> has_key(std::string key_id) override;
  Task<void> delete_ik(std::string key_id) override;

  Task<void> store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) override;
  Task<brelk::SecretBytes> load_key(std::string key_id, KeyPurpose purpose) override;
  Task<void> delete_blob(std::string key_id) override;
  Task<std::vector<std::string>> list_keys(KeyPurpose purpose) override;
  Task<std::vector<std::string>> list_ids_after(std::string after, std::size_t limit) override;

 private:
  WrappedFileKeyStore(std::filesystem::path base_dir, Keypair uak)
      : base_dir_(std::move(base_dir)), uak_(std::move(uak)) {}
  Result<std::filesystem::path> path_of(std::string_view key_id, std::string_view extension) const;
  Result<Point> generate_sync(const std::string& key_id) const;
  Result<Point> import_sync(const std::string& key_id, brelk::Secret<32>& secret) const;
  Result<void> delete_sync(const std::string& key_id) const;
  std::optional<std::filesystem::path> set_aside_to_;
  bool discarded_entry_ = false;

  std::filesystem::path base_dir_;
  Keypair uak_;
  BlobMap secrets_;
};

// The durable SecureKeyStore of file mode: every blob is a sealed record of
// the file store, read and opened again on each load.
class SealedRecordStore final : public detail::BlobSide {
 public:
  explicit SealedRecordStore(std::shared_ptr<const WrappedFileKeyStore> files) : files_(std::move(files)) {}
  Task<void> store_key(std::string key_id, KeyPurpose purpose, brelk::SecretBytes blob) override;
  Task<brelk::SecretBytes> load_key(std::string key_id, KeyPurpose purpose) override;
  Task<void> delete_blob(std::string key_id) override;
  Task<std::vector<std::string>> list_keys(KeyPurpose purpose) override;
  Task<std::vector<std::string>> list_ids_after(std::string after, std::size_t limit) override;

 private:
  std::shared_ptr<const WrappedFileKeyStore> files_;
};

}  // namespace vesk_keystore::file_store
