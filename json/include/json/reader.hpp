// The strict JSON record reader. Every JSON record of the local channels and
// of the authorization model is read through it, so that all of them refuse
// bad input with the same texts (" at line L column C" appended on the text
// path, none when reading an already parsed value).
//
// A record is described by a table of its members, in declaration order
// (which is also the element order of the positional array form):
//
//   struct Limits {
//     std::string name;                      // required
//     std::optional<std::uint32_t> max;      // may be absent or null
//     std::vector<std::string> tags;         // absent gives the default
//   };
//
//   namespace {
//   constexpr std::string_view kTagsAliases[] = {"tag"};
//   const vesk_json::Field kLimitsFields[] = {
//       {"name", {}, vesk_json::Presence::Required, vesk_json::member<&Limits::name>},
//       {"max", {}, vesk_json::Presence::Optional, vesk_json::member<&Limits::max>},
//       {"tags", kTagsAliases, vesk_json::Presence::Default, vesk_json::member<&Limits::tags>},
//   };
//   constexpr vesk_json::RecordSpec kLimits{"struct Limits", kLimitsFields};
//   }  // namespace
//
//   // Found by argument-dependent lookup wherever a Limits is a member.
//   bool json_read(vesk_json::Reader& r, Limits& out) { return vesk_json::read_record(r, out, kLimits); }
//
//   std::expected<Limits, vesk_json::ReadError> l = vesk_json::read_text<Limits>(text);
//
// Value readers (`member<&R::m>` picks one by the member's type through
// json_read overloads): std::string, bool, the unsigned widths (expectation
// "u8" … "u64"), std::int64_t, std::optional<T> (null or absent is nullopt),
// std::vector<T>, vesk_json::Value (generic, member order and exact integers
// kept), brelk::SecretBytes (a string into zeroizing storage), and any
// record with its own json_read. A member with its own rules
// uses `custom<&fn>` with `bool fn(Reader&, R&)`; inside, use the Reader's
// primitives below and fail through Reader::fail / Reader::invalid_type.
// Every reader returns false once it failed; the error is kept in the Reader
// and the caller must return false at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/quote.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk_json {

// Arrays and objects nested this deep are refused ("recursion limit
// exceeded"); one level less is read.
inline constexpr std::size_t kMaxDepth = 128;

// How much of a value the reader's error texts quote: a longer one is cut
// there, marked " [truncated]" (an error quoting megabytes helps no one, and
// a peer's answer quoting it might not fit its frame).
inline constexpr std::size_t kMaxQuotedBytes = brelk::kQuotedHeadBytes;

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  String,
  Unsigned,  // an integer >= 0 that fits 64 bits
  Negative,  // an integer < 0 that fits signed 64 bits
  Float,     // any other number
  True,
  False,
  Null,
  End,    // no more input after the one value
  Error,  // a syntax error; text holds the refusal
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // Key, String: decoded text; Error: the refusal
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // Line and columns of the first and last character (0: no position).
  std::uint32_t line = 0;
  std::uint32_t first_column = 0;
  std::uint32_t last_column = 0;
};

class Lexer;

// The rules of another document format read through the same tables, from a
// token list its own parser made (the supervisor's TOML file).
struct Dialect {
  // A missing field is reported where the record opens (a table's header),
  // not at its closing brace: a TOML table has no closing token.
  bool missing_field_at_open = false;
  // Elements after the last field of the positional form are skipped
  // instead of refused.
  bool extra_elements_ignored = false;
};

// The pull reader that value readers consume tokens from. Obtain one through
// read_text / read_value / parse_text / parse_value.
class Reader {
 public:
  // --- Looking ahead -------------------------------------------------------
  // The next token, not consumed.
  const Token& peek();
  // Consumes the next token (the one peek() shows).
  Token take();

  // True when reading from a buffered copy of the input: the members of an
  // internally tagged enum after its tag was found.
  bool buffered() const { return buffered_; }

  const Dialect& dialect() const { return dialect_; }
  void set_dialect(const Dialect& d) { dialect_ = d; }

  // --- Failing -------------------------------------------------------------
  // Records the refusal at the position of the next token (or of `at`) and
  // returns false. Only the first refusal counts.
  bool fail(std::string text);
  bool fail_at(const Token& at, std::string text);
  // "invalid type: {found}, expected {expected}" for the next value.
  bool invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}" for a token already taken.
  bool invalid_value(const Token& found, std::string_view expected);
  // "invalid length {n}, expected {expected}".
  bool invalid_length(std::size_t n, std::string_view expected);
  bool failed() const { return error_.has_value(); }

  // The found-value text of a token: string "…", integer `5`, floating point
  // `1.5`, boolean `true`, null, map, sequence. Inside a credential-bearing
  // record a string is shown as `string`, without its content.
  std::string found(const Token& t) const;

  // --- Primitive value readers (each consumes one whole value) -------------
  bool read_string(std::string& out, std::string_view expected = "a string");
  // A string read straight into zeroizing storage (a credential); the
  // token's own copy of the text is wiped.
  bool read_secret_string(brelk::SecretBytes& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  // An integer in 0..max; negative or larger values give "invalid value".
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::string_view expected = "i64");
  // Any JSON value; objects keep member order, a repeated member keeps its
  // first position and its last value.
  bool read_generic(Value& out);
  // Consumes one value of any kind without building it; the texts of its
  // strings are wiped, as one of them may be a secret nobody asked for.
  bool skip();
  // An array of exactly out.size() integers 0..255 written straight into out
  // (for key bytes: no temporary copy). Fewer elements give "invalid length
  // n, expected {expected}", more give "trailing characters".
  bool read_byte_array(std::span<std::uint8_t> out, std::string_view expected);

  // Reads a JSON array element by element; `element` reads one value.
  bool read_array(std::string_view expected, const std::function<bool(Reader&)>& element);

  // --- Internals used by the reading functions below -----------------------
  Reader(Lexer* lexer);
  Reader(const std::vector<Token>* tokens, bool buffered);
  std::optional<ReadError>& error() { return error_; }
  int& redact_depth() { return redact_; }
  // Reads the next value while copying its tokens into `out`.
  bool capture(std::vector<Token>& out);

 private:
  bool next_token(Token& t);
  Lexer* lexer_ = nullptr;
  const std::vector<Token>* tokens_ = nullptr;
  std::size_t index_ = 0;
  bool buffered_ = false;
  Dialect dialect_;
  bool has_peek_ = false;
  Token peek_;
  std::optional<ReadError> error_;
  int redact_ = 0;
};

// --- Record tables ----------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,  // absent: "missing field `x`"; positional: must be there
  Optional,  // absent in an object reads as nullopt; positional: must be there
  Default,   // absent (or missing at the end of the array form): left as initialised
};

// How a record's writer shows an optional member that holds nothing.
enum class Absent : std::uint8_t {
  Omitted,  // no member at all
  Null,     // the member, as null
};

using FieldReader = bool (*)(Reader&, void* record);
// Writes one member of a record: its name and value, or, for an optional
// member holding nothing, what `absent` says.
using FieldWriter = std::expected<void, WriteError> (*)(Writer&, std::string_view name, Absent absent,
                                                        const void* record);

// A member's reader and, where the member has a JSON form, its writer: the
// one table then both reads and writes the record.
struct Access {
  FieldReader read = nullptr;
  FieldWriter write = nullptr;
};

struct Field {
  std::string_view name;                     // the JSON name, used in refusals
  std::span<const std::string_view> aliases;  // other accepted names
  Presence presence = Presence::Default;
  Access access;
  Absent absent = Absent::Omitted;
};

struct RecordSpec {
  std::string_view expecting;  // "struct PolicyDecision", "struct variant X::Y"
  std::span<const Field> fields;
  bool closed = false;              // refuse unknown members instead of skipping
  bool accept_array = true;         // accept the positional array form
  bool credential_bearing = false;  // never echo a found string in a refusal
};

// Reads one record (object or positional form) into `record` by its table.
bool read_record_erased(Reader& r, void* record, const RecordSpec& spec);

template <class R>
bool read_record(Reader& r, R& record, const RecordSpec& spec) {
  return read_record_erased(r, &record, spec);
}

// Writes one record as an object by the same table: its members in table
// order. Fails for a member the table gives no writer, or a value without a
// JSON form (the text written so far must then be dropped).
std::expected<void, WriteError> write_record_erased(Writer& w, const void* record, const RecordSpec& spec);
// The members alone, into an object the caller opened.
std::expected<void, WriteError> write_members_erased(Writer& w, const void* record, const RecordSpec& spec);

template <class R>
std::expected<void, WriteError> write_record(Writer& w, const R& record, const RecordSpec& spec) {
  return write_record_erased(w, &record, spec);
}

// Unit enums: a string naming the variant, or an object with that one member
// holding null (in buffered input also an empty object). Returns the index.
struct EnumSpec {
  std::span<const std::string_view> variants;
};
bool read_unit_variant(Reader& r, const EnumSpec& spec, std::size_t& index);

// Internally tagged enums: the tag member may stand anywhere in the object,
// so the object is buffered first; in the array form the tag comes first.
// `body` is called with the variant index and a Reader over the remaining
// members (as an object, or the remaining elements as an array), and reads
// the variant's record from it.
struct TaggedSpec {
  std::string_view expecting;  // "internally tagged enum AssemblerRequest"
  std::string_view tag;        // "type", "kind"
  std::span<const std::string_view> variants;
  // The whole enum carries a credential: no found string is echoed in a
  // refusal (the tag and the enclosing shape included) and the buffered
  // copies of its members are wiped once read.
  bool credential_bearing = false;
};
bool read_tagged(Reader& r, const TaggedSpec& spec,
                 const std::function<bool(std::size_t, Reader&)>& body);

namespace detail {
template <class Variant, std::size_t... I>
bool read_alternative(Reader& r, std::size_t index, Variant& out, const RecordSpec* const* records,
                      std::index_sequence<I...>) {
  bool ok = false;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    std::variant_alternative_t<K, Variant> v{};
    if (!read_record(r, v, *records[K])) return false;
    out = std::move(v);
    return true;
  };
  ((index == I ? (void)(ok = one(std::integral_constant<std::size_t, I>{})) : (void)0), ...);
  return ok;
}
}  // namespace detail

// An internally tagged enum held as a std::variant whose alternatives are
// records, with one record table per alternative in variant order.
template <class Variant, std::size_t N>
bool read_tagged_variant(Reader& r, const TaggedSpec& spec, const RecordSpec* const (&records)[N], Variant& out) {
  static_assert(std::variant_size_v<Variant> == N);
  return read_tagged(r, spec, [&](std::size_t index, Reader& sub) {
    return detail::read_alternative(sub, index, out, records, std::make_index_sequence<N>{});
  });
}

// Writes an internally tagged enum by the same tables: {"<tag>":"<variant
// `index`>", the record's members...}.
std::expected<void, WriteError> write_tagged_erased(Writer& w, const TaggedSpec& spec, std::size_t index,
                                                    const void* record, const RecordSpec& fields);

template <class R>
std::expected<void, WriteError> write_tagged(Writer& w, const TaggedSpec& spec, std::size_t index, const R& record,
                                             const RecordSpec& fields) {
  return write_tagged_erased(w, spec, index, &record, fields);
}

// The same for an enum held as a std::variant whose alternatives are
// records, one table per alternative in variant order.
template <class Variant, std::size_t N>
std::expected<void, WriteError> write_tagged_variant(Writer& w, const TaggedSpec& spec,
                                                     const RecordSpec* const (&records)[N], const Variant& v) {
  static_assert(std::variant_size_v<Variant> == N);
  return std::visit([&](const auto& m) { return write_tagged(w, spec, v.index(), m, *records[v.index()]); }, v);
}

// "unknown variant `x`, expected ...", "unknown field `x`, expected ..."; a
// name past kMaxQuotedBytes is cut ("`x…` [truncated]").
std::string unknown_variant_text(std::string_view given, std::span<const std::string_view> expected);
std::string unknown_field_text(std::string_view given, std::span<const std::string_view> expected);

// Overwrites a text's whole storage with zeros and empties it.
void wipe_text(std::string& s) noexcept;

// --- Value readers by type ---------------------------------------------------

bool json_read(Reader& r, std::string& out);
bool json_read(Reader& r, brelk::SecretBytes& out);
bool json_read(Reader& r, bool& out);
bool json_read(Reader& r, std::uint8_t& out);
bool json_read(Reader& r, std::uint16_t& out);
bool json_read(Reader& r, std::uint32_t& out);
bool json_read(Reader& r, std::uint64_t& out);
bool json_read(Reader& r, std::int64_t& out);
bool json_read(Reader& r, Value& out);

template <class T>
bool json_read(Reader& r, std::optional<T>& out) {
  if (r.peek().kind == TokenKind::Null) {
    r.take();
    out.reset();
    return true;
  }
  T v{};
  if (!json_read(r, v)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool json_read(Reader& r, std::vector<T>& out) {
  out.clear();
  return r.read_array("a sequence", [&out](Reader& rr) {
    T v{};
    if (!json_read(rr, v)) return false;
    out.push_back(std::move(v));
    return true;
  });
}

// Maps keyed by string. With no_duplicates a repeated key is refused with
// "duplicate key: " followed by the key; otherwise the last one wins.
template <class T>
bool read_map(Reader& r, std::map<std::string, T>& out, bool no_duplicates,
              std::string_view expected = "a map") {
  out.clear();
  if (r.peek().kind != TokenKind::BeginObject) return r.invalid_type(expected);
  r.take();
  for (;;) {
    Token k = r.take();
    if (r.failed()) return false;
    if (k.kind == TokenKind::EndObject) return true;
    if (k.kind == TokenKind::Error) return r.fail_at(k, k.text);
    if (no_duplicates && out.contains(k.text)) return r.fail_at(k, "duplicate key: " + k.text);
    T v{};
    if (!json_read(r, v)) return false;
    out.insert_or_assign(std::move(k.text), std::move(v));
  }
}

// --- Value writers by type ---------------------------------------------------
//
// json_write(Writer&, const T&) writes one value. A record type gets its
// writer, found by argument-dependent lookup, as it gets its json_read.

inline std::expected<void, WriteError> json_write(Writer& w, std::string_view v) {
  w.string(v);
  return {};
}
inline std::expected<void, WriteError> json_write(Writer& w, const std::string& v) {
  w.string(v);
  return {};
}
inline std::expected<void, WriteError> json_write(Writer& w, bool v) {
  w.boolean(v);
  return {};
}
template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
std::expected<void, WriteError> json_write(Writer& w, T v) {
  w.unsigned_int(v);
  return {};
}
inline std::expected<void, WriteError> json_write(Writer& w, std::int64_t v) {
  w.signed_int(v);
  return {};
}
inline std::expected<void, WriteError> json_write(Writer& w, const Value& v) { return w.value(v); }
// A credential as a string. Reserve room for the whole text first
// (Writer::reserve), so that it is never copied into a larger buffer and
// left behind in the old one.
inline std::expected<void, WriteError> json_write(Writer& w, const brelk::SecretBytes& v) {
  w.string(v.view());
  return {};
}

template <class T>
concept Writable = requires(Writer& w, const T& v) {
  { json_write(w, v) } -> std::same_as<std::expected<void, WriteError>>;
};

template <Writable T>
std::expected<void, WriteError> json_write(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& e : list) {
    if (auto ok = json_write(w, e); !ok) return ok;
  }
  w.end_array();
  return {};
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One member: its name and value; an optional holding nothing as `absent`
// says.
template <class T>
std::expected<void, WriteError> write_member_value(Writer& w, std::string_view name, Absent absent, const T& v) {
  if constexpr (detail::is_optional<T>::value) {
    if (!v) {
      if (absent == Absent::Null) {
        w.key(name);
        w.null();
      }
      return {};
    }
    w.key(name);
    return json_write(w, *v);
  } else {
    w.key(name);
    return json_write(w, v);
  }
}

namespace detail {
template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};
template <class F>
struct custom_traits;
template <class R>
struct custom_traits<bool (*)(Reader&, R&)> {
  using record = R;
};
template <class T>
struct value_of {
  using type = T;
};
template <class T>
struct value_of<std::optional<T>> {
  using type = T;
};

template <auto M>
bool read_member(Reader& r, void* record) {
  using R = typename member_traits<decltype(M)>::record;
  return json_read(r, static_cast<R*>(record)->*M);
}
template <auto M>
std::expected<void, WriteError> write_member(Writer& w, std::string_view name, Absent absent, const void* record) {
  using R = typename member_traits<decltype(M)>::record;
  return write_member_value(w, name, absent, static_cast<const R*>(record)->*M);
}
template <auto M>
constexpr FieldWriter member_writer() {
  using T = typename value_of<typename member_traits<decltype(M)>::type>::type;
  if constexpr (Writable<T>) return &write_member<M>;
  else return nullptr;
}

template <auto F>
bool read_custom(Reader& r, void* record) {
  using R = typename custom_traits<decltype(F)>::record;
  return F(r, *static_cast<R*>(record));
}
template <class F>
struct custom_writer_traits;
template <class R>
struct custom_writer_traits<std::expected<void, WriteError> (*)(Writer&, std::string_view, Absent, const R&)> {
  using record = R;
};
template <auto W>
std::expected<void, WriteError> write_custom(Writer& w, std::string_view name, Absent absent, const void* record) {
  using R = typename custom_writer_traits<decltype(W)>::record;
  return W(w, name, absent, *static_cast<const R*>(record));
}
template <auto W>
constexpr FieldWriter custom_writer() {
  if constexpr (std::is_same_v<decltype(W), std::nullptr_t>) return nullptr;
  else return &write_custom<W>;
}
}  // namespace detail

// Member M, read and written by its type.
template <auto M>
inline constexpr Access member{&detail::read_member<M>, detail::member_writer<M>()};

// A member with its own rules: read by bool F(Reader&, R&) and, when the
// record is written, written by
//   std::expected<void, WriteError> W(Writer&, std::string_view name, Absent, const R&)
// which writes the name and value (or nothing, for a value it leaves out).
template <auto F, auto W = nullptr>
inline constexpr Access custom{&detail::read_custom<F>, detail::custom_writer<W>()};

// --- Entry points ------------------------------------------------------------

// Runs `read` over the one JSON value of `text` (whitespace around it
// allowed; anything else after it is "trailing characters").
std::expected<void, ReadError> parse_text(std::string_view text,
                                          const std::function<bool(Reader&)>& read);
// The same over an already parsed value, with the same rules and no position.
std::expected<void, ReadError> parse_value(const Value& value,
                                           const std::function<bool(Reader&)>& read);

template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  T out{};
  auto done = parse_text(text, [&out](Reader& r) { return json_read(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The one JSON value of `text` as an internally tagged enum held as a
// std::variant (see read_tagged_variant).
template <class Variant, std::size_t N>
std::expected<Variant, ReadError> read_tagged_text(std::string_view text, const TaggedSpec& spec,
                                                   const RecordSpec* const (&records)[N]) {
  Variant out;
  auto done = parse_text(text, [&](Reader& r) { return read_tagged_variant(r, spec, records, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class T>
std::expected<T, ReadError> read_value(const Value& value) {
  T out{};
  auto done = parse_value(value, [&out](Reader& r) { return json_read(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The same over a token list made by another format's parser (each token
// with its position in that text), under that format's dialect.
std::expected<void, ReadError> parse_tokens(const std::vector<Token>& tokens, const Dialect& dialect,
                                            const std::function<bool(Reader&)>& read);

// Parses text into a generic value by the same strict rules.
std::expected<Value, ReadError> parse_generic(std::string_view text);

}  // namespace vesk_json
