// Shared helpers of the key-store tests: a small runtime to await store
// operations from test bodies, fresh temp directories, keyring users.
#pragma once

#include <gtest/gtest.h>
#include <keyutils.h>
#include <uuid/uuid.h>

#include <filesystem>
#include <memory>
#include <string>

#include "keyring/keyring.hpp"
#include "keystore/key_store.hpp"
#include "shared_runtime.hpp"

namespace kstest {

inline brelk::async::Runtime& runtime() { return test_support::shared_runtime(); }
using test_support::run;

inline std::string random_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-ks-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bool keyring_usable() { return keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) >= 0; }

inline constexpr std::string_view kTestService = "vesk-keystore-test";

// A random per-agent keyring user whose entry is removed afterwards.
class KeyringUser {
 public:
  KeyringUser() : user_(random_uuid()) {}
  ~KeyringUser() { (void)vesk_keyring::remove_entry(kTestService, user_); }
  const std::string& name() const { return user_; }

 private:
  std::string user_;
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace kstest
