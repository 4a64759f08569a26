// The request write over a TLS stream.
#include "roundtrip_impl.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vesk_http::detail {

template boost::asio::awaitable<std::expected<void, HttpError>> write_request<boost::beast::ssl_stream<boost::beast::tcp_stream>>(
    boost::beast::ssl_stream<boost::beast::tcp_stream>&, const Request&, const Target&, StepInfo*);

}  // namespace vesk_http::detail
