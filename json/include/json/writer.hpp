// The ordered compact JSON writer: members in the order they are written (the
// record's declaration order, tag first), no whitespace anywhere, and the one
// string escaper shared with the canonical writer.
//
//   vesk_json::Writer w;
//   w.begin_object();
//   w.key("result"); w.string("Permit");
//   w.key("max_calls"); w.null();
//   w.end_object();
//   std::string text = std::move(w).take();   // {"result":"Permit","max_calls":null}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vesk_json {

// Appends s as a JSON string: \" \\ \b \t \n \f \r, lower-case \u00xx for the
// other characters below U+0020, everything else as raw UTF-8 ("/" and U+007F
// included).
void write_escaped_string(std::string& out, std::string_view s);

// What write_escaped_string writes for one byte of a string's content: 1, 2
// (\" \\ \b \t \n \f \r) or 6 (\u00xx). With brelk::cut_to_fit, outside
// text cut so that, written, it fits a frame.
std::size_t escaped_size(unsigned char c);

struct WriteError {
  std::string message;
};

class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view s);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void boolean(bool b);
  void null();
  // A held generic value, object members in held order. Fails for a string
  // that is not UTF-8 or a number without a JSON form (NaN, infinities);
  // the text written so far is then incomplete and must be dropped.
  std::expected<void, WriteError> value(const Value& v);

  // Room for n bytes up front, so that a text holding a credential is never
  // copied into a larger buffer and left behind in the old one.
  void reserve(std::size_t n) { out_.reserve(n); }

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// A held generic value as compact text.
std::expected<std::string, WriteError> write_value(const Value& v);

// A held generic value in the pretty form: each object member and array
// element on its own line, indented two spaces per level, members as
// `"name": value`, "," at the end of every line but a container's last,
// the closing bracket on its own line at the parent's indentation, "{}" and
// "[]" for empty containers, and no line feed after the last character.
// Strings and numbers are written as by the compact writer; fails likewise.
std::expected<std::string, WriteError> write_pretty(const Value& v);

}  // namespace vesk_json
