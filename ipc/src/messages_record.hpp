// The one-line diagnostic form of a record, "Name { a: 1, b: 2 }", shared by
// the hand-written renderings and those derived from message layouts.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>  // optional JSON values are rendered

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/quote.hpp"
#include "core/idp_binding.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "json/value.hpp"
#include "messages_json.hpp"

namespace vesk_ipc::messages::detail {

using vesk_core::idp_binding::IdpBindingRequirement;

// Texts in the quoted form of refusal texts: a control character (C1
// included) is escaped, so a rendering stays one line.
inline void quoted(std::string& out, std::string_view s) { out += brelk::quoted(s); }

inline void byte_list(std::string& out, Bytes b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", b[i]);
  }
  out += ']';
}

// Writes "Name { a: 1, b: 2 }", or the bare name for a record without members.
class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  ~Record() {
    if (!first_) out_ += " }";
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  Record& text(std::string_view name, std::string_view v) {
    key(name);
    quoted(out_, v);
    return *this;
  }
  Record& num(std::string_view name, std::uint64_t v) {
    key(name);
    out_ += fmt::format("{}", v);
    return *this;
  }
  Record& flag(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
    return *this;
  }
  Record& bytes(std::string_view name, Bytes v) {
    key(name);
    byte_list(out_, v);
    return *this;
  }
  // Key material and token bytes: only their length is shown.
  Record& secret(std::string_view name, std::size_t len) {
    key(name);
    out_ += fmt::format("<redacted: {} bytes>", len);
    return *this;
  }
  Record& opt_bytes(std::string_view name, const Bytes* v) {
    key(name);
    if (!v) {
      out_ += "None";
    } else {
      out_ += "Some(";
      byte_list(out_, *v);
      out_ += ')';
    }
    return *this;
  }
  Record& opt_text(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (!v) {
      out_ += "None";
    } else {
      out_ += "Some(";
      quoted(out_, *v);
      out_ += ')';
    }
    return *this;
  }
  Record& texts(std::string_view name, const std::vector<std::string>& v) {
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ", ";
      quoted(out_, v[i]);
    }
    out_ += ']';
    return *this;
  }
  Record& json(std::string_view name, const std::optional<vesk_json::Value>& v) {
    key(name);
    if (!v) out_ += "None";
    else out_ += "Some(" + detail::render_json_value(*v) + ")";
    return *this;
  }
  // A value already rendered (a nested record, an enum's name).
  Record& text_raw(std::string_view name, std::string_view v) {
    key(name);
    out_ += v;
    return *this;
  }
  Record& requirement(std::string_view name, IdpBindingRequirement r) {
    key(name);
    out_ += vesk_core::idp_binding::debug_name(r);
    return *this;
  }

 private:
  void key(std::string_view name) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

// An optional fixed array or byte string as a pointer to its bytes.
struct OptBytes {
  Bytes span;
  const Bytes* get() const { return present ? &span : nullptr; }
  bool present = false;
};
template <typename T>
OptBytes opt(const std::optional<T>& v) {
  if (!v) return {};
  return {Bytes(v->data(), v->size()), true};
}

}  // namespace vesk_ipc::messages::detail
