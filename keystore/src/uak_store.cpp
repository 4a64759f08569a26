/*
 * Keeps the UAK as hex text in a keyring entry and supplies the load-or-create path on top of it.
 * A keyring store can only be had through create, which refuses user names that are not per-agent.
 * create_or_load checks for an entry, generates a pair if there is none, and tries to place it; if
 * another process got there first, it loads that one instead. Read problems surface as
 * UakLoadFailed, write and removal problems as UakStoreFailed.
 */
#include "keystore/uak_store.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/hex_text.hpp"
#include "common/quote.hpp"
#include "common/secret.hpp"
#include "keyring/keyring.hpp"

namespace vesk_keystore::uak_store {
namespace {

using Kind = KeyStoreError::Kind;

KeyStoreError load_failed(std::string text) { return KeyStoreError::of(Kind::UakLoadFailed, std::move(text)); }

}  // namespace

// Accepts hex digits and hyphens with at least one digit, after trimming. The UUID shape itself is
// not checked: "a-1" passes, while "---", an empty name and "agent-1" (for its 'g') are refused.
bool is_per_agent_user(std::string_view user) {
  const std::string_view t = brelk::env::trim_whitespace(user);
  bool digit = false;
  for (const char c : t) {
    if (c == '-') continue;
    if (brelk::codec::hex_digit_value(c) < 0) return false;
    digit = true;
  }
  return digit;
}

KeyStoreError non_per_agent_refusal(std::string_view user) {
  return load_failed("refusing non-per-agent keyring user " + brelk::quoted(user) +
                     ": the UAK MUST be per-agent — pass the agent's auth_uuid (UUID / hex)");
}

// Surrounding whitespace is tolerated; what remains must be hex for exactly 32 bytes, that is 64
// digits, and a valid scalar. Each step has its own error text, and none of them repeats the
// value.
std::expected<Keypair, KeyStoreError> parse_uak_value(std::string_view value) {
  const std::string_view t = brelk::env::trim_whitespace(value);
  auto secret = brelk::hex_text_decode(t);
  if (!secret) return std::unexpected(load_failed("hex decode: " + secret.error().message()));
  // Must come before the span below, whose fixed extent of 32 would otherwise reach past a shorter
  // buffer.
  if (secret->size() != 32) return std::unexpected(load_failed("UAK secret must be exactly 32 bytes"));
  auto kp = Keypair::from_secret_bytes(std::span<const std::uint8_t, 32>(secret->data(), 32));
  if (!kp) return std::unexpected(load_failed("invalid scalar"));
  return std::move(*kp);
}

// Reports true whenever store_uak succeeds. The false result, for an entry that was already there,
// comes from KeyringUakStore's exclusive version.
std::expected<bool, KeyStoreError> UakStore::store_new_uak(const Keypair& uak) const {
  auto stored = store_uak(uak);
  if (!stored) return std::unexpected(stored.error());
  return true;
}

std::expected<Keypair, KeyStoreError> UakStore::create_or_load() const {
  auto has = has_uak();
  if (!has) return std::unexpected(has.error());
  // An existing entry that cannot be parsed ends here as a load error; it is not replaced by a new
  // UAK, which could not unwrap the existing key files.
  if (*has) return load_uak();
  Keypair fresh = Keypair::generate();
  auto placed = store_new_uak(fresh);
  if (!placed) return std::unexpected(placed.error());  // fresh wipes itself
  if (*placed) return fresh;
  // Another process stored its UAK between our check and our write: key files
  // are wrapped under that one, so ours is dropped.
  return load_uak();
}

std::expected<KeyringUakStore, KeyStoreError> KeyringUakStore::create(std::string service, std::string user) {
  // Checked before user is moved, since the refusal text quotes it.
  if (!is_per_agent_user(user)) return std::unexpected(non_per_agent_refusal(user));
  return KeyringUakStore(std::move(service), std::move(user));
}

// A failed read is an error and not false, so create_or_load does not generate a new UAK because
// the keyring could not be read. The value is not parsed here.
std::expected<bool, KeyStoreError> KeyringUakStore::has_uak() const {
  auto value = vesk_keyring::read_entry(service_, user_);
  if (!value) return std::unexpected(load_failed("keyring check: " + value.error().message));
  return value->has_value();
}

std::expected<Keypair, KeyStoreError> KeyringUakStore::load_uak() const {
  auto value = vesk_keyring::read_entry(service_, user_);
  if (!value) return std::unexpected(load_failed("keyring get: " + value.error().message));
  if (!*value) return std::unexpected(load_failed("keyring get: no entry for " + service_ + "/" + user_));
  return parse_uak_value((*value)->view());
}

namespace {
brelk::SecretBytes hex_of_secret(const Keypair& uak) {
  static constexpr char kDigits[] = "0123456789abcdef";
  brelk::SecretBytes text;
  // Two digits for each of the 32 bytes, reserved up front so the secret text does not move to a
  // larger buffer as it grows.
  text.reserve(64);
  for (const std::uint8_t b : uak.secret().bytes()) {
    // High half first: 0x3f becomes "3f".
    text.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
  }
  return text;
}
}  // namespace

std::expected<void, KeyStoreError> KeyringUakStore::store_uak(const Keypair& uak) const {
  const brelk::SecretBytes text = hex_of_secret(uak);
  auto done = vesk_keyring::write_entry(service_, user_, text.span());
  if (!done) return std::unexpected(KeyStoreError::of(Kind::UakStoreFailed, "keyring set: " + done.error().message));
  return {};
}

std::expected<bool, KeyStoreError> KeyringUakStore::store_new_uak(const Keypair& uak) const {
  const brelk::SecretBytes text = hex_of_secret(uak);
  auto placed = vesk_keyring::create_entry_exclusive(service_, user_, text.span());
  if (!placed) return std::unexpected(KeyStoreError::of(Kind::UakStoreFailed, "keyring set: " + placed.error().message));
  // False is not a failure: it means the entry already existed and this UAK was not stored.
  return *placed;
}

std::expected<void, KeyStoreError> KeyringUakStore::discard_uak() const {
  auto removed = vesk_keyring::remove_entry(service_, user_);
  if (!removed)
    return std::unexpected(KeyStoreError::of(Kind::UakStoreFailed, "keyring remove: " + removed.error().message));
  // Unlinking can succeed while a search still finds the entry through a nested keyring. Success
  // is reported only once the entry is no longer found, as has_uak could otherwise still see the
  // old UAK.
  auto still = vesk_keyring::probe_entry(service_, user_);
  if (!still)
    return std::unexpected(KeyStoreError::of(Kind::UakStoreFailed, "keyring check: " + still.error().message));
  if (*still)
    return std::unexpected(KeyStoreError::of(
        Kind::UakStoreFailed, "keyring remove: the entry " + vesk_keyring::entry_description(service_, user_) +
                                  " is still found after it was unlinked from the user keyring (it is linked in a "
                                  "keyring nested there)"));
  return {};
}

}  // namespace vesk_keystore::uak_store
