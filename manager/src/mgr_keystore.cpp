/*
 * Keeps the ID token and optional refresh token of an issuer and subject, either in the OS keyring
 * or in a JSON file of encrypted records. open_default_store picks the backend from an environment
 * setting or, failing that, from a probe of the keyring. Both backends offer the same operations:
 * store, load, remove and remove_all. The file backend obtains its key from a separate file beside
 * the store, seals each token with its own nonce and rewrites the whole record list on each
 * change. Failures come back as KeystoreError values, which text() turns into messages.
 */
#include "manager/mgr/keystore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/file_read.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_signcrypt/random.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "keyring/keyring.hpp"

namespace brelk_manager::subcommands::manager::keystore {
namespace {

constexpr std::string_view kTarget = "brelk_manager::subcommands::manager::keystore";
namespace aead = qk_crypto_core::aead;

// The keyring client's own description, which already names the OS error.
KeystoreError keyring_error(const vesk_keyring::KeyringError& e) {
  return KeystoreError{KeystoreError::Kind::Keyring, e.message, {}, {}};
}
// The path travels with the error because text() prints both; detail stays empty for this kind.
KeystoreError io_error(std::filesystem::path p, std::error_code e) {
  return KeystoreError{KeystoreError::Kind::Io, {}, std::move(p), e};
}
// Takes a plain errno value and gives it the generic category, so it can be compared with
// std::errc values.
KeystoreError io_error(std::filesystem::path p, int e) {
  return io_error(std::move(p), std::error_code(e, std::generic_category()));
}
KeystoreError malformed() { return KeystoreError{KeystoreError::Kind::Malformed, {}, {}, {}}; }
// Sealing and opening failures share this one fixed text, so the message does not tell which step
// failed.
KeystoreError crypto_failed() {
  return KeystoreError{KeystoreError::Kind::Crypto, "aead::Error", {}, {}};
}

// A view only: it owns nothing, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key that ties records to a session in the file store. It carries no token kind, so both
// tokens of a session share one account, such as "iss|sub1".
std::string account_of(std::string_view issuer, std::string_view subject) {
  return fmt::format("{}|{}", issuer, subject);
}

// The top level of the store file: an object with one "records" array.
struct StoreFile {
  std::vector<Record> records;
};

using vesk_json::Presence;
// These keys must stay the same as those records_text writes, or stores already on disk can no
// longer be read back.
const vesk_json::Field kRecordFields[] = {
    {"kind", {}, Presence::Required, vesk_json::member<&Record::kind>},
    {"account", {}, Presence::Required, vesk_json::member<&Record::account>},
    {"ciphertext_b64", {}, Presence::Required, vesk_json::member<&Record::ciphertext_b64>},
    {"nonce_b64", {}, Presence::Required, vesk_json::member<&Record::nonce_b64>},
};
constexpr vesk_json::RecordSpec kRecord{"struct Record", kRecordFields};

}  // namespace

// Defined outside the unnamed namespace, in the same namespace as Record, because
// argument-dependent lookup does not search an unnamed namespace nested in it.
bool json_read(vesk_json::Reader& r, Record& out) { return vesk_json::read_record(r, out, kRecord); }

namespace {
const vesk_json::Field kStoreFields[] = {
    {"records", {}, Presence::Required, vesk_json::member<&StoreFile::records>},
};
constexpr vesk_json::RecordSpec kStore{"struct StoreFile", kStoreFields};
// StoreFile is local to the unnamed namespace, so its reader sits there with it.
bool json_read(vesk_json::Reader& r, StoreFile& out) { return vesk_json::read_record(r, out, kStore); }

// Same directory as the target, so putting the finished file in place never crosses file systems.
// For "dir/tokens.json" this gives "dir/.tokens.json.tmp".
std::filesystem::path temp_beside(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

// The directory a file goes into, created with its ancestors when missing.
Result<void> ensure_parent(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  // A bare file name has no parent part and lands in the current directory, so there is nothing to
  // create.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(dir, ec.value()));
  return {};
}

}  // namespace

// Overwrites the token texts before their memory is released, so they do not linger in freed heap
// blocks.
Tokens::~Tokens() {
  vesk_json::wipe_text(id_token);
  if (refresh_token) vesk_json::wipe_text(*refresh_token);
}

std::string KeystoreError::text() const {
  switch (kind) {
    case Kind::Keyring: return fmt::format("keyring backend error: {}", detail);
    case Kind::Io:
      return fmt::format("io error at {}: {}", brelk::utf8_lossy(path.native()), brelk::os_error_text(error));
    case Kind::Crypto: return fmt::format("crypto error: {}", detail);
    case Kind::Malformed: return "malformed keystore record";
  }
  // Reached only if kind holds a value outside the cases above; it gives the function a return on
  // every path.
  return {};
}

// --- Keyring ------------------------------------------------------------------

std::string KeyringStore::user_name(std::string_view kind, std::string_view issuer, std::string_view subject) {
  // The kind comes first, giving names such as "id_token|iss|sub1". remove_all recognises its
  // entries by that prefix, so the order here and the prefixes there must change together.
  return fmt::format("{}|{}|{}", kind, issuer, subject);
}

// Each entry is removed before it is written. The refresh entry is removed even when the new
// tokens carry none, so that load does not pair a new ID token with the refresh token of an
// earlier login.
Result<void> KeyringStore::store(std::string_view issuer, std::string_view subject, const Tokens& tokens) {
  const std::string id_user = user_name("id_token", issuer, subject);
  const std::string refresh_user = user_name("refresh_token", issuer, subject);
  (void)vesk_keyring::remove_entry(kService, id_user);
  if (auto w = vesk_keyring::write_entry(kService, id_user, bytes_of(tokens.id_token)); !w)
    return std::unexpected(keyring_error(w.error()));
  (void)vesk_keyring::remove_entry(kService, refresh_user);
  if (tokens.refresh_token) {
    if (auto w = vesk_keyring::write_entry(kService, refresh_user, bytes_of(*tokens.refresh_token)); !w) {
      // A store refused part-way (the uid's key quota full, say) takes back
      // the identity token it already placed: a token no session record
      // names would otherwise stay in the keyring until a logout.
      (void)vesk_keyring::remove_entry(kService, refresh_user);
      (void)vesk_keyring::remove_entry(kService, id_user);
      return std::unexpected(keyring_error(w.error()));
    }
  }
  return {};
}

// The ID token decides whether a session exists: without it the result is empty and the refresh
// entry is not even read. A missing refresh token is normal and leaves that field unset, while a
// keyring failure on either read is an error.
Result<std::optional<Tokens>> KeyringStore::load(std::string_view issuer, std::string_view subject) {
  auto id = vesk_keyring::read_entry(kService, user_name("id_token", issuer, subject));
  if (!id) return std::unexpected(keyring_error(id.error()));
  // The outer result tells whether the read worked, the inner optional whether the entry exists.
  if (!*id) return std::optional<Tokens>();
  auto refresh = vesk_keyring::read_entry(kService, user_name("refresh_token", issuer, subject));
  if (!refresh) return std::unexpected(keyring_error(refresh.error()));
  Tokens t;
  t.id_token = std::string((*id)->view());
  if (*refresh) t.refresh_token = std::string((*refresh)->view());
  return std::optional<Tokens>(std::move(t));
}

// The two entries go in the order store writes them, and the first failure ends the call with its
// error.
Result<void> KeyringStore::remove(std::string_view issuer, std::string_view subject) {
  if (auto r = vesk_keyring::remove_entry(kService, user_name("id_token", issuer, subject)); !r)
    return std::unexpected(keyring_error(r.error()));
  if (auto r = vesk_keyring::remove_entry(kService, user_name("refresh_token", issuer, subject)); !r)
    return std::unexpected(keyring_error(r.error()));
  return {};
}

// Returns the number of entries removed, not of sessions: a session with both tokens counts as 2.
// The first failed removal ends the loop with an error, and the entries already removed stay
// removed.
Result<std::size_t> KeyringStore::remove_all() {
  auto users = vesk_keyring::list_entries(kService);
  if (!users) return std::unexpected(keyring_error(users.error()));
  std::size_t removed = 0;
  for (const auto& user : *users) {
    // Only the token entries: whatever else the service may come to hold
    // (the probe is never written) is not this store's.
    if (!user.starts_with("id_token|") && !user.starts_with("refresh_token|")) continue;
    if (auto r = vesk_keyring::remove_entry(kService, user); !r) return std::unexpected(keyring_error(r.error()));
    ++removed;
  }
  return removed;
}

// --- Encrypted file -------------------------------------------------------------

EncryptedFileStore::EncryptedFileStore(std::filesystem::path store_path) : store_path_(std::move(store_path)) {
  // Derives the key path from the store path by extending the extension: "tokens.json" gets
  // "tokens.json.key" and "tokens" gets "tokens.key". Changing this rule would cut existing stores
  // off from their keys.
  key_path_ = store_path_;
  const std::string ext = store_path_.extension().string();
  if (ext.empty()) {
    key_path_.replace_extension("key");
  } else if (!brelk::is_valid_utf8(ext)) {
    key_path_.replace_extension("key");
  } else {
    // extension() includes the leading dot and replace_extension adds one itself, so the dot is
    // dropped here.
    key_path_.replace_extension(ext.substr(1) + ".key");
  }
}

// Reads the key file or, with create set, makes one. A missing file without create gives an empty
// optional and touches nothing on disk. With create set, success always carries a key, which is
// why store can dereference the result directly.
Result<std::optional<brelk::Secret<32>>> EncryptedFileStore::obtain_key(bool create) const {
  // Two rounds are enough for a lost race: the first finds no file and fails to place its own, the
  // second reads the winner's. If the file has vanished again and another race is lost, the call
  // ends with EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = brelk::read_whole_file(key_path_, 64);  // a longer file shows as such: not a key
    if (bytes) {
      std::optional<brelk::Secret<32>> key;
      // Exactly 32 bytes make a key. Shorter or longer content is malformed, and is never padded,
      // cut or replaced by a new key, since that would make existing records unreadable.
      if (bytes->size() == 32) {
        key.emplace(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(bytes->data()), 32));
      }
      // The raw bytes are wiped before the size verdict, so the malformed path leaves no copy
      // either.
      vesk_json::wipe_text(*bytes);
      if (!key) return std::unexpected(malformed());
      return key;
    }
    if (bytes.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(io_error(key_path_, bytes.error()));
    if (!create) return std::optional<brelk::Secret<32>>();
    // A new key is linked into place only when no key file exists, so two
    // writers never replace each other's key; a lost race reads theirs.
    brelk::Secret<32> fresh;
    qk_crypto_signcrypt::random::os_random().fill(fresh.span());
    if (auto r = ensure_parent(key_path_); !r) return std::unexpected(r.error());
    const brelk::AtomicWriteOptions opts{.temp = temp_beside(key_path_), .mode = 0600, .no_replace = true};
    auto w = brelk::write_file_atomic(key_path_, std::span<const std::uint8_t>(fresh.span()), opts);
    if (w) return std::optional<brelk::Secret<32>>(std::move(fresh));
    // Only "file exists" means another writer won and goes round again; other failures are final.
    if (w.error().error != std::errc::file_exists) return std::unexpected(io_error(w.error().path, w.error().error));
  }
  return std::unexpected(io_error(key_path_, EEXIST));
}

// A missing file is an empty store, so the first login and a logout without a login need no
// special case. Any other read failure is an error, which keeps store from overwriting a file it
// could not read.
Result<std::vector<Record>> EncryptedFileStore::read_records(const std::filesystem::path& store_path) {
  auto text = brelk::read_file_within(store_path, kMaxStoreFileBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::vector<Record>();
    return std::unexpected(io_error(store_path, text.error()));
  }
  return parse_records(*text);
}

Result<std::vector<Record>> EncryptedFileStore::parse_records(std::string_view text) {
  auto file = vesk_json::read_text<StoreFile>(text);
  if (!file) return std::unexpected(malformed());
  return std::move(file->records);
}

// Builds the JSON by hand with the keys that kRecordFields reads. Kind and account are made valid
// UTF-8 first, because the writer refuses strings that are not; the two base64 fields are ASCII
// when encrypt made them.
Result<std::string> EncryptedFileStore::records_text(const std::vector<Record>& records) {

  vesk_json::Value doc = vesk_json::Value::object();
  doc["records"] = vesk_json::Value::array();
  for (const auto& r : records) {
    vesk_json::Value v = vesk_json::Value::object();
    v["kind"] = brelk::utf8_lossy(r.kind);
    v["account"] = brelk::utf8_lossy(r.account);
    v["ciphertext_b64"] = r.ciphertext_b64;
    v["nonce_b64"] = r.nonce_b64;
    doc["records"].push_back(std::move(v));
  }
  auto text = vesk_json::write_pretty(doc);
  if (!text) return std::unexpected(malformed());
  return std::move(*text);
}

// Replaces the whole file with the given list, so callers must pass every record to be kept, not
// only the changed ones.
Result<void> EncryptedFileStore::write_records(const std::filesystem::path& store_path,
                                               const std::vector<Record>& records) {
  auto text = records_text(records);
  if (!text) return std::unexpected(text.error());
  // A store its own reader would refuse is never written: the old file,
  // still readable, stays in place.
  if (text->size() > kMaxStoreFileBytes) return std::unexpected(io_error(store_path, EFBIG));
  if (auto r = ensure_parent(store_path); !r) return std::unexpected(r.error());
  // Replaced whole through a synced temporary: a crash mid-write leaves the
  // old file or the new one, never a torn one that every later run refuses.
  const brelk::AtomicWriteOptions opts{.temp = temp_beside(store_path), .mode = 0600};
  auto w = brelk::write_file_atomic(store_path, *text, opts);
  if (!w) return std::unexpected(io_error(store_path, w.error().error));
  return {};
}

// Returns the ciphertext first and the nonce second, both in base64; store relies on that order
// when it fills a Record.
Result<std::pair<std::string, std::string>> EncryptedFileStore::encrypt(const brelk::Secret<32>& key,
                                                                        std::string_view token) {
  std::array<std::uint8_t, aead::kNonceLen> nonce{};
  // All tokens share one key, so each needs a fresh nonce: repeating a nonce under the same key
  // breaks AEAD encryption. The nonce is not secret and is stored beside the ciphertext for load.
  qk_crypto_signcrypt::random::os_random().fill(nonce);
  auto ct = aead::encrypt(key.span(), nonce, bytes_of(token), {});
  if (!ct) return std::unexpected(crypto_failed());
  return std::pair(brelk::codec::base64_encode(*ct), brelk::codec::base64_encode(nonce));
}

// All changes are made to the list in memory and written once at the end, so a failure while
// reading or sealing leaves the old store file as it was.
Result<void> EncryptedFileStore::store(std::string_view issuer, std::string_view subject, const Tokens& tokens) {
  auto key = obtain_key(true);
  if (!key) return std::unexpected(key.error());
  const std::string account = account_of(issuer, subject);
  auto records = read_records(store_path_);
  if (!records) return std::unexpected(records.error());
  // Drops both kinds for the account, so an old refresh token does not survive a login that brings
  // none.
  std::erase_if(*records, [&](const Record& r) { return r.account == account; });
  auto add = [&](std::string_view kind, std::string_view token) -> Result<void> {
    auto sealed = encrypt(**key, token);
    if (!sealed) return std::unexpected(sealed.error());
    records->push_back(Record{std::string(kind), account, std::move(sealed->first), std::move(sealed->second)});
    return {};
  };
  if (auto r = add("id_token", tokens.id_token); !r) return r;
  if (tokens.refresh_token)
    if (auto r = add("refresh_token", *tokens.refresh_token); !r) return r;
  return write_records(store_path_, *records);
}

// A missing key file means nothing was stored, so the answer is an empty result and no key is
// created. Every record of the account must open: one that is damaged or sealed under another key
// fails the whole load. Records of other accounts are skipped unopened.
Result<std::optional<Tokens>> EncryptedFileStore::load(std::string_view issuer, std::string_view subject) {
  auto key = obtain_key(false);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::optional<Tokens>();
  auto records = read_records(store_path_);
  if (!records) return std::unexpected(records.error());
  const std::string account = account_of(issuer, subject);
  std::optional<std::string> id, refresh;
  for (const auto& r : *records) {
    if (r.account != account) continue;
    auto ct = brelk::codec::base64_decode(r.ciphertext_b64);
    auto nonce = brelk::codec::base64_decode(r.nonce_b64);
    // The nonce length must be checked before the fixed-size span below is built, since that span
    // assumes exactly kNonceLen bytes.
    if (!ct || !nonce || nonce->size() != aead::kNonceLen) return std::unexpected(malformed());
    auto plain = aead::decrypt((*key)->span(), std::span<const std::uint8_t, aead::kNonceLen>(nonce->data(), aead::kNonceLen),
                               *ct, {});
    if (!plain) return std::unexpected(crypto_failed());
    if (!brelk::is_valid_utf8(plain->view())) return std::unexpected(malformed());
    // A record of another kind is still opened (its failure counts) and
    // then discarded.
    std::optional<std::string>* slot = r.kind == "id_token" ? &id : r.kind == "refresh_token" ? &refresh : nullptr;
    if (!slot) continue;
    // With duplicate records of one kind the last in the file wins, and the earlier plaintext is
    // wiped before it is overwritten.
    if (*slot) vesk_json::wipe_text(**slot);
    *slot = std::string(plain->view());
  }
  // A refresh token alone is no session; it is wiped and the result is empty, as in the keyring
  // store.
  if (!id) {
    if (refresh) vesk_json::wipe_text(*refresh);
    return std::optional<Tokens>();
  }
  return std::optional<Tokens>(Tokens(std::move(*id), std::move(refresh)));
}

// Needs no key, since accounts are stored in plain text: a session can be removed even when its
// tokens can no longer be decrypted.
Result<void> EncryptedFileStore::remove(std::string_view issuer, std::string_view subject) {
  const std::string account = account_of(issuer, subject);
  auto records = read_records(store_path_);
  if (!records) return std::unexpected(records.error());
  const auto dropped = std::erase_if(*records, [&](const Record& r) { return r.account == account; });
  // Nothing matched, so the file is left alone; writing here would create a store file where none
  // existed.
  if (dropped == 0) return {};
  return write_records(store_path_, *records);
}

// Leaves a file with an empty record list and does not touch the key file. The count is of
// records, so a session with both tokens adds 2.
Result<std::size_t> EncryptedFileStore::remove_all() {
  auto records = read_records(store_path_);
  if (!records) return std::unexpected(records.error());
  const std::size_t dropped = records->size();
  if (dropped == 0) return 0;
  if (auto w = write_records(store_path_, {}); !w) return std::unexpected(w.error());
  return dropped;
}

// An explicit setting wins over the probe. A recognised keyring word skips the probe, so an
// unavailable keyring shows up later as an error and not as a fallback to the file. An unset or
// unknown word goes on to the probe.
std::unique_ptr<TokenStore> open_default_store(std::filesystem::path store_path) {
  if (auto v = brelk::env::read_utf8(brelk::vars::VESK_MANAGER_TOKEN_STORE)) {
    // Case and surrounding spaces do not matter: " File " selects the file store.
    const std::string word = brelk::env::ascii_lower(brelk::env::trim_whitespace(*v));
    if (word == "file" || word == "encrypted-file") {
      // Logged before the path is moved into the store on the next statement; afterwards it would
      // no longer be usable here.
      brelk::log::info(kTarget, "VESK_MANAGER_TOKEN_STORE=file: using encrypted-file token store (keychain skipped)",
                       {brelk::log::field("path", brelk::utf8_lossy(store_path.native()))});
      return std::make_unique<EncryptedFileStore>(std::move(store_path));
    }
    if (word == "keyring" || word == "keychain") return std::make_unique<KeyringStore>();
  }
  auto probe = vesk_keyring::probe_entry(kService, "__probe__");
  if (probe) return std::make_unique<KeyringStore>();
  brelk::log::warn(kTarget,
                   fmt::format("OS keychain unavailable; falling back to encrypted-file keystore at {}. See README "
                               "security trade-offs.",
                               brelk::utf8_lossy(store_path.native())),
                   {brelk::log::field("error", keyring_error(probe.error()).detail)});
  return std::make_unique<EncryptedFileStore>(std::move(store_path));
}

}  // namespace brelk_manager::subcommands::manager::keystore
