// The one way the parser's pieces refuse their input. Internal to url/.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "url/url.hpp"

namespace vesk_url::detail {

inline std::unexpected<UrlError> fail(UrlErrorPart part, std::string message) {
  return std::unexpected(UrlError{std::move(message), part});
}

}  // namespace vesk_url::detail
