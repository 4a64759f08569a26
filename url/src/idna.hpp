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

// Above this many bytes a host name that needs the mapping is refused:
// ICU's cost grows with the square of the number of labels, and no name a
// resolver accepts comes near it.
inline constexpr std::size_t kMaxMappedHostBytes = 16 * 1024;

// The percent-decoded host `domain` in its ASCII form: lower case, every
// non-ASCII label as "xn--" Punycode. `shown` is the host as the URL wrote
// it, for the refusal text. An empty result is the caller's to refuse.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, std::string_view shown);

}  // namespace vesk_url::detail
