// The readers of texts about processes, the first byte picking one:
//  0-2  a VESK_SHARED_INFRA_NS_{PID,MNT,IPC} value, read for that namespace:
//       it reads exactly when, blanks trimmed, it is a decimal number (a
//       leading plus allowed) or that namespace's own link text "<ns>:[N]",
//       and then as that number; the number written back in decimal, with
//       or without blanks, reads the same for every namespace, and as a
//       link text for its own namespace only, a near miss of it for none;
//  3    a /proc/<pid>/status text as read from the file, after the uid asked
//       about (four bytes, little-endian): any bytes get an answer or none
//       without a fault, and a text that starts with its Name: line gets the
//       same answer whatever name the process took, the kernel escaping it;
//  4    a process (layout in proc_texts.hpp) rendered as the kernel writes
//       its status text: under the uid exactly when one of the four numbers
//       of its Uid: line is the uid, a zombie only while other threads of it
//       live, whatever its name;
//  5    a /proc/<pid>/stat text as read from the file: any bytes get flags or
//       none without a fault;
//  6    flags and a name (layout in proc_texts.hpp) rendered as the kernel
//       writes a stat text: the flags read back whatever the name holds
//       (parentheses, blanks, line ends, digits);
//  7    a /proc/key-users text as read from the file, after the uid asked
//       about (four bytes, little-endian): any bytes get a count or none
//       without a fault;
//  8    lines of /proc/key-users (layout in proc_texts.hpp) rendered as the
//       kernel writes them: the count is the quota's keys of the first line
//       of the uid asked about, none when no line is its or a count before
//       it is negative.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "key_users.hpp"
#include "fuzz.hpp"
#include "posture_internal.hpp"
#include "proc_texts.hpp"
#include "uid_scan.hpp"

namespace proc_texts_fuzz {

namespace pt = brelk_fuzz::proc_texts;
using vesk_proc_hardening::detail::parse_ns_inode;

// ---- namespace values ------------------------------------------------------

// What a value is to read as: the number of its trimmed text, written in
// decimal digits after an optional plus, or inside the link text of `ns`,
// when some namespace may have it.
std::optional<std::uint64_t> expected_inode(std::string_view ns, std::string_view text) {
  std::string_view digits = brelk::env::trim_whitespace(text);
  const std::string open = std::string(ns) + ":[";
  if (digits.size() >= open.size() + 1 && digits.starts_with(open) && digits.ends_with(']'))
    digits = digits.substr(open.size(), digits.size() - open.size() - 1);
  else if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  // Namespaces are numbered in 32 bits, from 1.
  if (value == 0 || value > 0xFFFFFFFFu) return std::nullopt;
  return value;
}

void ns_value(std::string_view ns, std::string_view text) {
  const auto got = parse_ns_inode(ns, text);
  BRELK_FUZZ_CHECK(got == expected_inode(ns, text));
  if (!got) return;
  const std::string n = std::to_string(*got);
  for (const std::string& decimal : {n, "+" + n, "00" + n, " \t" + n + "\n", "\xc2\xa0+" + n + "\r\n"})
    for (std::string_view any : pt::kNamespaces) BRELK_FUZZ_CHECK(parse_ns_inode(any, decimal) == got);
  for (std::string_view of : pt::kNamespaces) {
    const std::string link = std::string(of) + ":[" + n + "]";
    for (const std::string& written : {link, "\t" + link + " \n"})
      BRELK_FUZZ_CHECK(parse_ns_inode(ns, written) == (of == ns ? got : std::nullopt));
  }
  const std::string own(ns);
  for (const std::string& near : {own + ":[+" + n + "]", own + ":[ " + n + "]", own + ":" + n})
    BRELK_FUZZ_CHECK(!parse_ns_inode(ns, near));
}

// ---- status texts ----------------------------------------------------------

using brelk::process::uid_scan::status_names_uid;

void status_file(brelk_fuzz::Input in) {
  const std::uint32_t uid = pt::get_u32(in, 0);
  const std::string_view text = brelk_fuzz::text(in.subspan(std::min<std::size_t>(4, in.size())));
  const auto answer = status_names_uid(text, uid);
  if (!text.starts_with("Name:")) return;
  // The same text under another name: one that spells the lines that would
  // turn the answer either way, and one made of the text's own bytes.
  const std::string u = std::to_string(uid), other = std::to_string(uid + 1);
  const std::string claims = "x\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\nState:\tR (running)\n";
  const std::string disowns =
      "\nUid:\t" + other + "\t" + other + "\t" + other + "\t" + other + "\nState:\tZ (zombie)\nThreads:\t1\n\\";
  const auto line_end = text.find('\n');
  const std::string_view after = line_end == std::string_view::npos ? "" : text.substr(line_end);
  for (std::string_view name : {std::string_view(claims), std::string_view(disowns), text.substr(0, 64)}) {
    const std::string renamed = "Name:\t" + pt::escaped_name(name) + std::string(after);
    BRELK_FUZZ_CHECK(status_names_uid(renamed, uid) == answer);
  }
}

void rendered_status(brelk_fuzz::Input in) {
  const auto [uid, process] = pt::read_status_input(in);
  const bool named = std::find(process.uids.begin(), process.uids.end(), uid) != process.uids.end();
  const bool runs = process.state != 'Z' || process.threads > 1;
  BRELK_FUZZ_CHECK(status_names_uid(pt::status_text(process), uid) == (named && runs));
}

// ---- stat texts ------------------------------------------------------------

using brelk::process::uid_scan::stat_flags;

void stat_file(brelk_fuzz::Input in) { (void)stat_flags(brelk_fuzz::text(in)); }

void rendered_stat(brelk_fuzz::Input in) {
  const std::uint64_t flags = pt::get_u32(in, 0) | (static_cast<std::uint64_t>(pt::get_u32(in, 4)) << 32);
  std::string name(brelk_fuzz::text(in.subspan(std::min<std::size_t>(8, in.size()))));
  std::erase(name, '\0');
  BRELK_FUZZ_CHECK(stat_flags(pt::stat_text(name, flags)) == flags);
}

// ---- key-users texts -------------------------------------------------------

using brelk::process::key_users::quota_keys;

void key_users_file(brelk_fuzz::Input in) {
  (void)quota_keys(brelk_fuzz::text(in.subspan(std::min<std::size_t>(4, in.size()))), pt::get_u32(in, 0));
}

void rendered_key_users(brelk_fuzz::Input in) {
  const auto [uid, users] = pt::read_key_users_input(in);
  std::optional<std::uint64_t> expected;
  for (const auto& u : users) {
    if (u.uid != uid) continue;
    if (u.usage >= 0 && u.nkeys >= 0 && u.nikeys >= 0 && u.qnkeys >= 0)
      expected = static_cast<std::uint64_t>(u.qnkeys);
    break;
  }
  BRELK_FUZZ_CHECK(quota_keys(pt::key_users_text(users), uid) == expected);
}

const bool kQuiet = brelk_fuzz::quiet();

}  // namespace proc_texts_fuzz

BRELK_FUZZ_ENTRY(proc_texts)(const std::uint8_t* data, std::size_t size) {
  auto [which, rest] = brelk_fuzz::select({data, size});
  switch (which % pt::kSelectors) {
    case pt::kPidNs:
    case pt::kMntNs:
    case pt::kIpcNs: ns_value(pt::kNamespaces[which % pt::kSelectors], brelk_fuzz::text(rest)); break;
    case pt::kStatusText: status_file(rest); break;
    case pt::kRenderedStatus: rendered_status(rest); break;
    case pt::kStatText: stat_file(rest); break;
    case pt::kRenderedStat: rendered_stat(rest); break;
    case pt::kKeyUsersText: key_users_file(rest); break;
    default: rendered_key_users(rest); break;
  }
  return 0;
}
