// The manager's token store: the identity and refresh tokens of one issuer
// and subject, in the user's kernel keyring or, where that cannot be used,
// AES-256-GCM encrypted in a file of the state directory with its key beside
// it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace brelk_manager::subcommands::manager::keystore {

inline constexpr std::string_view kService = "com.brelk.manager";
// The most of the token store file that is read, and so the most that is
// written: its records are a few tokens of one user.
inline constexpr std::uint64_t kMaxStoreFileBytes = 4u << 20;

// Both texts are wiped when the value goes.
struct Tokens {
  std::string id_token;
  std::optional<std::string> refresh_token;

  Tokens() = default;
  Tokens(std::string id, std::optional<std::string> refresh) : id_token(std::move(id)), refresh_token(std::move(refresh)) {}
  Tokens(Tokens&&) noexcept = default;
  Tokens& operator=(Tokens&&) noexcept = default;
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
  ~Tokens();
};

struct KeystoreError {
  enum class Kind { Keyring, Io, Crypto, Malformed };
  Kind kind = Kind::Malformed;
  std::string detail;          // Keyring: the client's description; Crypto: the cipher's text
  std::filesystem::path path;  // Io
  std::error_code error;       // Io: an errno, or a write that accepted no bytes

  std::string text() const;
};

template <class T>
using Result = std::expected<T, KeystoreError>;

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<void> store(std::string_view issuer, std::string_view subject, const Tokens& tokens) = 0;
  virtual Result<std::optional<Tokens>> load(std::string_view issuer, std::string_view subject) = 0;
  virtual Result<void> remove(std::string_view issuer, std::string_view subject) = 0;
  // Removes every token the store holds, of every issuer and subject (also
  // those no session record names any more, left by a run that ended
  // between storing them and recording its session); how many it removed.
  virtual Result<std::size_t> remove_all() = 0;
  virtual std::string_view label() const = 0;
};

class KeyringStore final : public TokenStore {
 public:
  Result<void> store(std::string_view issuer, std::string_view subject, const Tokens& tokens) override;
  Result<std::optional<Tokens>> load(std::string_view issuer, std::string_view subject) override;
  Result<void> remove(std::string_view issuer, std::string_view subject) override;
  Result<std::size_t> remove_all() override;
  std::string_view label() const override { return "os-keyring"; }
  // kind + "|" + issuer + "|" + subject.
  static std::string user_name(std::string_view kind, std::string_view issuer, std::string_view subject);
};

struct Record {
  std::string kind;
  std::string account;
  std::string ciphertext_b64;
  std::string nonce_b64;
};

class EncryptedFileStore final : public TokenStore {
 public:
  explicit EncryptedFileStore(std::filesystem::path store_path);
  Result<void> store(std::string_view issuer, std::string_view subject, const Tokens& tokens) override;
  Result<std::optional<Tokens>> load(std::string_view issuer, std::string_view subject) override;
  Result<void> remove(std::string_view issuer, std::string_view subject) override;
  Result<std::size_t> remove_all() override;
  std::string_view label() const override { return "encrypted-file-fallback"; }

  const std::filesystem::path& store_path() const { return store_path_; }
  const std::filesystem::path& key_path() const { return key_path_; }

  static Result<std::vector<Record>> read_records(const std::filesystem::path& store_path);
  // The store file's text: its reader (Malformed on refusal) and its writer.
  static Result<std::vector<Record>> parse_records(std::string_view text);
  static Result<std::string> records_text(const std::vector<Record>& records);
  // Replaces the store file whole; a text longer than read_records takes
  // (kMaxStoreFileBytes) is refused as EFBIG naming the file, which is then
  // left as it was.
  static Result<void> write_records(const std::filesystem::path& store_path, const std::vector<Record>& records);
  // (ciphertext_b64, nonce_b64) under a fresh 12-byte nonce.
  static Result<std::pair<std::string, std::string>> encrypt(const brelk::Secret<32>& key, std::string_view token);

 private:
  // Nothing when the file is missing and `create` is false.
  Result<std::optional<brelk::Secret<32>>> obtain_key(bool create) const;
  std::filesystem::path store_path_;
  std::filesystem::path key_path_;
};

// VESK_MANAGER_TOKEN_STORE, else a search-only keyring probe; never fails.
std::unique_ptr<TokenStore> open_default_store(std::filesystem::path store_path);

}  // namespace brelk_manager::subcommands::manager::keystore
