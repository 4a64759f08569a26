// What the /proc texts' target shares with the seed generator: the
// selectors, a status text as the kernel writes one, and the layout of the
// inputs that carry a uid or a whole process.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelk_fuzz::proc_texts {

// The first three pick the namespace a VESK_SHARED_INFRA_NS_* value is read
// for, in the order of kNamespaces.
enum Selector : std::uint8_t {
  kPidNs = 0,
  kMntNs = 1,
  kIpcNs = 2,
  kStatusText = 3,
  kRenderedStatus = 4,
  kStatText = 5,
  kRenderedStat = 6,
  kKeyUsersText = 7,
  kRenderedKeyUsers = 8,
};
inline constexpr std::uint8_t kSelectors = 9;
inline constexpr std::array<std::string_view, 3> kNamespaces{"pid", "mnt", "ipc"};

using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Four bytes, little-endian, from `at`; missing bytes read as zero.
inline std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && at + i < in.size(); ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return v;
}

// A process as its status text tells of it.
struct Status {
  std::string name;  // as the process set it: any bytes
  char state = 'S';  // one of kStates
  std::array<std::uint32_t, 4> uids{};  // real, effective, saved, file-system
  std::array<std::uint32_t, 4> gids{};
  std::uint32_t threads = 1;
};

// The kernel's task states, by the letter the status text gives them.
inline constexpr std::string_view kStates = "RSDTtXZPI";
inline constexpr std::array<std::string_view, kStates.size()> kStateNames{
    "running", "sleeping", "disk sleep", "stopped", "tracing stop", "dead", "zombie", "parked", "idle"};

// A task's name as its status text shows it: only backslash and newline
// escaped, so that no name ends its line.
inline std::string escaped_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The status text of `s`, in the kernel's order and spelling (the lines of
// memory use only for a process that still has its memory, as a zombie
// has not).
inline std::string status_text(const Status& s) {
  const std::size_t state = std::min(kStates.find(s.state), kStates.size() - 1);
  auto four = [](const std::array<std::uint32_t, 4>& v) {
    return std::to_string(v[0]) + "\t" + std::to_string(v[1]) + "\t" + std::to_string(v[2]) + "\t" +
           std::to_string(v[3]);
  };
  std::string out = "Name:\t" + escaped_name(s.name) + "\nUmask:\t0022\nState:\t" + kStates[state] + " (" +
                    std::string(kStateNames[state]) +
                    ")\nTgid:\t4242\nNgid:\t0\nPid:\t4242\nPPid:\t1\nTracerPid:\t0\nUid:\t" + four(s.uids) +
                    "\nGid:\t" + four(s.gids) + "\nFDSize:\t64\nGroups:\t" + std::to_string(s.gids[0]) +
                    " \nNStgid:\t4242\nNSpid:\t4242\nNSpgid:\t4242\nNSsid:\t4242\n";
  if (kStates[state] != 'Z') out += "VmPeak:\t    8512 kB\nVmSize:\t    8512 kB\nVmRSS:\t    3964 kB\n";
  out += "Threads:\t" + std::to_string(s.threads) +
         "\nSigQ:\t0/63382\nSigBlk:\t0000000000000000\nCapEff:\t0000000000000000\nNoNewPrivs:\t1\n"
         "Seccomp:\t2\nCpus_allowed_list:\t0-7\nvoluntary_ctxt_switches:\t12\nnonvoluntary_ctxt_switches:\t0\n";
  return out;
}

// A rendered-status input, after its selector: the uid asked about, the
// four uids, the four gids and the thread count (four bytes each,
// little-endian), the state's index in kStates (one byte, taken modulo its
// size), then the name. A shorter input reads as if padded with zeros.
inline constexpr std::size_t kStatusFields = 4 * 10 + 1;

inline Bytes status_input(std::uint32_t asked, const Status& s) {
  Bytes out;
  put_u32(out, asked);
  for (std::uint32_t u : s.uids) put_u32(out, u);
  for (std::uint32_t g : s.gids) put_u32(out, g);
  put_u32(out, s.threads);
  out.push_back(static_cast<std::uint8_t>(kStates.find(s.state)));
  out.insert(out.end(), s.name.begin(), s.name.end());
  return out;
}

inline std::pair<std::uint32_t, Status> read_status_input(std::span<const std::uint8_t> in) {
  Status s;
  for (std::size_t i = 0; i < 4; ++i) s.uids[i] = get_u32(in, 4 + 4 * i);
  for (std::size_t i = 0; i < 4; ++i) s.gids[i] = get_u32(in, 20 + 4 * i);
  s.threads = get_u32(in, 36);
  s.state = kStates[(in.size() > 40 ? in[40] : 0) % kStates.size()];
  if (in.size() > kStatusFields)
    s.name.assign(reinterpret_cast<const char*>(in.data()) + kStatusFields, in.size() - kStatusFields);
  return {get_u32(in, 0), std::move(s)};
}

// A /proc/<pid>/stat text as the kernel writes one: the pid, the name in
// parentheses as the task set it (any bytes but a NUL; the kernel escapes
// nothing), then the numbers, its flags ninth.
inline std::string stat_text(std::string_view name, std::uint64_t flags) {
  return "4242 (" + std::string(name) + ") S 1 4242 4242 0 -1 " + std::to_string(flags) +
         " 120 0 0 0 3 1 0 0 20 0 1 0 7711 8716288 958 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

// A rendered-stat input, after its selector: the flags (eight bytes,
// little-endian), then the name.
inline Bytes stat_input(std::uint64_t flags, std::string_view name) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(flags));
  put_u32(out, static_cast<std::uint32_t>(flags >> 32));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// One line of /proc/key-users: the uid, then the kernel's counts of it.
struct KeyUser {
  std::uint32_t uid = 0;
  std::int32_t usage = 0, nkeys = 0, nikeys = 0, qnkeys = 0, maxkeys = 0, qnbytes = 0, maxbytes = 0;
};

// /proc/key-users as the kernel writes it ("%5u: %5d %d/%d %d/%d %d/%d").
inline std::string key_users_text(const std::vector<KeyUser>& users) {
  std::string out;
  for (const auto& u : users) {
    std::string uid = std::to_string(u.uid), usage = std::to_string(u.usage);
    out += std::string(uid.size() < 5 ? 5 - uid.size() : 0, ' ') + uid + ": " +
           std::string(usage.size() < 5 ? 5 - usage.size() : 0, ' ') + usage + " " + std::to_string(u.nkeys) + "/" +
           std::to_string(u.nikeys) + " " + std::to_string(u.qnkeys) + "/" + std::to_string(u.maxkeys) + " " +
           std::to_string(u.qnbytes) + "/" + std::to_string(u.maxbytes) + "\n";
  }
  return out;
}

// A rendered key-users input, after its selector: the uid asked about, then
// lines of eight numbers each (uid and the seven counts, four bytes each,
// little-endian; a last short one dropped).
inline constexpr std::size_t kKeyUserBytes = 8 * 4;

inline Bytes key_users_input(std::uint32_t asked, const std::vector<KeyUser>& users) {
  Bytes out;
  put_u32(out, asked);
  for (const auto& u : users)
    for (std::int32_t v : {static_cast<std::int32_t>(u.uid), u.usage, u.nkeys, u.nikeys, u.qnkeys, u.maxkeys,
                           u.qnbytes, u.maxbytes})
      put_u32(out, static_cast<std::uint32_t>(v));
  return out;
}

inline std::pair<std::uint32_t, std::vector<KeyUser>> read_key_users_input(std::span<const std::uint8_t> in) {
  std::vector<KeyUser> users;
  for (std::size_t at = 4; at + kKeyUserBytes <= in.size(); at += kKeyUserBytes) {
    const auto v = [&](std::size_t i) { return static_cast<std::int32_t>(get_u32(in, at + 4 * i)); };
    users.push_back({get_u32(in, at), v(1), v(2), v(3), v(4), v(5), v(6), v(7)});
  }
  return {get_u32(in, 0), std::move(users)};
}

}  // namespace brelk_fuzz::proc_texts
