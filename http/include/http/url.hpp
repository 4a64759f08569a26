// The one URL parse of the project: Boost.URL's absolute-URI grammar, with
// the one fault of Boost.URL 1.81 this code knows of refused.
#pragma once

#include <boost/url/url_view.hpp>

#include <string_view>

namespace vesk_http {

// The URL's parts as Boost.URL reads them (views into `url`). Fails for text
// that is not an absolute URI, and for a path glued to the authority (see
// url.cpp), which Boost.URL 1.81 accepts with the wrong host.
boost::system::result<boost::urls::url_view> parse_url(std::string_view url);

}  // namespace vesk_http
