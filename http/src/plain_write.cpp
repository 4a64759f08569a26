// The request as bytes, and its write over a plain stream.
#include "roundtrip_impl.hpp"

#include <boost/beast/core/tcp_stream.hpp>


namespace vesk_http::detail {

std::string request_bytes(const Request& req, const Target& t) {
  // Written by hand into one buffer of the exact size, so that a credential
  // in a header or the body is never left behind in a grown-out allocation;
  // the caller wipes the buffer however its write ends.
  const bool length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const std::string content_length = std::to_string(req.body.size());
  std::size_t n = req.method.size() + 1 + t.path.size() + 11 + 6 + t.host_header.size() + 2 + 2;
  for (const auto& [k, v] : req.headers) n += k.size() + 2 + v.size() + 2;
  if (length) n += 16 + content_length.size() + 2;
  n += req.body.size();
  std::string out;
  out.reserve(n);
  out.append(req.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(t.host_header).append("\r\n");
  for (const auto& [k, v] : req.headers) out.append(k).append(": ").append(v).append("\r\n");
  if (length) out.append("Content-Length: ").append(content_length).append("\r\n");
  out.append("\r\n").append(req.body);
  return out;
}

bool asks_close(const Request& req) {
  // The header's value is a list of tokens (RFC 9110 section 7.6.1).
  for (const auto& [k, v] : req.headers) {
    if (lower(k) != "connection") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (lower(token) == "close") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

template boost::asio::awaitable<std::expected<void, HttpError>> write_request<boost::beast::tcp_stream>(
    boost::beast::tcp_stream&, const Request&, const Target&, StepInfo*);

}  // namespace vesk_http::detail
