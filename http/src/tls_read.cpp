// The response read over a TLS stream.
#include "roundtrip_impl.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vesk_http::detail {

template boost::asio::awaitable<std::expected<Response, HttpError>> read_response<boost::beast::ssl_stream<boost::beast::tcp_stream>>(
    boost::beast::ssl_stream<boost::beast::tcp_stream>&, const ClientOptions&, std::string_view, StepInfo*, const BodyWatcher*);

}  // namespace vesk_http::detail
