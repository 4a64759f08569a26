// The shared readers of operator-written text: hex (lenient and strict),
// base64, decimal integers, UUIDs, the settings layer's texts and VESK_LOG
// filters. The first byte picks the reader, the rest is its text. Each is
// held to what it promises: a value read is written back to an equivalent
// text, a refusal says where and never repeats the text, and every escaped
// text is printable UTF-8 on one line.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "fuzz.hpp"

namespace common_texts_fuzz {

using Kind = brelk::ParseIntError::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One line of printable UTF-8: what may reach a log line.
bool printable_line(std::string_view s) {
  if (!brelk::is_valid_utf8(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// A decimal integer read against std::from_chars: the same values, and the
// same refusals where the text is a sign and digits.
template <class T>
void integer(std::string_view text) {
  const auto got = brelk::parse_int<T>(text);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || (std::is_signed_v<T> && body.front() == '-'))) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const bool digits_only = !body.empty() && std::all_of(body.begin(), body.end(), is_digit);
  if (text.empty()) {
    BRELK_FUZZ_CHECK(!got && got.error().kind == Kind::Empty);
    return;
  }
  if (!digits_only) {
    // A fault before the first stray character may be an overflow.
    BRELK_FUZZ_CHECK(!got && (got.error().kind == Kind::InvalidDigit || got.error().kind == Kind::PosOverflow ||
                              got.error().kind == Kind::NegOverflow));
    return;
  }
  // from_chars takes no '+', and the '-' back on for a negative value.
  const std::string signed_body = (negative ? "-" : "") + std::string(body);
  T want{};
  const auto [end, ec] = std::from_chars(signed_body.data(), signed_body.data() + signed_body.size(), want);
  if (ec == std::errc::result_out_of_range) {
    BRELK_FUZZ_CHECK(!got && got.error().kind == (negative ? Kind::NegOverflow : Kind::PosOverflow));
    return;
  }
  BRELK_FUZZ_CHECK(ec == std::errc{} && end == signed_body.data() + signed_body.size());
  BRELK_FUZZ_CHECK(got.has_value() && *got == want);
  const auto back = brelk::parse_int<T>(std::to_string(*got));
  BRELK_FUZZ_CHECK(back && *back == *got);
}

void hex(std::string_view text) {
  auto lenient = brelk::hex_text_decode(text);
  auto strict = brelk::codec::hex_decode(text);
  // Both accept digits of either case: they take the same texts.
  BRELK_FUZZ_CHECK(lenient.has_value() == strict.has_value());
  if (lenient) {
    BRELK_FUZZ_CHECK(lenient->size() * 2 == text.size());
    BRELK_FUZZ_CHECK(std::equal(lenient->span().begin(), lenient->span().end(), strict->begin(), strict->end()));
    BRELK_FUZZ_CHECK(brelk::codec::hex_encode(*strict) == brelk::env::ascii_lower(text));
  } else {
    const auto& e = lenient.error();
    BRELK_FUZZ_CHECK((e.kind == brelk::HexTextError::Kind::OddLength) == (text.size() % 2 != 0));
    if (e.kind == brelk::HexTextError::Kind::InvalidCharacter) {
      BRELK_FUZZ_CHECK(e.position < text.size() && static_cast<unsigned char>(text[e.position]) == e.byte);
      BRELK_FUZZ_CHECK(brelk::codec::hex_digit_value(text[e.position]) < 0);
      for (std::size_t i = 0; i < e.position; ++i) BRELK_FUZZ_CHECK(brelk::codec::hex_digit_value(text[i]) >= 0);
    }
    BRELK_FUZZ_CHECK(printable_line(e.message()));
  }
  // Into a buffer of each nearby size: only the exact one is filled, and a
  // refused one is left wiped.
  for (std::size_t want : {text.size() / 2, text.size() / 2 + 1}) {
    std::vector<std::uint8_t> out(want, 0xAA);
    auto into = brelk::hex_text_decode_into(text, out);
    auto strict_into = brelk::codec::hex_decode_into(text, out);
    BRELK_FUZZ_CHECK(into.has_value() == strict_into.has_value());
    BRELK_FUZZ_CHECK(into.has_value() == (lenient.has_value() && want * 2 == text.size()));
    if (!into) BRELK_FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  }
  // Lower case only: the same texts minus any with an upper-case digit, and
  // the refused byte is the first one that is not a lower-case digit.
  std::vector<std::uint8_t> out(text.size() / 2, 0xAA);
  auto lower = brelk::codec::hex_decode_exact(text, out, brelk::codec::HexDigits::LowerOnly);
  const bool has_upper = std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  BRELK_FUZZ_CHECK(lower.has_value() == (lenient.has_value() && !has_upper));
  if (lower) BRELK_FUZZ_CHECK(brelk::codec::hex_encode(out) == text);
  else BRELK_FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  if (!lower && lower.error().kind == brelk::codec::HexFault::Kind::BadDigit) {
    const std::size_t at = lower.error().position;
    BRELK_FUZZ_CHECK(at < text.size() && static_cast<unsigned char>(text[at]) == lower.error().byte);
    for (std::size_t i = 0; i < at; ++i) BRELK_FUZZ_CHECK((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'));
  }
}

void base64(std::string_view text) {
  // Each decoder takes exactly one spelling of a byte string.
  if (auto url = brelk::codec::base64url_decode(text)) BRELK_FUZZ_CHECK(brelk::codec::base64url_encode(*url) == text);
  auto std_form = brelk::codec::base64_decode(text);
  auto secret = brelk::codec::base64_decode_secret(text);
  BRELK_FUZZ_CHECK(std_form.has_value() == secret.has_value());
  if (std_form) {
    BRELK_FUZZ_CHECK(brelk::codec::base64_encode(*std_form) == text);
    BRELK_FUZZ_CHECK(std::equal(secret->span().begin(), secret->span().end(), std_form->begin(), std_form->end()));
  }
}

void uuid(std::string_view text) {
  auto u = brelk::Uuid::parse(text);
  if (u) {
    const std::string written = u->to_string();
    const auto again = brelk::Uuid::parse(written);
    BRELK_FUZZ_CHECK(written.size() == 36 && again && *again == *u);
    // Every accepted form holds the same 32 digits, in either case.
    std::string digits;
    for (char c : text)
      if (brelk::codec::hex_digit_value(c) >= 0) digits += c;
    std::string written_digits = written;
    std::erase(written_digits, '-');
    BRELK_FUZZ_CHECK(brelk::env::ascii_lower(digits).ends_with(written_digits));
    return;
  }
  // The refusal says what and where; it never carries the text itself, so
  // it stays short whatever was pasted into the slot.
  BRELK_FUZZ_CHECK(u.error().message().size() < 160 && printable_line(u.error().message()));
}

void settings(std::string_view text) {
  namespace env = brelk::env;
  const auto quoted = env::quote_escaped(text);
  BRELK_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  BRELK_FUZZ_CHECK(printable_line(quoted));

  const auto trimmed = env::trim_whitespace(text);
  BRELK_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  BRELK_FUZZ_CHECK(env::trim_whitespace(trimmed) == trimmed);

  const auto pieces = env::split_commas(text);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) joined.append(i ? "," : "").append(pieces[i]);
  BRELK_FUZZ_CHECK(joined == text && pieces.size() == static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  for (const auto& piece : env::comma_list(text))
    BRELK_FUZZ_CHECK(!piece.empty() && piece.find(',') == std::string::npos && env::trim_whitespace(piece) == piece);

  // The settings layer reads numbers with the shared parser.
  const auto u32 = brelk::parse_int<std::uint32_t>(text);
  const auto u64 = brelk::parse_int<std::uint64_t>(text);
  BRELK_FUZZ_CHECK(env::parse_u32(text) == (u32 ? std::optional(*u32) : std::nullopt));
  BRELK_FUZZ_CHECK(env::parse_u64(text) == (u64 ? std::optional(*u64) : std::nullopt));

  auto flag = env::parse_strict_bool("BRELK_FUZZ_FLAG", text);
  if (!flag)
    BRELK_FUZZ_CHECK(flag.error().message().find("BRELK_FUZZ_FLAG") != std::string::npos &&
                     printable_line(flag.error().message()));

  const auto lossy = brelk::utf8_lossy(text);
  BRELK_FUZZ_CHECK(brelk::is_valid_utf8(lossy));
  if (brelk::is_valid_utf8(text)) BRELK_FUZZ_CHECK(lossy == text);
}

void log_filter(std::string_view text) {
  using brelk::log::Filter;
  using brelk::log::Level;
  std::vector<std::string> skipped;
  const auto lenient = Filter::parse_lenient(text, skipped);
  const auto strict = Filter::parse(text);
  // The strict reader refuses exactly what the lenient one skips; when
  // nothing is skipped both filters decide alike.
  BRELK_FUZZ_CHECK(strict.has_value() == skipped.empty());
  if (strict) {
    for (std::string_view target : {"brelk", "brelk::ipc", "vesk_http", ""})
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        BRELK_FUZZ_CHECK(strict->enabled(level, target) == lenient.enabled(level, target));
  }
  for (const auto& s : skipped) BRELK_FUZZ_CHECK(!s.empty());
  // A logged text never makes a second line.
  brelk::log::Event e{Level::Warn, std::string(text), std::string(text), {brelk::log::field(text, text)}};
  const auto line = brelk::log::format_line(e, {});
  BRELK_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
}

const bool quiet = brelk_fuzz::quiet();

}  // namespace common_texts_fuzz

BRELK_FUZZ_ENTRY(common_texts)(const std::uint8_t* data, std::size_t size) {
  auto [which, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  switch (which % 9) {
    case 0: hex(text); break;
    case 1: base64(text); break;
    case 2: integer<std::uint32_t>(text); break;
    case 3: integer<std::uint64_t>(text); break;
    case 4: integer<std::int32_t>(text); break;
    case 5: integer<std::int64_t>(text); break;
    case 6: uuid(text); break;
    case 7: settings(text); break;
    default: log_filter(text); break;
  }
  return 0;
}
