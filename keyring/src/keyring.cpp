#include "keyring/keyring.hpp"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.hpp"

namespace vesk_keyring {
namespace {

KeyringError last_error() {
  const int e = errno;
  return KeyringError{e, brelk::os_error_text(e)};
}

// The entry's serial in the user keyring, nothing when there is none.
std::expected<std::optional<key_serial_t>, KeyringError> find(const std::string& desc) {
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, std::string(kKeyType).c_str(), desc.c_str(), 0);
  if (id >= 0) return std::optional<key_serial_t>(static_cast<key_serial_t>(id));
  if (errno == ENOKEY) return std::optional<key_serial_t>();
  return std::unexpected(last_error());
}

}  // namespace

std::string entry_description(std::string_view service, std::string_view user) {
  std::string d(service);
  d += ':';
  d += user;
  return d;
}

std::expected<std::optional<brelk::SecretBytes>, KeyringError> read_entry(std::string_view service,
                                                                          std::string_view user) {
  auto id = find(entry_description(service, user));
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<brelk::SecretBytes>();
  // Sized read into wiping storage (keyctl_read_alloc would leave an unwiped
  // heap copy); retried if the value grew between the two calls.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long size = keyctl_read(**id, nullptr, 0);
    if (size < 0) {
      if (errno == ENOKEY) return std::optional<brelk::SecretBytes>();
      return std::unexpected(last_error());
    }
    brelk::SecretBytes buf(static_cast<std::size_t>(size));
    const long got = keyctl_read(**id, reinterpret_cast<char*>(buf.data()), buf.size());
    if (got < 0) {
      if (errno == ENOKEY) return std::optional<brelk::SecretBytes>();
      return std::unexpected(last_error());
    }
    if (static_cast<std::size_t>(got) <= buf.size()) {
      buf.resize(static_cast<std::size_t>(got));
      return std::optional<brelk::SecretBytes>(std::move(buf));
    }
  }
  return std::unexpected(KeyringError{EAGAIN, brelk::os_error_text(EAGAIN)});
}

std::expected<bool, KeyringError> probe_entry(std::string_view service, std::string_view user) {
  auto id = find(entry_description(service, user));
  if (!id) return std::unexpected(id.error());
  return id->has_value();
}

std::expected<bool, KeyringError> create_entry_exclusive(std::string_view service, std::string_view user,
                                                         std::span<const std::uint8_t> value) {
  const std::string desc = entry_description(service, user);
  const std::string type(kKeyType);
  // Born in this thread's keyring, where only we can see it, so it never
  // sits in the user keyring with the kernel's default permissions.
  const key_serial_t id = add_key(type.c_str(), desc.c_str(), value.data(), value.size(), KEY_SPEC_THREAD_KEYRING);
  if (id < 0) return std::unexpected(last_error());
  if (keyctl_setperm(id, kEntryPermissions) < 0) {
    KeyringError e = last_error();
    keyctl_invalidate(id);
    return std::unexpected(std::move(e));
  }
  if (keyctl_move(id, KEY_SPEC_THREAD_KEYRING, KEY_SPEC_USER_KEYRING, KEYCTL_MOVE_EXCL) < 0) {
    KeyringError e = last_error();
    // Ours is destroyed either way; its value must not linger in the kernel.
    keyctl_invalidate(id);
    if (e.code == EEXIST) return false;
    return std::unexpected(std::move(e));
  }
  return true;
}

std::expected<void, KeyringError> write_entry(std::string_view service, std::string_view user,
                                              std::span<const std::uint8_t> value) {
  const std::string desc = entry_description(service, user);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto id = find(desc);
    if (!id) return std::unexpected(id.error());
    if (*id) {
      if (keyctl_update(**id, value.data(), value.size()) == 0) return {};
      if (errno != ENOKEY && errno != EKEYREVOKED) return std::unexpected(last_error());
      continue;  // removed under us: create it instead
    }
    auto created = create_entry_exclusive(service, user, value);
    if (!created) return std::unexpected(created.error());
    if (*created) return {};
    // Someone else created it in between: update theirs.
  }
  return std::unexpected(KeyringError{EAGAIN, brelk::os_error_text(EAGAIN)});
}

std::expected<std::vector<std::string>, KeyringError> list_entries(std::string_view service) {
  std::vector<key_serial_t> ids;
  // Sized read of the keyring's links, retried if it grew between the calls.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 4) return std::unexpected(KeyringError{EAGAIN, brelk::os_error_text(EAGAIN)});
    const long size = keyctl_read(KEY_SPEC_USER_KEYRING, nullptr, 0);
    if (size < 0) return std::unexpected(last_error());
    ids.resize(static_cast<std::size_t>(size) / sizeof(key_serial_t));
    const long got = keyctl_read(KEY_SPEC_USER_KEYRING, reinterpret_cast<char*>(ids.data()),
                                 ids.size() * sizeof(key_serial_t));
    if (got < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(got) <= ids.size() * sizeof(key_serial_t)) {
      ids.resize(static_cast<std::size_t>(got) / sizeof(key_serial_t));
      break;
    }
  }
  const std::string prefix = entry_description(service, "");
  std::vector<std::string> users;
  for (const key_serial_t id : ids) {
    char* text = nullptr;
    if (keyctl_describe_alloc(id, &text) < 0) {
      // Gone since the read, or not ours to view: no entry of this process.
      if (errno == ENOKEY || errno == EACCES || errno == EKEYREVOKED || errno == EKEYEXPIRED) continue;
      return std::unexpected(last_error());
    }
    // "type;uid;gid;perm;description": the description is all after the
    // fourth ';' (it may hold ';' itself).
    const std::string described(text);
    std::free(text);
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = described.find(';', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || !described.starts_with(std::string(kKeyType) + ";")) continue;
    const std::string_view description = std::string_view(described).substr(at);
    if (description.starts_with(prefix)) users.emplace_back(description.substr(prefix.size()));
  }
  return users;
}

std::expected<void, KeyringError> remove_entry(std::string_view service, std::string_view user) {
  auto id = find(entry_description(service, user));
  if (!id) return std::unexpected(id.error());
  if (!*id) return {};
  if (keyctl_unlink(**id, KEY_SPEC_USER_KEYRING) < 0 && errno != ENOKEY && errno != ENOENT)
    return std::unexpected(last_error());
  return {};
}

}  // namespace vesk_keyring
