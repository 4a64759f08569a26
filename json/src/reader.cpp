/*
 * Reads typed values, records and tagged variants from a stream of tokens, and writes records back
 * through the same field tables. The tokens come from a Lexer or from a ready list, and one token
 * of look-ahead lets a reader choose by kind before consuming. Read methods return false on
 * failure while the first error stays in the Reader; the entry points at the end turn it into the
 * result and check that nothing follows the value. Records are handled as void pointers, with each
 * Field's access functions doing the typed work. Credential texts are kept out of messages through
 * a redaction depth.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "lexer.hpp"
#include "json/text.hpp"

namespace vesk_json {

std::string ReadError::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

Reader::Reader(Lexer* lexer) : lexer_(lexer) {}
// The list is borrowed and must outlive the Reader. buffered marks members set aside by
// read_tagged; it changes some refusal texts and what a unit variant accepts.
Reader::Reader(const std::vector<Token>* tokens, bool buffered) : tokens_(tokens), buffered_(buffered) {}

bool Reader::next_token(Token& t) {
  if (lexer_ != nullptr) {
    lexer_->next(t);
  } else if (index_ < tokens_->size()) {
    // A copy, as the list is const; whoever owns a list with credentials still has to wipe it.
    t = (*tokens_)[index_++];
  } else {
    // A list needs no End token of its own: past its last entry End is given as often as asked.
    t = Token{};
    t.kind = TokenKind::End;
  }
  return t.kind != TokenKind::Error;
}

// The reference points at the look-ahead slot, so it must not be used after the next take. An
// error from the token source is recorded here, which is why callers test failed() right after
// peek or take.
const Token& Reader::peek() {
  if (!has_peek_) {
    next_token(peek_);
    has_peek_ = true;
    if (peek_.kind == TokenKind::Error && !error_) {
      error_ = ReadError{peek_.text, peek_.line, peek_.first_column};
    }
  }
  return peek_;
}

Token Reader::take() {
  peek();
  has_peek_ = false;
  return std::move(peek_);
}

// Blames a token in hand, at its last column. An error already recorded wins, since later ones are
// mostly its consequences. The result is false so that callers can return the call directly.
bool Reader::fail_at(const Token& at, std::string text) {
  if (!error_) error_ = ReadError{std::move(text), at.line, at.last_column};
  return false;
}

// Blames the token ahead, at its first column. Looking ahead may itself uncover a lexer error, and
// that one is then kept instead of text.
bool Reader::fail(std::string text) {
  if (error_) return false;
  const Token& t = peek();
  if (error_) return false;
  error_ = ReadError{std::move(text), t.line, t.first_column};
  return false;
}

std::string Reader::found(const Token& t) const {
  switch (t.kind) {
    case TokenKind::String:
    case TokenKind::Key:
      // A credential in a wrongly typed slot must not reach a log line.
      if (redact_ > 0) return "string";
      return "string " + brelk::quoted_head(t.text, kMaxQuotedBytes);
    case TokenKind::Unsigned:
      return fmt::format("integer `{}`", t.u);
    case TokenKind::Negative:
      return fmt::format("integer `{}`", t.i);
    case TokenKind::Float:
      return fmt::format("floating point `{}`", shortest_double(t.f));
    case TokenKind::True:
      return "boolean `true`";
    case TokenKind::False:
      return "boolean `false`";
    case TokenKind::Null:
      return "null";
    case TokenKind::BeginObject:
      return "map";
    case TokenKind::BeginArray:
      return "sequence";
    default:
      return "value";
  }
}

// Leaves the token in place. A closer, a key or the end of input is no value with a wrong type, so
// those get the plain text instead of a description of what was found.
bool Reader::invalid_type(std::string_view expected) {
  const Token& t = peek();
  if (failed()) return false;
  if (t.kind == TokenKind::EndArray || t.kind == TokenKind::EndObject || t.kind == TokenKind::End ||
      t.kind == TokenKind::Key) {
    return fail("expected value");
  }
  std::string text = fmt::format("invalid type: {}, expected {}", found(t), expected);
  if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) return fail(std::move(text));
  return fail_at(t, std::move(text));
}

bool Reader::invalid_value(const Token& t, std::string_view expected) {
  return fail_at(t, fmt::format("invalid value: {}, expected {}", found(t), expected));
}

bool Reader::invalid_length(std::size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek().kind != TokenKind::String) return invalid_type(expected);
  out = take().text;
  return true;
}

// Wipes the token's text once it is in out. A plain read_string would leave the credential in
// ordinary string memory, so secret fields must come through here.
bool Reader::read_secret_string(brelk::SecretBytes& out, std::string_view expected) {
  if (peek().kind != TokenKind::String) return invalid_type(expected);
  Token t = take();
  out.clear();
  out.append(t.text);
  wipe_text(t.text);
  // A short text may also linger in the look-ahead slot it was moved from.
  wipe_text(peek_.text);
  return true;
}

bool Reader::read_bool(bool& out) {
  const auto k = peek().kind;
  if (k != TokenKind::True && k != TokenKind::False) return invalid_type("a boolean");
  take();
  out = k == TokenKind::True;
  return true;
}

// A negative or too large integer has the right type but a wrong value: for a u8, 300 gives an
// invalid value, while 3.0 or a string gives an invalid type. out is untouched on failure.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const auto k = peek().kind;
  if (k == TokenKind::Negative) return invalid_value(take(), expected);
  if (k != TokenKind::Unsigned) return invalid_type(expected);
  Token t = take();
  if (t.u > max) return invalid_value(t, expected);
  out = t.u;
  return true;
}

// The lexer uses Negative only below zero, so both integer kinds must be taken. A Negative fits as
// it is; an Unsigned is refused above 2^63 - 1.
bool Reader::read_signed(std::int64_t& out, std::string_view expected) {
  const auto k = peek().kind;
  if (k == TokenKind::Negative) {
    out = take().i;
    return true;
  }
  if (k != TokenKind::Unsigned) return invalid_type(expected);
  Token t = take();
  if (t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid_value(t, expected);
  }
  out = static_cast<std::int64_t>(t.u);
  return true;
}

// Takes one whole value: a scalar ends the loop at once, a container when depth is back at zero.
// The next token must start a value, because a closer there would wrap the unsigned depth below
// zero.
bool Reader::skip() {
  std::size_t depth = 0;
  do {
    Token t = take();
    if (failed()) return false;
    // A member nobody reads may still be a secret (an org token beside the
    // fields of a registration): its text is wiped, never freed as it is.
    if (t.kind == TokenKind::String) wipe_text(t.text);
    switch (t.kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        ++depth;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        --depth;
        break;
      case TokenKind::End:
        return fail_at(t, "EOF while parsing a value");
      default:
        break;
    }
  } while (depth > 0);
  return true;
}

// Like skip, but keeps the tokens, appended to out with their positions, so errors found when they
// are read later still point into the text. On failure out holds what came before.
bool Reader::capture(std::vector<Token>& out) {
  std::size_t depth = 0;
  do {
    Token t = take();
    if (failed()) return false;
    if (t.kind == TokenKind::End) return fail_at(t, "EOF while parsing a value");
    if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) ++depth;
    if (t.kind == TokenKind::EndObject || t.kind == TokenKind::EndArray) --depth;
    out.push_back(std::move(t));
  } while (depth > 0);
  return true;
}

namespace {

// Builds the value that starts with t, already taken from r. It calls itself once per nesting
// level; the depth limits in the lexer and in tokens_of bound that recursion for text and parsed
// values.
bool read_generic_at(Reader& r, Value& out, Token t) {
  switch (t.kind) {
    case TokenKind::String:
      out = std::move(t.text);
      return true;
    case TokenKind::Unsigned:
      out = t.u;
      return true;
    case TokenKind::Negative:
      out = t.i;
      return true;
    case TokenKind::Float:
      out = t.f;
      return true;
    case TokenKind::True:
    case TokenKind::False:
      out = t.kind == TokenKind::True;
      return true;
    case TokenKind::Null:
      out = nullptr;
      return true;
    case TokenKind::BeginArray: {
      out = Value::array();
      for (;;) {
        Token e = r.take();
        if (r.failed()) return false;
        if (e.kind == TokenKind::EndArray) return true;
        Value v;
        if (!read_generic_at(r, v, std::move(e))) return false;
        out.push_back(std::move(v));
      }
    }
    case TokenKind::BeginObject: {
      out = Value::object();
      for (;;) {
        Token k = r.take();
        if (r.failed()) return false;
        if (k.kind == TokenKind::EndObject) return true;
        Value v;
        // If this take fails, the token is an Error and ends in the default case; its fail_at
        // changes nothing, as the first error is already recorded.
        if (!read_generic_at(r, v, r.take())) return false;
        // A repeated member keeps its first place and takes the last value.
        out[k.text] = std::move(v);
      }
    }
    case TokenKind::End:
      return r.fail_at(t, "EOF while parsing a value");
    default:
      return r.fail_at(t, "expected value");
  }
}

}  // namespace

bool Reader::read_generic(Value& out) {
  if (failed()) return false;
  Token t = take();
  if (failed()) return false;
  return read_generic_at(*this, out, std::move(t));
}

// element must consume exactly one value for each call. If it returned true without taking
// anything, the loop would see the same token forever.
bool Reader::read_array(std::string_view expected, const std::function<bool(Reader&)>& element) {
  if (peek().kind != TokenKind::BeginArray) return invalid_type(expected);
  take();
  for (;;) {
    const auto k = peek().kind;
    if (failed()) return false;
    if (k == TokenKind::EndArray) {
      take();
      return true;
    }
    if (!element(*this)) return false;
  }
}

// The array must have exactly out.size() elements, each 0 to 255. With room for 32, three elements
// give invalid length 3, and a 33rd gives trailing characters. After a failure the front of out
// may already be overwritten.
bool Reader::read_byte_array(std::span<std::uint8_t> out, std::string_view expected) {
  if (peek().kind != TokenKind::BeginArray) return invalid_type(expected);
  take();
  for (std::size_t n = 0; n < out.size(); ++n) {
    const auto k = peek().kind;
    if (failed()) return false;
    if (k == TokenKind::EndArray) return invalid_length(n, expected);
    std::uint64_t b = 0;
    if (!read_unsigned(b, 255, "u8")) return false;
    out[n] = static_cast<std::uint8_t>(b);
  }
  const auto k = peek().kind;
  if (failed()) return false;
  if (k != TokenKind::EndArray) return fail("trailing characters");
  take();
  return true;
}

// --- Built-in value readers ---------------------------------------------------

bool json_read(Reader& r, std::string& out) { return r.read_string(out); }
bool json_read(Reader& r, brelk::SecretBytes& out) { return r.read_secret_string(out); }

void wipe_text(std::string& s) noexcept {
  // The whole capacity: a text shortened in place keeps its old bytes.
  brelk::secure_wipe(s.data(), s.capacity());
  s.clear();
}
bool json_read(Reader& r, bool& out) { return r.read_bool(out); }

namespace {
template <class T>
bool read_width(Reader& r, T& out, std::string_view expected) {
  std::uint64_t v = 0;
  // The largest T is the limit, so the cast below cannot cut bits off: 256 for a u8 is refused,
  // not turned into 0.
  if (!r.read_unsigned(v, std::numeric_limits<T>::max(), expected)) return false;
  out = static_cast<T>(v);
  return true;
}
}  // namespace

bool json_read(Reader& r, std::uint8_t& out) { return read_width(r, out, "u8"); }
bool json_read(Reader& r, std::uint16_t& out) { return read_width(r, out, "u16"); }
bool json_read(Reader& r, std::uint32_t& out) { return read_width(r, out, "u32"); }
bool json_read(Reader& r, std::uint64_t& out) { return read_width(r, out, "u64"); }
bool json_read(Reader& r, std::int64_t& out) { return r.read_signed(out); }
bool json_read(Reader& r, Value& out) { return r.read_generic(out); }

// --- Refusal texts --------------------------------------------------------------

namespace {
// One name stands alone, two are joined by "or", three or more are listed after "one of". The
// callers handle the empty list themselves.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string in_backticks(std::string_view name) { return fmt::format("`{}`", name); }

// A name as the texts below show it: between backticks, cut past
// kMaxQuotedBytes.
std::string backticked(std::string_view given) { return brelk::quoted_head(given, kMaxQuotedBytes, in_backticks); }

}  // namespace

std::string unknown_variant_text(std::string_view given, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant {}, there are no variants", backticked(given));
  return fmt::format("unknown variant {}, expected {}", backticked(given), one_of(expected));
}

std::string unknown_field_text(std::string_view given, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field {}, there are no fields", backticked(given));
  return fmt::format("unknown field {}, expected {}", backticked(given), one_of(expected));
}

// --- Records ----------------------------------------------------------------------

namespace {

// Restores the redaction depth when a credential-bearing record is left.
struct RedactScope {
  Reader& r;
  // Remembered so that the destructor undoes just what the constructor did. A depth instead of a
  // flag keeps an inner plain record redacted while an outer one bears credentials.
  bool on;
  RedactScope(Reader& reader, bool enable) : r(reader), on(enable) {
    if (on) ++r.redact_depth();
  }
  ~RedactScope() {
    if (on) --r.redact_depth();
  }
};

std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

// Members may come in any order; seen has one flag per field, for duplicates and for the check at
// the closing brace. An absent field that is not Required leaves its part of the record as it was.
bool read_object_form(Reader& r, void* record, const RecordSpec& spec) {
  const Token open = r.take();  // '{'
  std::vector<bool> seen(spec.fields.size(), false);
  for (;;) {
    Token k = r.take();
    if (r.failed()) return false;
    if (k.kind == TokenKind::EndObject) {
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && spec.fields[i].presence == Presence::Required) {
          // Only the first missing field in table order is reported. The dialect decides whether
          // the opening or the closing brace is blamed.
          return r.fail_at(r.dialect().missing_field_at_open ? open : k,
                           fmt::format("missing field `{}`", spec.fields[i].name));
        }
      }
      return true;
    }
    std::size_t idx = spec.fields.size();
    for (std::size_t i = 0; i < spec.fields.size() && idx == spec.fields.size(); ++i) {
      const Field& f = spec.fields[i];
      if (f.name == k.text) idx = i;
      for (const auto a : f.aliases) {
        if (a == k.text) idx = i;
      }
    }
    if (idx == spec.fields.size()) {
      if (spec.closed) {
        std::vector<std::string_view> names;
        for (const auto& f : spec.fields) names.push_back(f.name);
        return r.fail_at(k, unknown_field_text(k.text, names));
      }
      if (!r.skip()) return false;
      continue;
    }
    // An alias counts as its member: one value may not be given twice.
    if (seen[idx]) return r.fail_at(k, fmt::format("duplicate field `{}`", spec.fields[idx].name));
    seen[idx] = true;
    if (!spec.fields[idx].access.read(r, record)) return false;
  }
}

// Elements fill the fields in table order, so that order is part of the format. A short array is
// accepted only if the fields left over have a default; extra elements depend on the dialect and
// on buffering.
bool read_array_form(Reader& r, void* record, const RecordSpec& spec) {
  r.take();  // '['
  const std::size_t m = spec.fields.size();
  for (std::size_t i = 0; i < m; ++i) {
    const auto k = r.peek().kind;
    if (r.failed()) return false;
    if (k == TokenKind::EndArray) {
      for (std::size_t j = i; j < m; ++j) {
        // Stricter than the object form, which insists on Required only. With fields Required,
        // Default, Required and one element given, j passes the second field and stops at 2, so
        // the text says invalid length 2.
        if (spec.fields[j].presence != Presence::Default) {
          return r.invalid_length(j, with_elements(spec.expecting, m));
        }
      }
      r.take();
      return true;
    }
    if (!spec.fields[i].access.read(r, record)) return false;
  }
  const auto k = r.peek().kind;
  if (r.failed()) return false;
  if (k == TokenKind::EndArray) {
    r.take();
    return true;
  }
  if (r.dialect().extra_elements_ignored) {
    // An Error token also differs from EndArray, so failed() has to be tested inside the loop or
    // it would not end properly.
    while (r.peek().kind != TokenKind::EndArray) {
      if (r.failed() || !r.skip()) return false;
    }
    r.take();
    return true;
  }
  if (!r.buffered()) return r.fail("trailing characters");
  // A buffered sequence counts what is left before refusing it.
  std::size_t n = m;
  while (r.peek().kind != TokenKind::EndArray) {
    if (r.failed() || !r.skip()) return false;
    ++n;
  }
  return r.fail(fmt::format("invalid length {}, expected {} element{} in sequence", n, m, m == 1 ? "" : "s"));
}

}  // namespace

bool read_record_erased(Reader& r, void* record, const RecordSpec& spec) {
  // Raised before the first look, so a credential string given in place of the whole record is
  // also described only as a string.
  RedactScope redact(r, spec.credential_bearing);
  const auto k = r.peek().kind;
  if (r.failed()) return false;
  if (k == TokenKind::BeginObject) return read_object_form(r, record, spec);
  if (k == TokenKind::BeginArray && spec.accept_array) return read_array_form(r, record, spec);
  return r.invalid_type(spec.expecting);
}

// Writes the members without braces, so a tagged value can put its tag first in the same object.
// It stops at the first error with the earlier members already written, so the output is
// incomplete then.
std::expected<void, WriteError> write_members_erased(Writer& w, const void* record, const RecordSpec& spec) {
  for (const Field& f : spec.fields) {
    if (f.access.write == nullptr) {
      return std::unexpected(WriteError{fmt::format("{}: member `{}` has no JSON writer", spec.expecting, f.name)});
    }
    if (auto ok = f.access.write(w, f.name, f.absent, record); !ok) return ok;
  }
  return {};
}

std::expected<void, WriteError> write_record_erased(Writer& w, const void* record, const RecordSpec& spec) {
  w.begin_object();
  if (auto ok = write_members_erased(w, record, spec); !ok) return ok;
  w.end_object();
  return {};
}

// index must be below the number of variants, as it is used unchecked. The tag goes first, though
// read_tagged accepts it at any place in an object.
std::expected<void, WriteError> write_tagged_erased(Writer& w, const TaggedSpec& spec, std::size_t index,
                                                    const void* record, const RecordSpec& fields) {
  w.begin_object();
  w.key(spec.tag);
  w.string(spec.variants[index]);
  if (auto ok = write_members_erased(w, record, fields); !ok) return ok;
  w.end_object();
  return {};
}

// Accepts the name as a string or as the only key of an object whose value is null. For a variant
// named a, both "a" and {"a": null} give its index.
bool read_unit_variant(Reader& r, const EnumSpec& spec, std::size_t& index) {
  auto lookup = [&](const Token& t) {
    for (std::size_t i = 0; i < spec.variants.size(); ++i) {
      if (spec.variants[i] == t.text) {
        index = i;
        return true;
      }
    }
    return r.fail_at(t, unknown_variant_text(t.text, spec.variants));
  };
  const auto k = r.peek().kind;
  if (r.failed()) return false;
  if (k == TokenKind::String) return lookup(r.take());
  if (k != TokenKind::BeginObject) {
    if (r.buffered()) return r.invalid_type("string or map");
    return r.fail("expected value");
  }
  r.take();
  Token name = r.take();
  if (r.failed()) return false;
  if (name.kind != TokenKind::Key) {
    if (r.buffered()) return r.fail_at(name, "invalid value: map, expected map with a single key");
    return r.fail_at(name, "expected value");
  }
  if (!lookup(name)) return false;
  // The variant carries no data: null, or an empty object in buffered input.
  const auto v = r.peek().kind;
  if (r.failed()) return false;
  if (v == TokenKind::Null) {
    r.take();
  } else if (v == TokenKind::BeginObject && r.buffered()) {
    r.take();
    if (r.peek().kind != TokenKind::EndObject) return r.invalid_type("unit");
    r.take();
  } else {
    return r.invalid_type("unit");
  }
  Token close = r.take();
  if (r.failed()) return false;
  if (close.kind != TokenKind::EndObject) {
    if (r.buffered()) return r.fail_at(close, "invalid value: map, expected map with a single key");
    return r.fail_at(close, "expected value");
  }
  return true;
}

// The tag may come after the members it governs, so the value is first copied into rest without
// the tag, then body reads that copy through a second Reader. With the tag kind,
// {"a":1,"kind":"x","b":2} leaves {"a":1,"b":2}. In the array form the tag must be the first
// element, and the others form a shorter array.
bool read_tagged(Reader& r, const TaggedSpec& spec,
                 const std::function<bool(std::size_t, Reader&)>& body) {
  RedactScope redact(r, spec.credential_bearing);
  const auto k = r.peek().kind;
  if (r.failed()) return false;
  std::vector<Token> rest;
  // Inside a credential-bearing record the buffered copies of the members
  // are wiped once read, on success and failure alike.
  struct WipeTokens {
    std::vector<Token>& tokens;
    bool on;
    // Runs on every return, before rest itself is destroyed because it was declared later, so the
    // texts still exist when they are wiped.
    ~WipeTokens() {
      if (!on) return;
      for (auto& t : tokens) wipe_text(t.text);
    }
  } wipe_rest{rest, r.redact_depth() > 0};
  std::optional<std::size_t> variant;
  auto read_tag = [&]() -> bool {
    const Token& t = r.peek();
    if (r.failed()) return false;
    if (t.kind != TokenKind::String) return r.invalid_type("variant identifier");
    Token name = r.take();
    for (std::size_t i = 0; i < spec.variants.size(); ++i) {
      if (spec.variants[i] == name.text) {
        variant = i;
        return true;
      }
    }
    return r.fail_at(name, unknown_variant_text(name.text, spec.variants));
  };
  if (k == TokenKind::BeginObject) {
    rest.push_back(r.take());
    for (;;) {
      Token key = r.take();
      if (r.failed()) return false;
      if (key.kind == TokenKind::EndObject) {
        if (!variant) return r.fail_at(key, fmt::format("missing field `{}`", spec.tag));
        rest.push_back(std::move(key));
        break;
      }
      if (key.text == spec.tag) {
        if (variant) return r.fail_at(key, fmt::format("duplicate field `{}`", spec.tag));
        if (!read_tag()) return false;
        continue;
      }
      rest.push_back(std::move(key));
      if (!r.capture(rest)) return false;
    }
  } else if (k == TokenKind::BeginArray) {
    rest.push_back(r.take());
    // An empty array lacks the tag just as an object without it does.
    if (r.peek().kind == TokenKind::EndArray) return r.fail(fmt::format("missing field `{}`", spec.tag));
    if (!read_tag()) return false;
    while (r.peek().kind != TokenKind::EndArray) {
      if (r.failed() || !r.capture(rest)) return false;
    }
    rest.push_back(r.take());
  } else {
    return r.invalid_type(spec.expecting);
  }
  Reader sub(&rest, true);
  // The second Reader starts with its own depth; without this copy its messages could quote
  // credential texts.
  sub.redact_depth() = r.redact_depth();
  if (!body(*variant, sub)) {
    r.error() = sub.error();
    return false;
  }
  return true;
}

// --- Entry points ---------------------------------------------------------------

namespace {

// A recorded error wins even if the callback returned true. After a success the token ahead must
// be End, and looking at it also brings out lexer errors behind the value. A callback that returns
// false without an error gets a general text.
std::expected<void, ReadError> finish(Reader& r, bool ok) {
  if (ok && !r.failed()) {
    const Token& t = r.peek();
    if (!r.failed() && t.kind != TokenKind::End) r.fail("trailing characters");
  }
  if (r.failed()) return std::unexpected(std::move(*r.error()));
  if (!ok) return std::unexpected(ReadError{"invalid input"});
  return {};
}

// Flattens a parsed value into the tokens its text would give, so that the
// same readers apply; nesting past the limit becomes the same refusal.
void tokens_of(const Value& v, std::vector<Token>& out, std::size_t depth) {
  Token t;
  auto push = [&](TokenKind k) {
    // t starts afresh after each push, so a key's text or a number cannot slip into the next
    // token.
    t.kind = k;
    out.push_back(std::move(t));
    t = Token{};
  };
  switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array: {
      const bool object = v.is_object();
      // depth is the number of containers already open, just like the size of the lexer's stack_,
      // so text and parsed values are refused at the same nesting.
      if (depth + 1 >= kMaxDepth) {
        t.text = "recursion limit exceeded";
        return push(TokenKind::Error);
      }
      push(object ? TokenKind::BeginObject : TokenKind::BeginArray);
      if (object) {
        for (const auto& [key, member] : v.items()) {
          t.text = key;
          push(TokenKind::Key);
          tokens_of(member, out, depth + 1);
          // Each call pushes at least one token, so back() exists. An Error as the last one ends
          // all levels, which leaves it at the end of the list.
          if (out.back().kind == TokenKind::Error) return;
        }
      } else {
        for (const auto& e : v) {
          tokens_of(e, out, depth + 1);
          if (out.back().kind == TokenKind::Error) return;
        }
      }
      return push(object ? TokenKind::EndObject : TokenKind::EndArray);
    }
    case Value::value_t::string:
      t.text = v.get_ref<const std::string&>();
      return push(TokenKind::String);
    case Value::value_t::boolean:
      return push(v.get<bool>() ? TokenKind::True : TokenKind::False);
    case Value::value_t::number_unsigned:
      t.u = v.get<std::uint64_t>();
      return push(TokenKind::Unsigned);
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // The parsed value may store 5 as a signed integer, while the lexer gives Unsigned for it.
      // Sorting by sign gives the readers the same token either way.
      if (i >= 0) {
        t.u = static_cast<std::uint64_t>(i);
        return push(TokenKind::Unsigned);
      }
      t.i = i;
      return push(TokenKind::Negative);
    }
    case Value::value_t::number_float:
      t.f = v.get<double>();
      return push(TokenKind::Float);
    case Value::value_t::null:
      return push(TokenKind::Null);
    default:
      t.text = "expected value";
      return push(TokenKind::Error);
  }
}

}  // namespace

// The lexer and Reader live only for this call, so read must not keep a reference to the Reader.
// The text has to stay valid until the call returns.
std::expected<void, ReadError> parse_text(std::string_view text,
                                          const std::function<bool(Reader&)>& read) {
  Lexer lexer(text);
  Reader r(&lexer);
  const bool ok = read(r);
  return finish(r, ok);
}

std::expected<void, ReadError> parse_value(const Value& value,
                                           const std::function<bool(Reader&)>& read) {
  std::vector<Token> tokens;
  tokens_of(value, tokens, 0);
  // Not buffered, although the tokens come from a list: the value stands for a whole text, so
  // refusals should read as they do for text.
  Reader r(&tokens, false);
  const bool ok = read(r);
  return finish(r, ok);
}

std::expected<void, ReadError> parse_tokens(const std::vector<Token>& tokens, const Dialect& dialect,
                                            const std::function<bool(Reader&)>& read) {
  Reader r(&tokens, false);
  r.set_dialect(dialect);
  const bool ok = read(r);
  return finish(r, ok);
}

std::expected<Value, ReadError> parse_generic(std::string_view text) {
  Value v;
  auto done = parse_text(text, [&v](Reader& r) { return r.read_generic(v); });
  if (!done) return std::unexpected(std::move(done.error()));
  return v;
}

}  // namespace vesk_json
