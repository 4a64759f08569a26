// The user keyring of one uid (common/uid_keyring.hpp), through a uid
// child (uid_child.hpp) that makes raw keyctl calls: the keyring client
// library is no async-signal-safe thing to call between fork and _exit.
#include "common/uid_keyring.hpp"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "uid_child.hpp"

namespace brelk::process {
namespace {

// The child's answers: the keyring empty, holding something, or the call
// that failed.
constexpr int kEmpty = 0, kHolds = 1, kReadFailed = 2, kClearFailed = 3;

constexpr std::chrono::seconds kChildLimit{2};

long keyring_size() { return ::syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_USER_KEYRING, 0L, 0L); }

int look() {
  const long size = keyring_size();
  if (size < 0) return kReadFailed;
  return size == 0 ? kEmpty : kHolds;
}

int empty_then_look() {
  if (::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_KEYRING) != 0) return kClearFailed;
  return look();
}

std::expected<void, brelk::Error> refused(std::uint32_t uid) {
  if (uid == 0 || uid == ::getuid() || uid == ::geteuid())
    return std::unexpected(brelk::Error(
        fmt::format("refusing to reach the user keyring of uid {}: it is root or this process's own", uid)));
  return {};
}

// The child's answer, or why there is none.
std::expected<int, brelk::Error> ask(std::uint32_t uid, int (*body)(), std::string_view what) {
  if (auto no = refused(uid); !no) return std::unexpected(no.error());
  const auto end = uid_child::run_as(uid, body, kChildLimit);
  std::string why;
  if (end.fork_error != 0)
    why = "no child could be started: " + os_error_text(end.fork_error);
  else if (!end.exited)
    why = "its child was killed, or stopped past its time, by a process of the uid";
  else if (end.status == uid_child::kUidNotTaken)
    why = "its child could not take the uid (this needs root)";
  else if (end.status == kReadFailed)
    why = "the keyring could not be read";
  else if (end.status == kClearFailed)
    why = "the keyring could not be cleared (its owner may have taken away the right to write it)";
  else if (end.status == kEmpty || end.status == kHolds)
    return end.status;
  else
    why = fmt::format("its child answered {}", end.status);
  return std::unexpected(brelk::Error(fmt::format("cannot {} the user keyring of uid {}: {}", what, uid, why)));
}

}  // namespace

std::expected<bool, brelk::Error> uid_keyring_holds(std::uint32_t uid) {
  auto answer = ask(uid, &look, "look into");
  if (!answer) return std::unexpected(answer.error());
  return *answer == kHolds;
}

std::expected<void, brelk::Error> empty_uid_keyring(std::uint32_t uid) {
  auto answer = ask(uid, &empty_then_look, "empty");
  if (!answer) return std::unexpected(answer.error());
  if (*answer == kHolds)
    return std::unexpected(
        brelk::Error(fmt::format("the user keyring of uid {} still links keys after it was cleared", uid)));
  return {};
}

}  // namespace brelk::process
