// The standard reason phrases of HTTP status codes, for the texts that show
// a status as "503 Service Unavailable".
#pragma once

#include <string>
#include <string_view>

namespace vesk_http {

// The phrase the IANA HTTP status code registry gives the code ("Too Early"
// for 425), or empty for a code it does not register (444, 499, 599, 799)
// or marks unused (306, 418).
std::string_view reason_phrase(unsigned status);

// The code and its phrase, "503 Service Unavailable"; for a code without
// one, the code followed by `unregistered` when that is given ("599
// <unknown status code>"), else the code alone ("599").
std::string status_text(unsigned status, std::string_view unregistered = {});

}  // namespace vesk_http
