// Domain to ASCII: the mapping of a host name (UTS #46 through ICU, with the
// options web browsers use) that makes "bücher.example", "BÜCHER.EXAMPLE"
// and "xn--bcher-kva.example" one host. Internal to url/.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace vesk_url::detail {

// A host name that needs the mapping is refused when it, or its ASCII form,
// is longer than this: ICU's cost grows with the square of the number of
// labels, and a resolver takes no name past 253 bytes. Bounding the ASCII
// form too keeps every accepted form acceptable when read again.
inline constexpr std::size_t kMaxMappedHostBytes = 4096;

// The percent-decoded host `domain` in its ASCII form: lower case, every
// non-ASCII label as "xn--" Punycode. `shown` is the host as the URL wrote
// it, for the refusal text. An empty result is the caller's to refuse.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, std::string_view shown);

}  // namespace vesk_url::detail
