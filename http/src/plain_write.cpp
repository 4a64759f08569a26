// The request as bytes, and its write over a plain stream.
#include "roundtrip_impl.hpp"

#include <boost/beast/core/tcp_stream.hpp>


namespace vesk_http::detail {

std::string request_bytes(const Request& req, const Target& t) {
  // Written by hand into one buffer of the exact size, so that a credential
  // in a header or the body is never left behind in a grown-out allocation;
  // the caller wipes the buffer once it is written.
  const bool length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const std::string content_length = std::to_string(req.body.size());
  std::size_t n = req.method.size() + 1 + t.path.size() + 11 + 8 + t.host_header.size() + 2 + 19 + 2;
  for (const auto& [k, v] : req.headers) n += k.size() + 2 + v.size() + 2;
  if (length) n += 16 + content_length.size() + 2;
  n += req.body.size();
  std::string out;
  out.reserve(n);
  out.append(req.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(t.host_header).append("\r\n");
  out.append("Connection: close\r\n");
  for (const auto& [k, v] : req.headers) out.append(k).append(": ").append(v).append("\r\n");
  if (length) out.append("Content-Length: ").append(content_length).append("\r\n");
  out.append("\r\n").append(req.body);
  return out;
}

template boost::asio::awaitable<std::expected<void, HttpError>> write_request<boost::beast::tcp_stream>(
    boost::beast::tcp_stream&, const Request&, const Target&, Clock::time_point);

}  // namespace vesk_http::detail
