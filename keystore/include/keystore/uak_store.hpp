// The holder of the wrapping key pair (UAK) of the file key store. Only the
// secret scalar is held, as 64 lower-case hex digits; the public point is
// recomputed on load. The only holder is one entry of the calling user's
// kernel keyring per agent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "crypto_signcrypt/ristretto.hpp"
#include "keystore/error.hpp"

namespace vesk_keystore::uak_store {

using qk_crypto_signcrypt::ristretto::Keypair;

// The keyring service the authenticator uses.
inline constexpr std::string_view kKeyringService = "vesk-keystore";

// The per-agent rule: after trimming white space the name is non-empty, made
// only of '-' and hex digits, with at least one hex digit (an auth UUID, with
// or without dashes, either case). A fixed name shared by agents fails it.
bool is_per_agent_user(std::string_view user);

// The refusal of a user name that fails the rule, as UakLoadFailed.
KeyStoreError non_per_agent_refusal(std::string_view user);

class UakStore {
 public:
  virtual ~UakStore() = default;
  // Whether the holder has a value (unexamined). UakLoadFailed on failure.
  virtual std::expected<bool, KeyStoreError> has_uak() const = 0;
  // The stored UAK; UakLoadFailed when absent or malformed.
  virtual std::expected<Keypair, KeyStoreError> load_uak() const = 0;
  // Replaces the value; UakStoreFailed on failure.
  virtual std::expected<void, KeyStoreError> store_uak(const Keypair& uak) const = 0;
  // Stores a newly made UAK only when the holder is still empty: true when it
  // was placed, false when another one got there first. A holder without an
  // exclusive write falls back to store_uak.
  virtual std::expected<bool, KeyStoreError> store_new_uak(const Keypair& uak) const;
  // Drops the holder's value, so that a new UAK can take its place: a value
  // its store did not make is never adopted. UakStoreFailed when it cannot
  // be dropped, or is still found afterwards.
  virtual std::expected<void, KeyStoreError> discard_uak() const = 0;

  // The stored UAK, or a new one made and stored when the holder is empty. A
  // stored value that is not a valid UAK fails and is never replaced. When
  // two processes create at once, the one whose value was placed second
  // drops its own and returns the first one's.
  std::expected<Keypair, KeyStoreError> create_or_load() const;
};

class KeyringUakStore final : public UakStore {
 public:
  // Applies the per-agent rule (UakLoadFailed with the refusal) and keeps
  // both names exactly as given. Touches no keyring.
  static std::expected<KeyringUakStore, KeyStoreError> create(std::string service, std::string user);

  std::expected<bool, KeyStoreError> has_uak() const override;
  std::expected<Keypair, KeyStoreError> load_uak() const override;
  std::expected<void, KeyStoreError> store_uak(const Keypair& uak) const override;
  std::expected<bool, KeyStoreError> store_new_uak(const Keypair& uak) const override;
  // Unlinks the entry from the user keyring (never rewrites it in place: a
  // key someone else made keeps the permissions they gave it), then looks
  // for it again: one linked where it cannot be unlinked (a keyring nested
  // in the user keyring) is still found, and fails.
  std::expected<void, KeyStoreError> discard_uak() const override;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  KeyringUakStore(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

// Reads a stored value (surrounding white space allowed, hex digits of either
// case) into a UAK; UakLoadFailed with "hex decode: …", "UAK secret must be
// exactly 32 bytes" or "invalid scalar".
std::expected<Keypair, KeyStoreError> parse_uak_value(std::string_view value);

}  // namespace vesk_keystore::uak_store
