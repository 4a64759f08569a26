/*
 * Keeps the session metadata and one enrollment record per agent class as JSON files under a
 * single root directory. StateDir::open prepares the root and its "enrollments" subdirectory with
 * owner-only access. Writes turn a record into text, check it against the size its reader accepts
 * and replace the file atomically; reads apply the same limit and parse through the field tables.
 * Timestamps are written as UTC text and read back by parse_instant, which checks them strictly.
 * Failures come back as StateError, either an OS error with its path or a JSON description.
 */
#include "manager/mgr/state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/codec.hpp"
#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "json/writer.hpp"

namespace brelk_manager::subcommands::manager::state {
namespace {

// For messages only: bytes that are not UTF-8 are replaced, so the result may not name the real
// file.
std::string display(const std::filesystem::path& p) { return brelk::utf8_lossy(p.native()); }

// A record its reader would refuse is never written: the file it would
// replace stays readable.
std::expected<std::string, StateError> fits_reader(const std::filesystem::path& target, std::string text) {
  // The limit is inclusive: a text of exactly kMaxRecordFileBytes passes and one byte more is
  // refused.
  if (text.size() <= kMaxRecordFileBytes) return text;
  return std::unexpected(StateError{StateError::Json{
      fmt::format("{} would be {} bytes, more than the {} bytes its reader takes; nothing was written",
                  display(target.filename()), text.size(), kMaxRecordFileBytes)}});
}

StateError io(const std::filesystem::path& p, std::error_code e) { return StateError{StateError::Io{p, e}}; }
StateError io(const std::filesystem::path& p, int e) { return io(p, std::error_code(e, std::generic_category())); }
StateError json_error(std::string d) { return StateError{StateError::Json{std::move(d)}}; }

// Declared ahead because read_time needs it; the definition sits in the later unnamed namespace,
// which is the same one within a source file.
std::optional<Time> parse_instant(std::string_view s, bool& out_of_range);

// Looks at the token before taking it, so a value that is not a string is reported as a wrong
// type. A string that fails to parse is reported as a wrong value, and `out` is changed only on
// success.
bool read_time(vesk_json::Reader& r, Time& out) {
  const vesk_json::Token& t = r.peek();
  if (t.kind != vesk_json::TokenKind::String) return r.invalid_type("an RFC 3339 date and time");
  vesk_json::Token tok = r.take();
  bool out_of_range = false;
  auto parsed = parse_instant(tok.text, out_of_range);
  if (!parsed)
    return r.invalid_value(tok, out_of_range ? "a date and time between 1677-09-22 and 2262-04-11"
                                             : "an RFC 3339 date and time");
  out = *parsed;
  return true;
}
// The field tables take a function per record member, so each of these ties read_time to one time
// field.
bool read_exp(vesk_json::Reader& r, SessionMetadata& s) { return read_time(r, s.id_token_exp); }
bool read_created(vesk_json::Reader& r, SessionMetadata& s) { return read_time(r, s.created_at); }
bool read_enrolled(vesk_json::Reader& r, EnrollmentRecord& e) { return read_time(r, e.enrolled_at); }

using vesk_json::Presence;
// The keys must match those to_json writes for the session, or stored sessions stop loading.
const vesk_json::Field kSessionFields[] = {
    {"idp_issuer", {}, Presence::Required, vesk_json::member<&SessionMetadata::idp_issuer>},
    {"sub", {}, Presence::Required, vesk_json::member<&SessionMetadata::sub>},
    {"id_token_exp", {}, Presence::Required, vesk_json::custom<&read_exp>},
    {"created_at", {}, Presence::Required, vesk_json::custom<&read_created>},
    {"has_refresh_token", {}, Presence::Required, vesk_json::member<&SessionMetadata::has_refresh_token>},
};
constexpr vesk_json::RecordSpec kSession{"struct SessionMetadata", kSessionFields};

// Only enrolled_at passes through the timestamp reader; expires_at is read and written as its
// member's own type.
const vesk_json::Field kEnrollmentFields[] = {
    {"agent_class", {}, Presence::Required, vesk_json::member<&EnrollmentRecord::agent_class>},
    {"hostname", {}, Presence::Required, vesk_json::member<&EnrollmentRecord::hostname>},
    {"registration_nonce", {}, Presence::Required, vesk_json::member<&EnrollmentRecord::registration_nonce>},
    {"expires_at", {}, Presence::Required, vesk_json::member<&EnrollmentRecord::expires_at>},
    {"audit_id", {}, Presence::Required, vesk_json::member<&EnrollmentRecord::audit_id>},
    {"enrolled_at", {}, Presence::Required, vesk_json::custom<&read_enrolled>},
    {"subject", {}, Presence::Required, vesk_json::member<&EnrollmentRecord::subject>},
};
constexpr vesk_json::RecordSpec kEnrollment{"struct EnrollmentRecord", kEnrollmentFields};

// The trailing "Z" and the fraction, if there is one, are both forms that parse_instant accepts,
// so written times can be read back.
std::string z_time(Time t) { return brelk::rfc3339_utc(t, brelk::Fraction::Shortest, brelk::UtcMark::Z); }

std::string pretty(const vesk_json::Value& v) {
  // Only strings that are not UTF-8 fail; the records hold the texts as
  // received, so those are made safe here rather than refused.
  auto text = vesk_json::write_pretty(v);
  return text ? std::move(*text) : std::string("{}");
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end. 1970-01-01 is thus handled as year 1969.
  y -= m <= 2;
  // Whole 400-year cycles, rounded down. The -399 is needed for negative years, which January and
  // February of year 0 produce: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year. March counts as month 0 and January as month 10, so 1 January
  // gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 shifts day 0 to 1970-01-01. That date has era 4 and doe
  // 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool json_read(vesk_json::Reader& r, SessionMetadata& out) { return vesk_json::read_record(r, out, kSession); }
bool json_read(vesk_json::Reader& r, EnrollmentRecord& out) { return vesk_json::read_record(r, out, kEnrollment); }

// The texts are made valid UTF-8 on the way out, so a string with invalid bytes reads back with
// replacements.
std::string to_json(const SessionMetadata& s) {
  vesk_json::Value v = vesk_json::Value::object();
  v["idp_issuer"] = brelk::utf8_lossy(s.idp_issuer);
  v["sub"] = brelk::utf8_lossy(s.sub);
  v["id_token_exp"] = z_time(s.id_token_exp);
  v["created_at"] = z_time(s.created_at);
  v["has_refresh_token"] = s.has_refresh_token;
  return pretty(v);
}

std::string to_json(const EnrollmentRecord& e) {
  vesk_json::Value v = vesk_json::Value::object();
  v["agent_class"] = brelk::utf8_lossy(e.agent_class);
  v["hostname"] = brelk::utf8_lossy(e.hostname);
  v["registration_nonce"] = brelk::utf8_lossy(e.registration_nonce);
  v["expires_at"] = e.expires_at;
  v["audit_id"] = e.audit_id;
  v["enrolled_at"] = z_time(e.enrolled_at);
  v["subject"] = brelk::utf8_lossy(e.subject);
  return pretty(v);
}

std::string StateError::message() const {
  if (auto* i = std::get_if<Io>(&value))
    return fmt::format("io error at {}: {}", display(i->path), brelk::os_error_text(i->error));
  return fmt::format("serialization error: {}", std::get<Json>(value).description);
}

// The bare cause goes innermost and message(), which adds the path or the kind of failure, becomes
// its context.
brelk::Error StateError::to_error() const {
  std::string inner = std::holds_alternative<Io>(value) ? brelk::os_error_text(std::get<Io>(value).error)
                                                         : std::get<Json>(value).description;
  return brelk::Error(std::move(inner)).context(message());
}

namespace {

// The instant a well-formed text names, or nothing; `out_of_range` tells a
// well-formed instant this clock cannot hold (its nanosecond count covers
// 1677-09-21 to 2262-04-11) from a malformed text.
std::optional<Time> parse_instant(std::string_view s, bool& out_of_range) {
  out_of_range = false;
  // Reads exactly n decimal digits at pos and checks the bounds itself. It is called with at most
  // four digits, so `out` cannot overflow.
  auto digits = [&](std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  // Order matters: the length test comes before the direct indexing. The shortest valid text, such
  // as "2024-05-01T12:30:00Z", has 20 characters: 19 for date and time, one for the zone. A
  // lower-case "t" or a space may stand for the "T".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  // February is listed with 29 days; the separate leap test below refuses the 29th in other years.
  // 2000 is a leap year and 1900 is not.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. Second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so finer fractions are cut, not rounded.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions up to nanoseconds: ".5" leaves 5 with scale 1, and eight more zeros
    // make 500000000.
    for (; scale < 9; ++scale) nanos *= 10;
  }
  // A zone is required: a text that ends after its seconds or fraction names no definite instant.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // Signed seconds east of UTC, subtracted below: "+02:00" is 7200, so 12:00 there becomes 10:00
    // UTC.
    offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text malformed.
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  const std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + std::min(se, 59u) - offset;
  // The factor of 1'000'000'000 below is right only while Time counts nanoseconds.
  static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);
  Time::rep total = 0;
  // A four-digit year can exceed what 64-bit nanoseconds hold, so both steps are checked. The last
  // instant that fits is 2262-04-11T23:47:16.854775807Z; the next nanosecond sets out_of_range.
  if (__builtin_mul_overflow(secs, Time::rep{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    out_of_range = true;
    return std::nullopt;
  }
  return Time(Time::duration(total));
}

}  // namespace

// For callers that need no reason: a malformed text and an instant out of range both give an empty
// result.
std::optional<Time> parse_rfc3339(std::string_view s) {
  bool out_of_range = false;
  return parse_instant(s, out_of_range);
}

// Creates the directory with its ancestors if needed. Only the named directory gets mode 0700, not
// ancestors created on the way.
Result<void> ensure_dir_with_mode(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(io(dir, ec.value()));
  }
  // Runs for existing directories too, so looser permissions left from before are tightened on
  // each open. A new directory also needs it, as create_directories sets no private mode.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io(dir, errno));
  return {};
}

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  // Stands in for a missing or non-UTF-8 file name, and only in the temporary's name; the target
  // keeps its own.
  std::string name = "write";
  if (target.has_filename() && brelk::is_valid_utf8(target.filename().native())) name = target.filename().native();
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The session record and the enrollment records must survive a power cut
  // whole: the temporary is created afresh (never through a planted link),
  // owner-only from its first byte, and synced before it replaces the
  // target.
  const brelk::AtomicWriteOptions options{.temp = parent / ("." + name + ".tmp"), .mode = 0600};
  auto written = brelk::write_file_atomic(target, bytes, options);
  if (!written) return std::unexpected(io(written.error().path, written.error().error));
  return {};
}

// The root comes first so that it is already private when the subdirectory is made. Either failure
// means no StateDir is returned.
Result<StateDir> StateDir::open(std::filesystem::path root) {
  if (auto r = ensure_dir_with_mode(root); !r) return std::unexpected(r.error());
  if (auto r = ensure_dir_with_mode(root / "enrollments"); !r) return std::unexpected(r.error());
  return StateDir(std::move(root));
}

// A missing file means no session and gives an empty optional. A file that cannot be read within
// the limit is an I/O error, and one that does not parse is a JSON error.
Result<std::optional<SessionMetadata>> StateDir::read_session() const {
  const auto path = root_ / "session.json";
  auto bytes = brelk::read_file_within(path, kMaxRecordFileBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<SessionMetadata>();
    return std::unexpected(io(path, bytes.error()));
  }
  auto s = vesk_json::read_text<SessionMetadata>(*bytes);
  if (!s) return std::unexpected(json_error(s.error().message()));
  return std::optional<SessionMetadata>(std::move(*s));
}

// Gives the exact text write_session would store, with the same size check, without touching the
// disk.
Result<std::string> StateDir::session_text(const SessionMetadata& s) const {
  return fits_reader(root_ / "session.json", to_json(s));
}

Result<void> StateDir::write_session(const SessionMetadata& s) const {
  auto text = session_text(s);
  if (!text) return std::unexpected(text.error());
  return atomic_write(root_ / "session.json", *text);
}

// Maps a class name to its file. ASCII letters, digits, "-", "_" and "." are kept and each other
// character becomes "_", so no path separator gets through: "web/1" is stored as "web_1.json".
std::filesystem::path StateDir::enrollment_path(std::string_view agent_class) const {
  std::string name;
  std::size_t i = 0;
  while (i < agent_class.size()) {
    const unsigned char c = static_cast<unsigned char>(agent_class[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      name += static_cast<char>(c);
      ++i;
      continue;
    }
    name += '_';
    // One "_" per character, however many bytes it takes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A character cut off at the end of the name must not push the index past it.
    i += std::min(len, agent_class.size() - i);
  }
  // A name whose record, or the temporary it is written through ("." + name
  // + ".json.tmp"), would pass the file system's 255-byte limit on names
  // keeps its first characters and adds the digest of the whole name: every
  // class the authenticator accepts (up to 512 bytes) gets a record, two
  // classes share a file exactly when their kept names are the same, and
  // "~", which the rule above never keeps, cannot make a shorter class's
  // name. Shorter names are unchanged, so existing records stay where they
  // are.
  if (name.size() > kMaxPlainEnrollmentStem) {
    // The digest covers the name after replacement, not the class as given. In hex it takes 64
    // characters, so with "~" the shortened stem is exactly kMaxPlainEnrollmentStem long.
    const std::string digest = brelk::codec::hex_encode(brelk::sha256(name));
    name = name.substr(0, kMaxPlainEnrollmentStem - 1 - digest.size()) + "~" + digest;
  }
  return root_ / "enrollments" / (name + ".json");
}

// Collects the file names first and reads the files after the directory is closed, so the early
// returns in the second loop leave no open handle. One unreadable or malformed record fails the
// whole listing, so callers never get a partial list.
Result<std::vector<EnrollmentRecord>> StateDir::list_enrollments() const {
  const auto dir = root_ / "enrollments";
  std::vector<EnrollmentRecord> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // No directory means no enrollments, not a failure.
    if (errno == ENOENT) return out;
    return std::unexpected(io(dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Saved before closedir, which may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(io(dir, err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    const auto dot = n.rfind('.');
    // Takes names with something before a final ".json". Leftover temporaries such as
    // ".web.json.tmp" end in "tmp" and are passed over, as is a file named just ".json".
    if (dot == std::string_view::npos || dot == 0 || n.substr(dot + 1) != "json") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    const auto path = dir / n;
    auto bytes = brelk::read_file_within(path, kMaxRecordFileBytes);
    if (!bytes) return std::unexpected(io(path, bytes.error()));
    auto rec = vesk_json::read_text<EnrollmentRecord>(*bytes);
    if (!rec) return std::unexpected(json_error(rec.error().message()));
    out.push_back(std::move(*rec));
  }
  // Directory order is unspecified, so records are sorted by the bytes of their class name to give
  // a steady order.
  std::stable_sort(out.begin(), out.end(), [](const EnrollmentRecord& a, const EnrollmentRecord& b) {
    return std::string_view(a.agent_class) < std::string_view(b.agent_class);
  });
  return out;
}

// The file name depends only on the class, so enrolling a class again replaces its record. An
// oversized record is refused before the old file is touched.
Result<void> StateDir::write_enrollment(const EnrollmentRecord& e) const {
  const auto path = enrollment_path(e.agent_class);
  auto text = fits_reader(path, to_json(e));
  if (!text) return std::unexpected(text.error());
  return atomic_write(path, *text);
}

// Deletes the root itself with everything below it, not only the known records; open creates the
// directories again. A root that is already gone counts as success.
Result<void> StateDir::wipe() const {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec && ec.value() != ENOENT) return std::unexpected(io(root_, ec.value()));
  return {};
}

}  // namespace brelk_manager::subcommands::manager::state
