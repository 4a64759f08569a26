// Domain to ASCII as browsers do it: ICU's UTS #46 mapping with the hyphen
// rules and the DNS length limits off, the bidi and joiner rules on, and
// non-transitional processing ("ß" keeps its own "xn--" label instead of
// turning into "ss"). A host that is ASCII and has no "xn--" label needs no
// mapping beyond lower case, and never reaches ICU.
#include "idna.hpp"

#include "common/quote.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <string>

#include "fail.hpp"

namespace vesk_url::detail {

namespace {

struct Opened {
  const UIDNA* idna;
  UErrorCode status;
};

// Opened once and never closed: an ICU IDNA object is immutable and may be
// used from any thread, and no thread can meet a closed one at exit.
const Opened& uts46() {
  static const Opened opened = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return Opened{U_SUCCESS(status) ? idna : nullptr, status};
  }();
  return opened;
}

// ICU reports these whatever the options; with the hyphen rules and the DNS
// length limits off they are no errors (empty labels, over-long labels and
// names, hyphens at the start, the end, or third and fourth).
constexpr std::uint32_t kNotErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct Reason {
  std::uint32_t bit;
  const char* text;
};
constexpr Reason kReasons[] = {
    {UIDNA_ERROR_DISALLOWED, "it holds a character that no host name may hold"},
    {UIDNA_ERROR_PUNYCODE, "a label beginning \"xn--\" is not valid Punycode"},
    {UIDNA_ERROR_INVALID_ACE_LABEL, "a label beginning \"xn--\" does not decode to a valid label"},
    {UIDNA_ERROR_LABEL_HAS_DOT, "a label beginning \"xn--\" decodes to text with a dot"},
    {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label begins with a combining mark"},
    {UIDNA_ERROR_BIDI, "it breaks the rule for right-to-left text in host names (RFC 5893)"},
    {UIDNA_ERROR_CONTEXTJ,
     "a zero-width joiner or non-joiner stands where the rule for joiners in host names (RFC 5892) forbids it"},
};

bool ascii_ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// ASCII throughout, and no label that begins "xn--" in any case.
bool needs_no_mapping(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ascii_ieq(label.substr(0, 4), "xn--")) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, std::string_view shown) {
  if (needs_no_mapping(domain)) {
    std::string out(domain);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  const auto invalid = [&](std::string_view why) {
    return fail(UrlErrorPart::Host, fmt::format("invalid host name {}: {}", brelk::quoted(shown), why));
  };
  if (domain.size() > kMaxMappedHostBytes)
    return fail(UrlErrorPart::Host, fmt::format("host name of {} bytes is too long to map to ASCII (at most {} bytes)", domain.size(),
                            kMaxMappedHostBytes));
  if (!brelk::is_valid_utf8(domain)) return invalid("its percent-escapes do not decode to UTF-8");
  const Opened& opened = uts46();
  if (opened.idna == nullptr)
    return fail(UrlErrorPart::Host, fmt::format("host {} cannot be mapped to ASCII: ICU's IDNA mapping is unavailable ({})",
                            brelk::quoted(shown), u_errorName(opened.status)));

  // Room for the longest ASCII form accepted and one byte more; ICU says
  // how long a longer one would be.
  std::string out(kMaxMappedHostBytes + 1, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      uidna_nameToASCII_UTF8(opened.idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                             static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_INPUT_TOO_LONG_ERROR) return invalid("a label is too long to map to ASCII");
  constexpr auto kMax = static_cast<std::int32_t>(kMaxMappedHostBytes);
  if (status == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(status) && length > kMax))
    return fail(UrlErrorPart::Host, fmt::format("host name of {} bytes is too long once mapped to ASCII ({} bytes; at most {} bytes)",
                            domain.size(), length, kMaxMappedHostBytes));
  if (U_FAILURE(status) || length < 0)
    return invalid(fmt::format("ICU could not map it to ASCII ({})", u_errorName(status)));
  out.resize(static_cast<std::size_t>(length));

  const std::uint32_t errors = info.errors & ~kNotErrors;
  if (errors != 0) {
    std::string text;
    std::uint32_t named = 0;
    for (const auto& r : kReasons) {
      if ((errors & r.bit) == 0) continue;
      text += text.empty() ? "" : "; ";
      text += r.text;
      named |= r.bit;
    }
    if ((errors & ~named) != 0)
      text += fmt::format("{}it fails a check for international host names (ICU error bits {:#x})",
                          text.empty() ? "" : "; ", errors & ~named);
    return invalid(text);
  }
  for (char c : out)
    if (static_cast<unsigned char>(c) >= 0x80) return invalid("it does not map to ASCII");
  return out;
}

}  // namespace vesk_url::detail
