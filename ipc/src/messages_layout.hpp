// A binary message described once: its record name and an ordered list of
// fields, each a member, a wire form and its limits. Encode, decode and the
// diagnostic rendering are folded from that one list, so the three can no
// longer disagree about order, width or which member is key material.
//
//   using Layout = MessageLayout<"CibaDenied", CibaDenied,
//       Field<"pending_id", &CibaDenied::pending_id, Str16<>>,
//       Field<"denied_at", &CibaDenied::denied_at, U64>,
//       NoTrailing>;
//
// Decoding reads the fields in order and stops at the first error. Each wire
// form checks the bytes it needs before it reads; where a message refuses a
// short body up front, or checks a following run of fixed fields together,
// the list says so with Need<n> (an absolute minimum), Ahead<n> (n bytes
// from the cursor) or a wire form's own look-ahead, so the length a refusal
// names is part of the description too.
//
// Encoding runs every field's limit check first, in order, then writes into
// a body reserved once at its exact length.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "messages_codec.hpp"
#include "messages_json.hpp"
#include "messages_record.hpp"

namespace vesk_ipc::messages::detail {

// A field or record name as a template argument.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

using Status = std::expected<void, IpcError>;

template <class... Fs>
struct Seq;

inline Status invalid_utf8(std::string_view field) {
  return std::unexpected(IpcError::invalid_payload(fmt::format("{}: invalid UTF-8", field)));
}

inline Bytes text_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---- wire forms of one value ----
//
// A wire form C of a value V provides
//   static std::uint64_t size(const V&)                       bytes written
//   static Status check(std::string_view field, const V&)     encode limits
//   static void write(Writer&, const V&)
//   static Status read(Reader&, std::string_view field, V&)
//   static void render(Record&, std::string_view field, const V&)

// Forms without an encode limit.
struct Unlimited {
  template <class V>
  static Status check(std::string_view, const V&) {
    return {};
  }
};

// A big-endian unsigned integer of W bytes.
template <std::size_t W>
struct Uint : Unlimited {
  template <class V>
  static std::uint64_t size(const V&) {
    return W;
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    if constexpr (W == 1) w.u8(static_cast<std::uint8_t>(v));
    else if constexpr (W == 2) w.u16(static_cast<std::uint16_t>(v));
    else if constexpr (W == 4) w.u32(static_cast<std::uint32_t>(v));
    else w.u64(static_cast<std::uint64_t>(v));
  }
  template <class V>
  static Status read(Reader& r, std::string_view, V& v) {
    MSG_TRY(r.need(std::uint64_t{r.pos()} + W));
    if constexpr (W == 1) v = static_cast<V>(r.u8());
    else if constexpr (W == 2) v = static_cast<V>(r.u16());
    else if constexpr (W == 4) v = static_cast<V>(r.u32());
    else v = static_cast<V>(r.u64());
    return {};
  }
  template <class V>
  static void render(Record& rec, std::string_view field, const V& v) {
    rec.num(field, static_cast<std::uint64_t>(v));
  }
};
using U8 = Uint<1>;
using U16 = Uint<2>;
using U32 = Uint<4>;
using U64 = Uint<8>;

template <class V>
concept SecretValue = requires(const V& v) { v.span(); };

// Bytes of a fixed length: a std::array, or a brelk::Secret whose rendering
// shows only its length.
struct Fixed : Unlimited {
  template <class V>
  static std::uint64_t size(const V& v) {
    return v.size();
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    if constexpr (SecretValue<V>) w.bytes(v.span());
    else w.bytes(Bytes(v.data(), v.size()));
  }
  template <class V>
  static Status read(Reader& r, std::string_view, V& v) {
    MSG_TRY(r.need(std::uint64_t{r.pos()} + v.size()));
    if constexpr (SecretValue<V>) r.copy(v.span());
    else r.copy(std::span<std::uint8_t>(v.data(), v.size()));
    return {};
  }
  template <class V>
  static void render(Record& rec, std::string_view field, const V& v) {
    if constexpr (SecretValue<V>) rec.secret(field, v.size());
    else rec.bytes(field, Bytes(v.data(), v.size()));
  }
};

// A W-byte length, then that many bytes: UTF-8 text when Text, raw bytes
// otherwise. A u16 length is an encode limit; a u32 one is written as is.
// Before the content is taken, Ahead more bytes after it must be present.
// Text that is not UTF-8 is refused as "{field}: invalid UTF-8", or with
// Utf8Refusal as written when one is given.
template <std::size_t W, bool Text, std::uint64_t Ahead = 0, Name Utf8Refusal = "">
struct Prefixed {
  template <class V>
  static std::uint64_t size(const V& v) {
    return W + std::uint64_t{v.size()};
  }
  template <class V>
  static Status check(std::string_view field, const V& v) {
    if constexpr (W == 2) return check_u16_len(field, v.size());
    else if constexpr (W == 1) return check_u8_len(field, v.size());
    else return {};
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    Uint<W>::write(w, v.size());
    if constexpr (Text) w.text(v);
    else w.bytes(Bytes(v.data(), v.size()));
  }
  template <class V>
  static Status read(Reader& r, std::string_view field, V& v) {
    const std::uint64_t start = r.pos();
    std::uint64_t len = 0;
    MSG_TRY(Uint<W>::read(r, field, len));
    MSG_TRY(r.need(start + W + len + Ahead));
    if constexpr (Text) {
      v = r.text(static_cast<std::size_t>(len));
      if (!is_utf8(text_bytes(v))) {
        if constexpr (Utf8Refusal.view().empty()) return invalid_utf8(field);
        else return std::unexpected(IpcError::invalid_payload(std::string(Utf8Refusal.view())));
      }
    } else {
      v = r.bytes(static_cast<std::size_t>(len));
    }
    return {};
  }
  template <class V>
  static void render(Record& rec, std::string_view field, const V& v) {
    if constexpr (Text) rec.text(field, v);
    else rec.bytes(field, Bytes(v.data(), v.size()));
  }
};
template <std::uint64_t Ahead = 0, Name Utf8Refusal = "">
using Str16 = Prefixed<2, true, Ahead, Utf8Refusal>;
template <std::uint64_t Ahead = 0, Name Utf8Refusal = "">
using Str8 = Prefixed<1, true, Ahead, Utf8Refusal>;
using Str32 = Prefixed<4, true>;
using Blob16 = Prefixed<2, false>;
using Blob32 = Prefixed<4, false>;

// Every byte to the end of the body: UTF-8 text when Text ("{field}:
// invalid UTF-8" otherwise), raw bytes when not.
template <bool Text>
struct Rest : Unlimited {
  template <class V>
  static std::uint64_t size(const V& v) {
    return v.size();
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    if constexpr (Text) w.text(v);
    else w.bytes(Bytes(v.data(), v.size()));
  }
  template <class V>
  static Status read(Reader& r, std::string_view field, V& v) {
    if constexpr (Text) {
      v = r.text(r.remaining());
      if (!is_utf8(text_bytes(v))) return invalid_utf8(field);
    } else {
      v = r.bytes(r.remaining());
    }
    return {};
  }
  template <class V>
  static void render(Record& rec, std::string_view field, const V& v) {
    if constexpr (Text) rec.text(field, v);
    else rec.bytes(field, Bytes(v.data(), v.size()));
  }
};

// A W-byte code of enum E (W up to 4). Known(code) gives the value, or
// nullopt for a code outside the enum, which is refused with Refusal as the
// pattern of the code ("unknown reason code: 0x{:04x}"). Rendered by the
// name Show(value) gives.
template <std::size_t W, class E, auto Known, Name Refusal, auto Show>
struct Code : Unlimited {
  static std::uint64_t size(E) { return W; }
  static void write(Writer& w, E v) { Uint<W>::write(w, static_cast<std::uint64_t>(v)); }
  using Raw = std::conditional_t<W == 1, std::uint8_t, std::conditional_t<W == 2, std::uint16_t, std::uint32_t>>;
  static Status read(Reader& r, std::string_view field, E& v) {
    Raw code = 0;
    MSG_TRY(Uint<W>::read(r, field, code));
    const std::optional<E> known = Known(code);
    if (!known) return std::unexpected(IpcError::invalid_payload(fmt::format(fmt::runtime(Refusal.view()), code)));
    v = *known;
    return {};
  }
  static void render(Record& rec, std::string_view field, E v) { rec.text_raw(field, Show(v)); }
};

// One JSON value as u32-length compact text. A value the writer cannot put
// as JSON, or text that is not one JSON value, is refused as "{field} JSON:
// {reason}".
struct Json32 {
  static std::expected<std::string, IpcError> text(std::string_view field, const vesk_json::Value& v) {
    auto json = write_json_value(v);
    if (!json) return std::unexpected(IpcError::invalid_payload(fmt::format("{} JSON: {}", field, json.error())));
    return std::move(*json);
  }
  // Sizes and writes are for a value that passed check().
  static std::uint64_t size(const vesk_json::Value& v) { return 4 + text({}, v).value_or(std::string()).size(); }
  static Status check(std::string_view field, const vesk_json::Value& v) {
    MSG_TRY(text(field, v));
    return {};
  }
  static void write(Writer& w, const vesk_json::Value& v) {
    Prefixed<4, true>::write(w, text({}, v).value_or(std::string()));
  }
  static Status read(Reader& r, std::string_view field, vesk_json::Value& v) {
    std::vector<std::uint8_t> bytes;
    MSG_TRY((Prefixed<4, false>::read(r, field, bytes)));
    auto value = read_json_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!value) return std::unexpected(IpcError::invalid_payload(fmt::format("{} JSON: {}", field, value.error())));
    v = std::move(*value);
    return {};
  }
};

// A form whose rendering shows only the value's length (token bytes, key
// material held in a plain container).
template <class C>
struct Redacted : C {
  template <class V>
  static void render(Record& rec, std::string_view field, const V& v) {
    rec.secret(field, v.size());
  }
};

// A form whose decode refusals name the field as Label (the encode limit
// keeps the member's name).
template <Name Label, class C>
struct Labelled : C {
  template <class V>
  static Status read(Reader& r, std::string_view, V& v) {
    return C::read(r, Label.view(), v);
  }
};

// A u8 presence flag (1: present, any other value: absent) and, when
// present, the value in form C. For a fixed-size value, Ahead > 0 checks the
// value and Ahead more bytes after it together before it is read. Rendered
// as Some(...) or None.
template <class C, std::uint64_t Ahead = 0>
struct Flagged {
  template <class V>
  static std::uint64_t size(const std::optional<V>& v) {
    return 1 + (v ? C::size(*v) : 0);
  }
  template <class V>
  static Status check(std::string_view field, const std::optional<V>& v) {
    return v ? C::check(field, *v) : Status{};
  }
  template <class V>
  static void write(Writer& w, const std::optional<V>& v) {
    w.u8(v ? 1 : 0);
    if (v) C::write(w, *v);
  }
  template <class V>
  static Status read(Reader& r, std::string_view field, std::optional<V>& v) {
    std::uint8_t flag = 0;
    MSG_TRY(U8::read(r, field, flag));
    if (flag != 1) return {};
    v.emplace();
    // Look-ahead is for fixed-size values, whose size the empty value has.
    if constexpr (Ahead > 0) MSG_TRY(r.need(std::uint64_t{r.pos()} + C::size(*v) + Ahead));
    return C::read(r, field, *v);
  }
  template <class V>
  static void render(Record& rec, std::string_view field, const std::optional<V>& v) {
    if constexpr (std::is_same_v<V, std::string>) {
      rec.opt_text(field, v);
    } else if constexpr (requires(std::string& out, const V& x) { C::render_to(out, x); }) {
      std::string text = "None";
      if (v) {
        text = "Some(";
        C::render_to(text, *v);
        text += ")";
      }
      rec.text_raw(field, text);
    } else {
      const OptBytes b = opt(v);
      rec.opt_bytes(field, b.get());
    }
  }
};

// A u8 that reads true when non-zero and is written as 1 or 0.
struct Bool8 : Unlimited {
  static std::uint64_t size(bool) { return 1; }
  static void write(Writer& w, bool v) { w.u8(v ? 1 : 0); }
  static Status read(Reader& r, std::string_view field, bool& v) {
    std::uint8_t b = 0;
    MSG_TRY(U8::read(r, field, b));
    v = b != 0;
    return {};
  }
  static void render(Record& rec, std::string_view field, bool v) { rec.flag(field, v); }
};

// A presence flag that must be 0 or 1: any other value n is refused as
// "{Refusal} {n}". Otherwise as Flagged.
template <class C, std::uint64_t Ahead, Name Refusal>
struct StrictFlagged : Flagged<C, Ahead> {
  template <class V>
  static Status read(Reader& r, std::string_view field, std::optional<V>& v) {
    if (r.pos() < r.size() && r.peek(r.pos()) > 1) {
      return std::unexpected(IpcError::invalid_payload(fmt::format("{} {}", Refusal.view(), r.peek(r.pos()))));
    }
    return Flagged<C, Ahead>::read(r, field, v);
  }
};

// A value written only when present; on decode it is read whenever the
// layout reaches it (inside a Tail: whenever bytes remain).
template <class C>
struct Optional {
  template <class V>
  static std::uint64_t size(const std::optional<V>& v) {
    return v ? C::size(*v) : 0;
  }
  template <class V>
  static Status check(std::string_view field, const std::optional<V>& v) {
    return v ? C::check(field, *v) : Status{};
  }
  template <class V>
  static void write(Writer& w, const std::optional<V>& v) {
    if (v) C::write(w, *v);
  }
  template <class V>
  static Status read(Reader& r, std::string_view field, std::optional<V>& v) {
    return C::read(r, field, v.emplace());
  }
  static void render(Record& rec, std::string_view field, const std::optional<std::string>& v) {
    rec.opt_text(field, v);
  }
  static void render(Record& rec, std::string_view field, const std::optional<vesk_json::Value>& v) {
    rec.json(field, v);
  }
};

// Entry F's encode limit, run ahead of the entries before it (a refusal the
// message names first); F itself stays where the body carries it.
template <class F>
struct CheckFirst {
  template <class T>
  static std::uint64_t size(const T&) {
    return 0;
  }
  template <class T>
  static Status check(const T& m) {
    return F::check(m);
  }
  template <class T>
  static void write(Writer&, const T&) {}
  template <class T>
  static Status read(Reader&, std::string_view, T&) {
    return {};
  }
  template <class T>
  static void render(Record&, const T&) {}
};

// A list of texts that never fails to encode: a u16 count and u16-length
// entries, each cut to 65,535 (entries past the 65,535th are dropped). On
// decode, text that is not UTF-8 is read with U+FFFD in place of bad
// sequences.
struct LossyTextList16 : Unlimited {
  static std::uint64_t size(const std::vector<std::string>& v);
  static void write(Writer& w, const std::vector<std::string>& v);
  static Status read(Reader& r, std::string_view field, std::vector<std::string>& v);
  static void render(Record& rec, std::string_view field, const std::vector<std::string>& v) {
    rec.texts(field, v);
  }
};

// 32 bytes as a u16 length and 64 lower-case hex characters.
struct HexDigest : Unlimited {
  static std::uint64_t size(const std::array<std::uint8_t, 32>&) { return 66; }
  static void write(Writer& w, const std::array<std::uint8_t, 32>& v);
  static Status read(Reader& r, std::string_view field, std::array<std::uint8_t, 32>& v);
  static void render(Record& rec, std::string_view field, const std::array<std::uint8_t, 32>& v) {
    rec.bytes(field, v);
  }
};

// A u16 count, then each entry in form C. The count is an encode limit; on
// decode a count above Max is refused before any entry is read
// ("{field}_count {n} exceeds backstop ceiling {Max}"), and the list is
// sized by what the rest of the body could hold. Entries' encode limits name
// them EntryName.
template <class C, Name EntryName, std::size_t Max>
struct List16 {
  template <class V>
  static std::uint64_t size(const std::vector<V>& v) {
    std::uint64_t n = 2;
    for (const auto& e : v) n += C::size(e);
    return n;
  }
  template <class V>
  static Status check(std::string_view field, const std::vector<V>& v) {
    MSG_TRY(check_u16_len(field, v.size()));
    for (const auto& e : v) MSG_TRY(C::check(EntryName.view(), e));
    return {};
  }
  template <class V>
  static void write(Writer& w, const std::vector<V>& v) {
    w.u16(static_cast<std::uint16_t>(v.size()));
    for (const auto& e : v) C::write(w, e);
  }
  template <class V>
  static Status read(Reader& r, std::string_view field, std::vector<V>& v) {
    std::uint16_t count = 0;
    MSG_TRY(U16::read(r, field, count));
    // A backstop against a peer that makes the reader allocate without bound.
    if (count > Max) {
      return std::unexpected(IpcError::invalid_payload(
          fmt::format("{}_count {} exceeds backstop ceiling {}", field, count, Max)));
    }
    // Each entry takes at least its two-byte length.
    v.reserve(std::min<std::size_t>(count, r.remaining() / 2));
    for (std::uint16_t i = 0; i < count; ++i) {
      V e{};
      MSG_TRY(C::read(r, EntryName.view(), e));
      v.push_back(std::move(e));
    }
    return {};
  }
  static void render(Record& rec, std::string_view field, const std::vector<std::string>& v) {
    rec.texts(field, v);
  }
};

// Optional fields announced by bits of one flags byte: Bits are
// Bit<mask, Field<...>> over std::optional members, written and read in
// order when present; other bits are ignored on decode.
template <std::uint8_t Mask, class F>
struct Bit {
  static constexpr std::uint8_t mask = Mask;
  using field = F;
};
template <class... Bits>
struct Flags {
  using Fields = Seq<typename Bits::field...>;
  template <class T>
  static std::uint64_t size(const T& m) {
    return 1 + Fields::size(m);
  }
  template <class T>
  static Status check(const T& m) {
    return Fields::check(m);
  }
  template <class T>
  static void write(Writer& w, const T& m) {
    std::uint8_t flags = 0;
    ((flags |= (m.*Bits::field::member).has_value() ? Bits::mask : 0), ...);
    w.u8(flags);
    Fields::write(w, m);
  }
  template <class T>
  static Status read(Reader& r, std::string_view record, T& m) {
    std::uint8_t flags = 0;
    MSG_TRY(U8::read(r, "flags", flags));
    Status s;
    (void)(((flags & Bits::mask) == 0 || (s = Bits::field::read(r, record, m))) && ...);
    return s;
  }
  template <class T>
  static void render(Record& rec, const T& m) {
    Fields::render(rec, m);
  }
};

// A record of layout L inside a body: its W-byte length, then its own body,
// decoded on its own so its offsets count from its start (bytes after the
// record inside that length are skipped). Before the record is taken, Ahead
// more bytes after it must be present.
template <std::size_t W, class L, std::uint64_t Ahead = 0>
struct Sized : Unlimited {
  template <class V>
  static std::uint64_t size(const V& v) {
    return W + L::size(v);
  }
  template <class V>
  static Status check(std::string_view, const V& v) {
    return L::check(v);
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    Uint<W>::write(w, L::size(v));
    L::put(w, v);
  }
  template <class V>
  static Status read(Reader& r, std::string_view field, V& v) {
    const std::uint64_t start = r.pos();
    std::uint64_t len = 0;
    MSG_TRY(Uint<W>::read(r, field, len));
    MSG_TRY(r.need(start + W + len + Ahead));
    MSG_TRY_SET(v, L::decode(r.view(static_cast<std::size_t>(len))));
    return {};
  }
  template <class V>
  static void render_to(std::string& out, const V& v) {
    L::render(out, v);
  }
};
template <class L>
using Sized32 = Sized<4, L>;

// Form C read as if its value began the body: the lengths its refusals name
// count from the value's own start.
template <class C>
struct FromHere : C {
  template <class V>
  static Status read(Reader& r, std::string_view field, V& v) {
    const std::size_t start = r.pos();
    Reader here(r.view(r.remaining()), r.endian());
    Status s = C::read(here, field, v);
    r.seek(start + here.pos());
    return s;
  }
};

// A record of layout L that may end its enclosing body: absent when no
// bytes remain, otherwise a u8 1 and its fields ("{Refusal} 0x{flag}" for
// any other flag).
template <class L, Name Refusal>
struct TrailingRecord : Unlimited {
  template <class V>
  static std::uint64_t size(const std::optional<V>& v) {
    return v ? 1 + L::size(*v) : 0;
  }
  template <class V>
  static Status check(std::string_view, const std::optional<V>& v) {
    return v ? L::check(*v) : Status{};
  }
  template <class V>
  static void write(Writer& w, const std::optional<V>& v) {
    if (!v) return;
    w.u8(1);
    L::put(w, *v);
  }
  template <class V>
  static Status read(Reader& r, std::string_view, std::optional<V>& v) {
    if (r.at_end()) return {};
    const std::uint8_t flag = r.u8();
    if (flag != 1) {
      return std::unexpected(IpcError::invalid_payload(fmt::format("{} 0x{:02x}", Refusal.view(), flag)));
    }
    return L::read(r, v.emplace());
  }
  template <class V>
  static void render(Record& rec, std::string_view field, const std::optional<V>& v) {
    std::string text = "None";
    if (v) {
      text = "Some(";
      L::render(text, *v);
      text += ")";
    }
    rec.text_raw(field, text);
  }
};

// ---- fields of a record ----
//
// Every entry of a layout provides, for the record T,
//   size(const T&), check(const T&), write(Writer&, const T&),
//   read(Reader&, std::string_view record_name, T&), render(Record&, const T&).

// One member in one wire form.
template <Name N, auto Member, class C>
struct Field {
  static constexpr auto member = Member;
  template <class T>
  static std::uint64_t size(const T& m) {
    return C::size(m.*Member);
  }
  template <class T>
  static Status check(const T& m) {
    return C::check(N.view(), m.*Member);
  }
  template <class T>
  static void write(Writer& w, const T& m) {
    C::write(w, m.*Member);
  }
  template <class T>
  static Status read(Reader& r, std::string_view, T& m) {
    return C::read(r, N.view(), m.*Member);
  }
  template <class T>
  static void render(Record& rec, const T& m) {
    C::render(rec, N.view(), m.*Member);
  }
};

// Entries that only check on decode; nothing is written or rendered.
struct DecodeOnly {
  template <class T>
  static std::uint64_t size(const T&) {
    return 0;
  }
  template <class T>
  static Status check(const T&) {
    return {};
  }
  template <class T>
  static void write(Writer&, const T&) {}
  template <class T>
  static void render(Record&, const T&) {}
};

// A W-byte value the record does not hold: written as V; on decode any other
// value is refused as "{Refusal}: 0x{value}" (2W hex digits), or read
// unchecked when no Refusal is given.
template <std::size_t W, std::uint64_t V, Name Refusal = "">
struct Const {
  template <class T>
  static std::uint64_t size(const T&) {
    return W;
  }
  template <class T>
  static Status check(const T&) {
    return {};
  }
  template <class T>
  static void write(Writer& w, const T&) {
    Uint<W>::write(w, V);
  }
  template <class T>
  static Status read(Reader& r, std::string_view, T&) {
    std::uint64_t got = 0;
    MSG_TRY(Uint<W>::read(r, Refusal.view(), got));
    if (!Refusal.view().empty() && got != V) {
      return std::unexpected(IpcError::invalid_payload(fmt::format("{}: 0x{:0{}x}", Refusal.view(), got, 2 * W)));
    }
    return {};
  }
  template <class T>
  static void render(Record&, const T&) {}
};

// W bytes of a body that is only read, whatever they hold.
template <std::size_t W>
struct Skip : DecodeOnly {
  template <class T>
  static Status read(Reader& r, std::string_view, T&) {
    MSG_TRY(r.need(std::uint64_t{r.pos()} + W));
    (void)r.view(W);
    return {};
  }
};

// The body holds at least N bytes.
template <std::uint64_t N>
struct Need : DecodeOnly {
  template <class T>
  static Status read(Reader& r, std::string_view, T&) {
    return r.need(N);
  }
};

// N more bytes from the cursor, checked together before a run is read.
template <std::uint64_t N>
struct Ahead : DecodeOnly {
  template <class T>
  static Status read(Reader& r, std::string_view, T&) {
    return r.need(std::uint64_t{r.pos()} + N);
  }
};

// The body is exactly N bytes: shorter or longer is refused naming N.
template <std::uint64_t N>
struct Exactly : DecodeOnly {
  template <class T>
  static Status read(Reader& r, std::string_view, T&) {
    if (r.size() != N) return std::unexpected(IpcError::message_too_short(N));
    return {};
  }
};

// The body ends here: a longer one is refused naming the length it should
// have had.
struct EndsHere : DecodeOnly {
  template <class T>
  static Status read(Reader& r, std::string_view, T&) {
    if (!r.at_end()) return std::unexpected(IpcError::message_too_short(r.pos()));
    return {};
  }
};

// A rule over the decoded record (Rule::operator() returns Status).
template <auto Rule>
struct Validate : DecodeOnly {
  template <class T>
  static Status read(Reader&, std::string_view, T& m) {
    return Rule(m);
  }
};

// Nothing after the last field: "{record}: {n} trailing byte(s) after decode".
struct NoTrailing : DecodeOnly {
  template <class T>
  static Status read(Reader& r, std::string_view record, T&) {
    return no_trailing(r, record);
  }
};

// The optional end of a mint request or a policy update: a flags byte (bit
// 0: an IdP binding follows as u32 length and bytes; bits 1-2: the binding
// requirement; with ClaimedHash, bit 3: a 32-byte claimed intent hash
// follows), written only when one of them is set, read only while bytes
// remain.
template <bool ClaimedHash>
struct IdpBindingFlags {
  static constexpr std::uint8_t kFlagBinding = 0x01;
  static constexpr std::uint8_t kFlagClaimedHash = 0x08;

  template <class T>
  static bool present(const T& m) {
    if constexpr (ClaimedHash) {
      if (m.claimed_intent_hash) return true;
    }
    return m.idp_binding || m.idp_binding_requirement != vesk_core::idp_binding::IdpBindingRequirement::None;
  }
  template <class T>
  static std::uint64_t size(const T& m) {
    if (!present(m)) return 0;
    std::uint64_t n = 1 + (m.idp_binding ? 4 + std::uint64_t{m.idp_binding->size()} : 0);
    if constexpr (ClaimedHash) n += m.claimed_intent_hash ? 32 : 0;
    return n;
  }
  template <class T>
  static Status check(const T&) {
    return {};
  }
  template <class T>
  static void write(Writer& w, const T& m) {
    if (!present(m)) return;
    auto flags = static_cast<std::uint8_t>(static_cast<std::uint8_t>(m.idp_binding_requirement) << 1);
    if (m.idp_binding) flags |= kFlagBinding;
    if constexpr (ClaimedHash) {
      if (m.claimed_intent_hash) flags |= kFlagClaimedHash;
    }
    w.u8(flags);
    if (m.idp_binding) Blob32::write(w, *m.idp_binding);
    if constexpr (ClaimedHash) {
      if (m.claimed_intent_hash) Fixed::write(w, *m.claimed_intent_hash);
    }
  }
  template <class T>
  static Status read(Reader& r, std::string_view, T& m) {
    if (r.at_end()) return {};
    const std::uint8_t flags = r.u8();
    m.idp_binding_requirement = static_cast<vesk_core::idp_binding::IdpBindingRequirement>((flags >> 1) & 0x03);
    if (flags & kFlagBinding) MSG_TRY(Blob32::read(r, "idp_binding", m.idp_binding.emplace()));
    if constexpr (ClaimedHash) {
      if (flags & kFlagClaimedHash) MSG_TRY(Fixed::read(r, "claimed_intent_hash", m.claimed_intent_hash.emplace()));
    }
    return {};
  }
  template <class T>
  static void render(Record& rec, const T& m) {
    const OptBytes binding = opt(m.idp_binding);
    rec.opt_bytes("idp_binding", binding.get()).requirement("idp_binding_requirement", m.idp_binding_requirement);
    if constexpr (ClaimedHash) {
      const OptBytes claimed = opt(m.claimed_intent_hash);
      rec.opt_bytes("claimed_intent_hash", claimed.get());
    }
  }
};

// Entries read one after the other as one unit: the folds every list of
// entries shares (a message's fields, a Tail, a unit inside a Tail).
template <class... Fs>
struct Seq {
  template <class T>
  static std::uint64_t size(const T& m) {
    return (std::uint64_t{0} + ... + Fs::size(m));
  }
  // Every entry's limit, in order; the first refusal wins.
  template <class T>
  static Status check(const T& m) {
    Status s;
    (void)((s = Fs::check(m)) && ...);
    return s;
  }
  template <class T>
  static void write(Writer& w, const T& m) {
    (Fs::write(w, m), ...);
  }
  template <class T>
  static Status read(Reader& r, std::string_view record, T& m) {
    Status s;
    (void)((s = Fs::read(r, record, m)) && ...);
    return s;
  }
  template <class T>
  static void render(Record& rec, const T& m) {
    (Fs::render(rec, m), ...);
  }
};

// Entries a body may end before: each is read only while bytes remain, and
// all are always written.
template <class... Fs>
struct Tail : Seq<Fs...> {
  template <class T>
  static Status read(Reader& r, std::string_view record, T& m) {
    Status s;
    (void)((r.at_end() || (s = Fs::read(r, record, m))) && ...);
    return s;
  }
};

// ---- the message ----

// Integers and length prefixes in byte order E.
template <Endian E, Name RecordName, class T, class... Fs>
struct BasicLayout {
  using Entries = Seq<Fs...>;

  static std::uint64_t size(const T& m) { return Entries::size(m); }
  static Status check(const T& m) { return Entries::check(m); }
  static void put(Writer& w, const T& m) { Entries::write(w, m); }

  // The body, for a record that passed check().
  static Body write(const T& m) {
    Writer w(size(m), E);
    put(w, m);
    return std::move(w).finish();
  }

  static std::expected<Body, IpcError> encode(const T& m) {
    MSG_TRY(check(m));
    return write(m);
  }
  // With the message's type byte.
  static Encoded write_as(std::uint8_t type, const T& m) { return {type, write(m)}; }
  static std::expected<Encoded, IpcError> encode_as(std::uint8_t type, const T& m) {
    MSG_TRY(check(m));
    return Encoded{type, write(m)};
  }

  static std::expected<T, IpcError> decode(Bytes body) {
    Reader r(body, E);
    T out;
    MSG_TRY(read(r, out));
    return out;
  }
  // The fields at the cursor, as part of an enclosing body.
  static Status read(Reader& r, T& out) { return Entries::read(r, RecordName.view(), out); }

  static void render(std::string& out, const T& m) {
    Record rec(out, RecordName.view());
    Entries::render(rec, m);
  }
};

// Every local message is big-endian; the registration body exchanged with
// the authorization server is little-endian throughout.
template <Name RecordName, class T, class... Fs>
using MessageLayout = BasicLayout<Endian::Big, RecordName, T, Fs...>;
template <Name RecordName, class T, class... Fs>
using LittleEndianLayout = BasicLayout<Endian::Little, RecordName, T, Fs...>;

// A decoded record, or its refusal, as the alternative of a channel's
// message type.
template <class Out, class R>
std::expected<Out, IpcError> lift(std::expected<R, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Out{std::move(*r)};
}

}  // namespace vesk_ipc::messages::detail
