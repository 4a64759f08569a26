#include "http/url.hpp"

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>

namespace vesk_http {

// Boost.URL 1.81 reads "http://127.0.0.1.example.com/" as host 127.0.0.1
// with the path ".example.com/"; a path after an authority must be empty or
// begin with "/", so such a parse is refused instead of connecting to a host
// the text does not name.
boost::system::result<boost::urls::url_view> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return parsed;
  auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && !path.starts_with("/"))
    return boost::system::error_code(boost::urls::error::bad_pct_hexdig);
  return parsed;
}

}  // namespace vesk_http
