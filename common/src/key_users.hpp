// The reader of /proc/key-users behind the keyring emptying
// (common/uid_keyring.hpp), apart from it so that the fuzz target can hold
// it to its promise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelk::process::key_users {

// The number of keys `uid` owns that count against its quota (the third
// field of its line, "<qnkeys>/<maxkeys>"), in a /proc/key-users text:
// lines "<uid>: <usage> <nkeys>/<nikeys> <qnkeys>/<maxkeys>
// <qnbytes>/<maxbytes>", the uid right-aligned. Nothing when no line is the
// uid's, or its line is not of that form.
std::optional<std::uint64_t> quota_keys(std::string_view text, std::uint32_t uid);

}  // namespace brelk::process::key_users
