// The request as bytes, and its write over a plain stream.
#include "roundtrip_impl.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

namespace vesk_http::detail {

std::string request_bytes(const Request& req, const Target& t) {
  namespace bhttp = boost::beast::http;
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(t.path);
  r.version(11);
  r.set(bhttp::field::host, t.host_header);
  r.set(bhttp::field::connection, "close");
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  r.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") r.prepare_payload();
  std::ostringstream out;
  out << r;
  return std::move(out).str();
}

template boost::asio::awaitable<std::expected<void, HttpError>> write_request<boost::beast::tcp_stream>(
    boost::beast::tcp_stream&, const Request&, const Target&, Clock::time_point);

}  // namespace vesk_http::detail
