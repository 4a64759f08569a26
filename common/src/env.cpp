/*
 * Reads settings from environment variables, either live through getenv or from a Snapshot, an
 * owned map of names and values. Both routes wrap their lookup in a RawSource and share the
 * `_from` functions, so a rule changed there holds for both. Those functions check for UTF-8
 * first, then split or parse the text, and for renamed or retired variables they may log a
 * warning. A value that is not UTF-8 is wiped, then reads as unset or comes back as a Refusal,
 * depending on the function.
 */
#include "common/env.hpp"
#include "common/env_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace brelk::env {
namespace {

// Covers Unicode's White_Space characters, so a no-break space (U+00A0) is trimmed too, while a
// zero-width space (U+200B) is not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the whitespace character ending at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Decoding has to begin at a character's first byte, so this tries starts 1 to 4 bytes back
  // until one decodes to exactly that length. For U+3000 (E3 80 80) the first two tries land on
  // continuation bytes, and the third returns 3.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto d = utf8_decode_at(s, end - len);
    if (d && d->second == len) return is_white_space(d->first) ? len : 0;
  }
  return 0;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  auto v = parse_int<T>(s);
  if (!v) return std::nullopt;
  return *v;
}

// Where a reader finds a variable's bytes: the process environment (in an
// entry) or a snapshot the entry captured.
using RawSource = std::function<std::optional<std::string>(std::string_view)>;

std::optional<std::string> utf8_from(const RawSource& get, std::string_view name) {
  std::optional<std::string> out = get(name);
  if (out && !is_valid_utf8(*out)) {
    secure_wipe(out->data(), out->size());
    out.reset();
  }
  return out;
}

// The value under `name` when it counts as set.
std::optional<std::string> read_set(const RawSource& get, std::string_view name, Empty empty) {
  auto v = utf8_from(get, name);
  // Only Empty::Unset makes an empty value count as missing; a value of spaces still counts as
  // set, since nothing is trimmed here.
  if (v && empty == Empty::Unset && v->empty()) return std::nullopt;
  return v;
}

// Tells bad bytes from absence, which utf8_from does not: the outer error means the value was not
// UTF-8, an empty optional inside means the variable is not set.
std::expected<std::optional<std::string>, Refusal> utf8_or_refuse_from(const RawSource& get, std::string_view name) {
  std::optional<std::string> out = get(name);
  if (out && !is_valid_utf8(*out)) {
    secure_wipe(out->data(), out->size());
    return std::unexpected(non_utf8_refusal(name));
  }
  return out;
}

std::expected<bool, Refusal> strict_bool_from(const RawSource& get, std::string_view name) {
  auto v = utf8_or_refuse_from(get, name);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return false;
  return parse_strict_bool(name, **v);
}

// One bad piece does not discard the rest: `7, x,,9` puts 7 and 9 in values and `x` in refused,
// and skips the empty piece. Nothing is logged here.
U32Set u32_set_from(const RawSource& get, std::string_view name) {
  U32Set out;
  auto v = utf8_from(get, name);
  if (!v) return out;
  for (std::string_view piece : split_commas(*v)) {
    const std::string_view trimmed = trim_whitespace(piece);
    if (trimmed.empty()) continue;
    if (auto n = parse_u32(trimmed)) out.values.insert(*n);
    else out.refused.emplace_back(trimmed);
  }
  return out;
}

// Names are lower-cased in ASCII before they go in, so `Foo, foo` gives one entry, and lookups in
// the set have to use lower case.
std::set<std::string> name_set_from(const RawSource& get, std::string_view name) {
  std::set<std::string> out;
  auto v = utf8_from(get, name);
  if (!v) return out;
  for (const std::string& piece : comma_list(*v)) out.insert(ascii_lower(piece));
  return out;
}

// The current name wins even when an older one is set too, and then nothing is logged. Older names
// are tried in list order until one counts as set. With Empty::Unset, an empty value under the
// current name falls through to the older ones.
std::optional<Found> renamed_from(const RawSource& get, const Renamed& setting) {
  if (auto v = read_set(get, setting.name, setting.empty)) return Found{std::move(*v), setting.name};
  for (std::string_view older : setting.older) {
    auto v = read_set(get, older, setting.empty);
    if (!v) continue;
    if (setting.warning) {
      log::warn(setting.warning->target, setting.warning->message,
                {log::field(setting.warning->deprecated_field, older),
                 log::field(setting.warning->replacement_field, setting.name)});
    }
    return Found{std::move(*v), older};
  }
  return std::nullopt;
}

// An unset variable passes. A set one is an error under Refuse; under Ignore it is logged and
// passes, and its value is logged only if value_field is given.
std::expected<void, Error> retired_from(const RawSource& get, const Retired& variable) {
  auto v = read_set(get, variable.name, variable.empty);
  if (!v) return {};
  if (const auto* refuse = std::get_if<Refuse>(&variable.handling)) return std::unexpected(ConfigRefused(refuse->text));
  const auto& ignore = std::get<Ignore>(variable.handling);
  std::vector<log::Field> fields;
  if (!ignore.value_field.empty()) fields.push_back(log::field(ignore.value_field, *v));
  log::warn(ignore.target, ignore.message, std::move(fields));
  return {};
}

// Stops at the first refusal, so the table's order decides which one the caller sees, and warnings
// for later entries are not logged.
std::expected<void, Error> table_retired_from(const RawSource& get, const Table& table) {
  for (const Retired& variable : table.retired) {
    if (auto checked = retired_from(get, variable); !checked) return checked;
  }
  return {};
}

// Looks `name` up among the current names only; an unlisted name is read as a plain variable,
// where an empty value still counts as found.
std::optional<Found> table_read_from(const RawSource& get, const Table& table, std::string_view name) {
  auto listed =
      std::find_if(table.renamed.begin(), table.renamed.end(), [&](const Renamed& r) { return r.name == name; });
  if (listed != table.renamed.end()) return renamed_from(get, *listed);
  auto v = utf8_from(get, name);
  if (!v) return std::nullopt;
  return Found{std::move(*v), name};
}

// Built once, on first use. It keeps no values, so every lookup calls getenv again and sees the
// environment as it is then.
const RawSource& process_environment() {
  static const RawSource source = [](std::string_view name) { return read_raw(name); };
  return source;
}

}  // namespace

// One named result each, so the value is built once in the caller's object:
// a secret read here leaves no stray copy behind.
std::optional<std::string> read_raw(std::string_view name) {
  std::optional<std::string> out;
  // getenv needs a null-terminated name, which a string_view does not promise. The result is
  // copied at once, since a later change to the environment may overwrite it.
  if (const char* v = std::getenv(std::string(name).c_str())) out.emplace(v);
  return out;
}

std::optional<std::string> read_utf8(std::string_view name) { return utf8_from(process_environment(), name); }

Error non_utf8_refusal(std::string_view name) { return Refusal(fmt::format("{} is set to a non-UTF-8 value", name)); }

std::expected<std::optional<std::string>, Refusal> read_utf8_or_refuse(std::string_view name) {
  return utf8_or_refuse_from(process_environment(), name);
}

std::string quote_escaped(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    auto d = utf8_decode_at(value, i);
    if (!d) {
      // Not UTF-8: shown byte by byte so nothing raw reaches a log line.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    const char32_t c = d->first;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(value.substr(i, d->second));
    }
    i += d->second;
  }
  out += '"';
  return out;
}

// Returns a view into `s`, so the caller's bytes have to outlive it. Bytes that do not decode as
// UTF-8 stop the trimming at that end.
std::string_view trim_whitespace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    auto d = utf8_decode_at(s, 0);
    if (!d || !is_white_space(d->first)) break;
    s.remove_prefix(d->second);
  }
  for (;;) {
    const std::size_t n = white_space_before(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }

// Yields one piece more than there are commas: `a,,b` gives `a`, an empty piece and `b`, and an
// empty input gives one empty piece. The pieces are views into `s`.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(',');
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

std::vector<std::string> comma_list(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view piece : split_commas(s)) {
    const std::string_view trimmed = trim_whitespace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Absent and blank both mean false; a word outside the two lists is an error. ` YES ` is trimmed
// and lower-cased to `yes` and gives true, while `2` is refused, with the untrimmed value quoted
// in the message.
std::expected<bool, Refusal> parse_strict_bool(std::string_view name,
                                               std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view trimmed = trim_whitespace(*value);
  if (trimmed.empty()) return false;
  const std::string word = ascii_lower(trimmed);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::unexpected(Refusal(fmt::format(
      "{}={} is not a recognized boolean. Accepted: 1/true/yes/on or 0/false/no/off "
      "(case-insensitive). Refusing to guess — a typo here would silently flip a security gate.",
      name, quote_escaped(*value))));
}

std::expected<bool, Refusal> read_strict_bool(std::string_view name) {
  return strict_bool_from(process_environment(), name);
}

U32Set read_u32_set(std::string_view name) { return u32_set_from(process_environment(), name); }

std::set<std::string> read_name_set(std::string_view name) { return name_set_from(process_environment(), name); }

std::optional<Found> read_renamed(const Renamed& setting) { return renamed_from(process_environment(), setting); }

std::expected<void, Error> check_retired(const Retired& variable) {
  return retired_from(process_environment(), variable);
}

std::expected<void, Error> Table::check_retired() const { return table_retired_from(process_environment(), *this); }

std::optional<Found> Table::read(std::string_view name) const {
  return table_read_from(process_environment(), *this, name);
}

Snapshot::Snapshot(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [name, value] : values) set(name, std::string(value));
}

// The old values are wiped first, because freeing a string does not clear its bytes. Without the
// self check, moving a snapshot onto itself would wipe the values it has to keep.
Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    wipe();
    values_ = std::move(other.values_);
  }
  return *this;
}

Snapshot::~Snapshot() { wipe(); }

void Snapshot::wipe() noexcept {
  for (auto& [name, value] : values_) secure_wipe(value.data(), value.size());
  values_.clear();
}

Snapshot Snapshot::capture() {
  Snapshot out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Splits at the first '=', so `A=b=c` stores `b=c` under `A`.
    const auto eq = entry.find('=');
    // An entry without '=' is no variable getenv would find.
    if (eq == std::string_view::npos) continue;
    // The first of two entries with one name is the one getenv returns.
    out.values_.try_emplace(std::string(entry.substr(0, eq)), entry.substr(eq + 1));
  }
  return out;
}

void Snapshot::set(std::string_view name, std::string value) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    values_.emplace(std::string(name), std::move(value));
    return;
  }
  // Wiped before the assignment, which may free the old buffer without clearing it.
  secure_wipe(it->second.data(), it->second.size());
  it->second = std::move(value);
}

void Snapshot::unset(std::string_view name) {
  auto it = values_.find(name);
  if (it == values_.end()) return;
  secure_wipe(it->second.data(), it->second.size());
  values_.erase(it);
}

// Hands out a copy, which a later wipe of the snapshot does not reach.
std::optional<std::string> Snapshot::raw(std::string_view name) const {
  std::optional<std::string> out;
  if (auto it = values_.find(name); it != values_.end()) out.emplace(it->second);
  return out;
}

namespace {
// The source refers to the snapshot and must not outlive it; the methods below use it only within
// one call.
RawSource source_of(const Snapshot& s) {
  return [&s](std::string_view name) { return s.raw(name); };
}
}  // namespace

std::optional<std::string> Snapshot::utf8(std::string_view name) const { return utf8_from(source_of(*this), name); }
std::expected<std::optional<std::string>, Refusal> Snapshot::utf8_or_refuse(std::string_view name) const {
  return utf8_or_refuse_from(source_of(*this), name);
}
std::expected<bool, Refusal> Snapshot::strict_bool(std::string_view name) const {
  return strict_bool_from(source_of(*this), name);
}
U32Set Snapshot::u32_set(std::string_view name) const { return u32_set_from(source_of(*this), name); }
std::set<std::string> Snapshot::name_set(std::string_view name) const { return name_set_from(source_of(*this), name); }
std::optional<Found> Snapshot::renamed(const Renamed& setting) const { return renamed_from(source_of(*this), setting); }
std::expected<void, Error> Snapshot::check_retired(const Retired& variable) const {
  return retired_from(source_of(*this), variable);
}
std::expected<void, Error> Snapshot::check_retired(const Table& table) const {
  return table_retired_from(source_of(*this), table);
}
std::optional<Found> Snapshot::read(const Table& table, std::string_view name) const {
  return table_read_from(source_of(*this), table, name);
}

}  // namespace brelk::env
