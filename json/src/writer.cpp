/*
 * Writes JSON text, either compactly through a Writer or indented over several lines. A Writer
 * appends to one buffer, and separate() places the commas from two pieces of shared state: a stack
 * with one flag per open container, and a mark left by key(). value() walks a whole Value through
 * those same calls and stops at the first part that has no JSON form. write_pretty lays out filled
 * containers itself and hands scalars and empty containers to write_value.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "json/text.hpp"

namespace vesk_json {

void write_escaped_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters that need no escape is copied whole.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    i = run + 1;
  }
  out.push_back('"');
}

std::size_t escaped_size(unsigned char c) {
  if (c >= 0x20 && c != '"' && c != '\\') return 1;
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return 6;
  }
}

// A value right after a key takes no comma, because key() has already written one if it was
// needed. Otherwise the innermost flag tells whether an element came before. At top level the
// stack is empty and nothing is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::begin_object() {
  // The comma belongs to the enclosing container, so this must run before the new flag is pushed.
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::end_object() {
  out_.push_back('}');
  // Needs a matching begin_object(), since popping an empty stack is undefined.
  first_.pop_back();
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::key(std::string_view name) {
  separate();
  write_escaped_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  write_escaped_string(out_, s);
}

void Writer::unsigned_int(std::uint64_t v) {
  separate();
  char buf[24];
  // The longest 64-bit value takes 20 characters, so 24 bytes suffice and the result needs no
  // error check.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::signed_int(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

std::expected<void, WriteError> Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, member] : v.items()) {
        // On a failure the text written so far, open braces included, stays in out_; write_value
        // drops it together with its local Writer.
        if (!brelk::is_valid_utf8(k)) return std::unexpected(WriteError{"member name is not valid UTF-8"});
        key(k);
        if (auto r = value(member); !r) return r;
      }
      end_object();
      return {};
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) {
        if (auto r = value(e); !r) return r;
      }
      end_array();
      return {};
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!brelk::is_valid_utf8(s)) return std::unexpected(WriteError{"string is not valid UTF-8"});
      string(s);
      return {};
    }
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      return {};
    case Value::value_t::number_unsigned:
      unsigned_int(v.get<std::uint64_t>());
      return {};
    case Value::value_t::number_integer:
      signed_int(v.get<std::int64_t>());
      return {};
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::unexpected(WriteError{"number has no JSON form (NaN or infinite)"});
      separate();
      out_ += shortest_double(d);
      return {};
    }
    case Value::value_t::null:
      null();
      return {};
    default:
      return std::unexpected(WriteError{"value has no JSON form"});
  }
}

std::expected<std::string, WriteError> write_value(const Value& v) {
  Writer w;
  if (auto r = w.value(v); !r) return std::unexpected(std::move(r.error()));
  return std::move(w).take();
}

namespace {

void indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(2 * level, ' ');
}

// level is the depth of v itself. Its members go one level deeper and the closing bracket returns
// to level, so at level 0 the members get two spaces and the brace none.
std::expected<void, WriteError> write_pretty_into(std::string& out, const Value& v, std::size_t level) {
  if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, member] : v.items()) {
      if (!brelk::is_valid_utf8(k)) return std::unexpected(WriteError{"member name is not valid UTF-8"});
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      write_escaped_string(out, k);
      out += ": ";
      if (auto r = write_pretty_into(out, member, level + 1); !r) return r;
    }
    indent(out, level);
    out.push_back('}');
    return {};
  }
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      if (auto r = write_pretty_into(out, e, level + 1); !r) return r;
    }
    indent(out, level);
    out.push_back(']');
    return {};
  }
  // Scalars and empty containers read the same in both forms.
  auto compact = write_value(v);
  if (!compact) return std::unexpected(std::move(compact.error()));
  out += *compact;
  return {};
}

}  // namespace

std::expected<std::string, WriteError> write_pretty(const Value& v) {
  std::string out;
  out.reserve(128);
  if (auto r = write_pretty_into(out, v, 0); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace vesk_json
