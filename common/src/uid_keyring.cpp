// The user keyring of one uid (common/uid_keyring.hpp), through a uid
// child (uid_child.hpp) that makes raw keyctl calls: the keyring client
// library is no async-signal-safe thing to call between fork and _exit.
#include "common/uid_keyring.hpp"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "key_users.hpp"
#include "uid_child.hpp"

namespace brelk::process {
namespace key_users {

std::optional<std::uint64_t> quota_keys(std::string_view text, std::uint32_t uid) {
  // One number, then the separator that must follow it.
  const auto number = [](std::string_view& rest, char after) -> std::optional<std::uint64_t> {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != after) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    return value;
  };
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const auto owner = number(line, ':');
    if (!owner || *owner != uid) continue;
    // usage, nkeys/nikeys, then qnkeys/maxkeys.
    if (!number(line, ' ') || !number(line, '/') || !number(line, ' ')) return std::nullopt;
    return number(line, '/');
  }
  return std::nullopt;
}

}  // namespace key_users

namespace {

// The child's answers: the keyring empty, or holding something; any other
// is a step that failed (encoded by failed() below).
constexpr int kEmpty = 0, kHolds = 1;

constexpr std::chrono::seconds kChildLimit{2};

// The mask the kernel gives a user and a user-session keyring: the
// possessor everything but changing it, the owner everything; the group and
// everyone else nothing.
constexpr long kUserKeyringPerm = 0x1f3f0000;

// The two keyrings of a uid that outlive its processes.
enum Ring : int { kUserRing, kUserSessionRing };
constexpr int kRings = 2;
constexpr long kRingIds[kRings] = {KEY_SPEC_USER_KEYRING, KEY_SPEC_USER_SESSION_KEYRING};
constexpr std::string_view kRingNames[kRings] = {"user keyring", "user-session keyring"};

enum Step : int { kDescribe, kSetPerm, kSetTimeout, kClear, kRelink, kRead };
constexpr int kSteps = 6;
constexpr std::string_view kStepTexts[kSteps] = {
    "could not be described",
    "could not be given back the kernel's permissions, which its last principal changed",
    "could not be given back no expiry",
    "could not be cleared",
    "could not link the user keyring again",
    "could not be read",
};

// The errnos a failed step names; any other reads as 0. Those from EACCES to
// EDQUOT come of what the uid's last principal did to its keyrings or its
// quota; EPERM and ENOSYS mean the keyring calls are closed to this process.
constexpr int kErrnos[8] = {0, EACCES, EKEYREVOKED, EKEYEXPIRED, ENOKEY, EDQUOT, EPERM, ENOSYS};
constexpr int kLastUidsErrno = 5;

// A step's answer: kFailBase + (ring * kSteps + step) * 8 + the errno's
// index in kErrnos, at most 103 (a body's answer stays below 125).
constexpr int kFailBase = 8;

int failed(Ring ring, Step step) {
  const int err = errno;
  int index = 0;
  for (int i = 1; i < 8; ++i)
    if (kErrnos[i] == err) index = i;
  return kFailBase + (static_cast<int>(ring) * kSteps + static_cast<int>(step)) * 8 + index;
}

long keyctl(int op, long a, long b = 0, long c = 0) { return ::syscall(SYS_keyctl, op, a, b, c, 0L); }

long keyring_size(Ring ring) { return keyctl(KEYCTL_READ, kRingIds[ring], 0L, 0L); }

// The permission mask of `ring`, the fourth field of its description
// ("type;uid;gid;perm;description"); -1 with errno set (0 for a description
// not of that form).
long ring_perm(Ring ring) {
  char text[256];
  const long n = keyctl(KEYCTL_DESCRIBE, kRingIds[ring], reinterpret_cast<long>(text), sizeof text);
  if (n < 0) return -1;
  errno = 0;
  if (n > static_cast<long>(sizeof text)) return -1;
  int fields = 0, digits = 0;
  long perm = 0;
  for (long i = 0; i < n && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == ';') {
      if (++fields == 4) break;
      continue;
    }
    if (fields != 3) continue;
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0 || ++digits > 8) return -1;
    perm = perm * 16 + v;
  }
  return fields == 4 && digits > 0 ? perm : -1;
}

int look() {
  const long size = keyring_size(kUserRing);
  if (size < 0) return failed(kUserRing, kRead);
  return size == 0 ? kEmpty : kHolds;
}

// The ring as the kernel made it: its permission mask first, so that no
// other uid writes into it once it is cleared, no expiry, nothing linked.
// -1 when done.
int set_back(Ring ring) {
  const long perm = ring_perm(ring);
  if (perm < 0) return failed(ring, kDescribe);
  if (perm != kUserKeyringPerm && keyctl(KEYCTL_SETPERM, kRingIds[ring], kUserKeyringPerm) != 0)
    return failed(ring, kSetPerm);
  if (keyctl(KEYCTL_SET_TIMEOUT, kRingIds[ring], 0) != 0) return failed(ring, kSetTimeout);
  if (keyctl(KEYCTL_CLEAR, kRingIds[ring]) != 0) return failed(ring, kClear);
  return -1;
}

int empty_then_look() {
  for (const Ring ring : {kUserRing, kUserSessionRing})
    if (const int answer = set_back(ring); answer >= 0) return answer;
  if (keyctl(KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_USER_SESSION_KEYRING) != 0)
    return failed(kUserSessionRing, kRelink);
  const long user = keyring_size(kUserRing);
  if (user < 0) return failed(kUserRing, kRead);
  const long session = keyring_size(kUserSessionRing);
  if (session < 0) return failed(kUserSessionRing, kRead);
  // The user-session keyring links the user keyring, one serial.
  return user == 0 && session == static_cast<long>(sizeof(std::int32_t)) ? kEmpty : kHolds;
}

std::expected<void, brelk::Error> refused(std::uint32_t uid) {
  if (uid == 0 || uid == ::getuid() || uid == ::geteuid())
    return std::unexpected(brelk::Error(
        fmt::format("refusing to reach the user keyring of uid {}: it is root or this process's own", uid)));
  return {};
}

// The child's answer (kEmpty or kHolds), or why there is none.
std::expected<int, UidKeyringRefusal> ask(std::uint32_t uid, int (*body)(), std::string_view what) {
  if (auto no = refused(uid); !no) return std::unexpected(UidKeyringRefusal{no.error(), false});
  const auto end = uid_child::run_as(uid, body, kChildLimit);
  std::string why;
  bool uids_doing = false;
  if (end.fork_error != 0) {
    why = "no child could be started: " + os_error_text(end.fork_error);
  } else if (!end.exited) {
    why = "its child was killed, or stopped past its time";
  } else if (end.status == uid_child::kUidNotTaken) {
    why = "its child could not take the uid (this needs root)";
  } else if (end.status == kEmpty || end.status == kHolds) {
    return end.status;
  } else if (end.status >= kFailBase && end.status < kFailBase + kRings * kSteps * 8) {
    const int step = (end.status - kFailBase) / 8, index = (end.status - kFailBase) % 8;
    why = fmt::format("its {} {}: {}", kRingNames[step / kSteps], kStepTexts[step % kSteps],
                      index == 0 ? std::string("an error other than those the keyring calls name")
                                 : os_error_text(kErrnos[index]));
    uids_doing = index >= 1 && index <= kLastUidsErrno;
  } else {
    why = fmt::format("its child answered {}", end.status);
  }
  return std::unexpected(UidKeyringRefusal{
      brelk::Error(fmt::format("cannot {} the user keyring of uid {}: {}", what, uid, why)), uids_doing});
}

// The keys of the uid in its quota, once the kernel has freed those its
// keyrings linked: its own two keyrings and nothing else.
constexpr std::uint64_t kOwnKeyrings = 2;
constexpr std::chrono::seconds kFreedLimit{2};
constexpr std::uint64_t kMaxKeyUsers = 4u << 20;

std::expected<void, UidKeyringRefusal> no_keys_elsewhere(std::uint32_t uid) {
  const auto until = std::chrono::steady_clock::now() + kFreedLimit;
  for (;;) {
    auto text = brelk::read_file_within("/proc/key-users", kMaxKeyUsers);
    if (!text)
      return std::unexpected(UidKeyringRefusal{
          brelk::Error(fmt::format("cannot tell which keys uid {} still owns: /proc/key-users: {}", uid,
                                   os_error_text(text.error()))),
          false});
    const auto keys = key_users::quota_keys(*text, uid);
    if (!keys)
      return std::unexpected(UidKeyringRefusal{
          brelk::Error(fmt::format("cannot tell which keys uid {} still owns: /proc/key-users has no line of it "
                                   "in the kernel's form",
                                   uid)),
          false});
    if (*keys <= kOwnKeyrings) return {};
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(UidKeyringRefusal{
          brelk::Error(fmt::format(
              "uid {} still owns {} {} besides its emptied user and user-session keyrings (kept in its "
              "persistent keyring, or linked in a keyring of another): they are its last principal's, and count "
              "against the key quota its next principal needs",
              uid, *keys - kOwnKeyrings, *keys - kOwnKeyrings == 1 ? "key" : "keys")),
          true});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::expected<bool, brelk::Error> uid_keyring_holds(std::uint32_t uid) {
  auto answer = ask(uid, &look, "look into");
  if (!answer) return std::unexpected(answer.error().error);
  return *answer == kHolds;
}

std::expected<void, UidKeyringRefusal> empty_uid_keyring(std::uint32_t uid) {
  auto answer = ask(uid, &empty_then_look, "empty");
  if (!answer) return std::unexpected(answer.error());
  if (*answer == kHolds)
    return std::unexpected(UidKeyringRefusal{
        brelk::Error(fmt::format("the keyrings of uid {} still link keys after they were cleared", uid)), true});
  return no_keys_elsewhere(uid);
}

}  // namespace brelk::process
