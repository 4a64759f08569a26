// What the client reads on the way to a proxy: the first byte picks the
// reader.
//   0  the proxy's answer to CONNECT, as the bytes read so far
//   1  a proxy URL, as HTTPS_PROXY holds it
//   2  a NO_PROXY list, a NUL byte, and the URL of a request
//
// An answer read as complete is read the same from its own bytes alone (what
// follows it cannot change it), ends with its empty line and stays within
// the limit; a refusal is one of the reader's own texts. A proxy URL that
// reads gives a host, a TCP port and a CONNECT request whose only line
// breaks are its own; one that does not is refused naming the variable, in
// one of the reader's own texts. A NO_PROXY range holds only IP literals.
#include <algorithm>
#include <string>
#include <vector>

#include "common/env_snapshot.hpp"
#include "fuzz.hpp"
#include "http/proxy.hpp"
#include "target.hpp"
#include "tunnel.hpp"
#include "url/url.hpp"

namespace http_proxy_fuzz {

using vesk_http::detail::ConnectAnswer;

bool printable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

void answer(std::string_view bytes) {
  const auto a = vesk_http::detail::read_connect_answer(bytes);
  switch (a.state) {
    case ConnectAnswer::State::NeedMore:
      BRELK_FUZZ_CHECK(bytes.size() < vesk_http::detail::kConnectAnswerLimit);
      BRELK_FUZZ_CHECK(bytes.find("\r\n\r\n") == std::string_view::npos);
      break;
    case ConnectAnswer::State::Done: {
      BRELK_FUZZ_CHECK(a.length <= bytes.size() && a.length <= vesk_http::detail::kConnectAnswerLimit);
      BRELK_FUZZ_CHECK(bytes.substr(0, a.length).ends_with("\r\n\r\n"));
      BRELK_FUZZ_CHECK(a.status <= 999);
      const auto alone = vesk_http::detail::read_connect_answer(bytes.substr(0, a.length));
      BRELK_FUZZ_CHECK(alone.state == ConnectAnswer::State::Done && alone.status == a.status && alone.length == a.length);
      break;
    }
    case ConnectAnswer::State::Bad:
      // One of the reader's own texts, whatever the proxy sent.
      BRELK_FUZZ_CHECK(a.fault == "the answer to CONNECT passed its " +
                                      std::to_string(vesk_http::detail::kConnectAnswerLimit) + "-byte limit" ||
                       a.fault == "the answer to CONNECT does not begin with an HTTP/1.x status line" ||
                       a.fault == "the answer to CONNECT holds a malformed header field");
      break;
  }
}

// A refusal is one of the reader's own texts: it repeats nothing of the
// URL, whose user name or password may stand anywhere in it.
bool own_refusal(std::string_view message) {
  constexpr std::string_view kPrefix = "HTTPS_PROXY: ";
  constexpr std::string_view kForm = "; give an http:// proxy URL: http://[user:password@]host[:port]";
  constexpr std::string_view kEncode =
      " (a \"/\", \"?\", \"#\" or \"\\\" in the user name or password must be percent-encoded: %2F, %3F, %23, %5C)";
  if (!message.starts_with(kPrefix)) return false;
  message.remove_prefix(kPrefix.size());
  if (message ==
      "the proxy user name holds a \":\" once percent-decoded, which Basic authentication cannot carry; write it as %3A "
      "only inside the password")
    return true;
  if (!message.ends_with(kForm)) return false;
  message.remove_suffix(kForm.size());
  std::vector<std::string> own = {
      "the proxy URL is not valid UTF-8",
      "the proxy URL's scheme is not supported (only an HTTP proxy is)",
      "the proxy URL's host is missing or is neither a host name nor an IP address" + std::string(kEncode),
      "the proxy URL's port is not a number from 0 to 65535" + std::string(kEncode),
      "the proxy URL does not read",
      "the proxy URL names no usable host",
  };
  for (std::string_view scheme : {"https", "socks4", "socks4a", "socks5", "socks5h"})
    own.push_back("proxy scheme \"" + std::string(scheme) + "\" is not supported (only an HTTP proxy is)");
  return std::find(own.begin(), own.end(), message) != own.end();
}

void proxy_url(std::string_view text) {
  auto server = vesk_http::parse_proxy_url("HTTPS_PROXY", text);
  if (!server) {
    BRELK_FUZZ_CHECK(own_refusal(server.error().message));
    return;
  }
  BRELK_FUZZ_CHECK(!server->host.empty() && !vesk_http::detail::has_line_break(server->host));
  BRELK_FUZZ_CHECK(!server->port.empty() && server->port.size() <= 5);
  const auto credentials = server->authorization.view();
  BRELK_FUZZ_CHECK(credentials.empty() || (credentials.starts_with("Basic ") && printable(credentials)));
  vesk_http::Target origin;
  origin.tls = true;
  origin.host = "origin.example";
  origin.port = "443";
  const std::string request = vesk_http::detail::connect_request(*server, origin);
  std::size_t breaks = 0;
  for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) ++breaks;
  BRELK_FUZZ_CHECK(breaks == (credentials.empty() ? 3u : 4u));
  BRELK_FUZZ_CHECK(std::count(request.begin(), request.end(), '\n') == static_cast<std::ptrdiff_t>(breaks));
  BRELK_FUZZ_CHECK(std::count(request.begin(), request.end(), '\r') == static_cast<std::ptrdiff_t>(breaks));
  BRELK_FUZZ_CHECK(request.find('\0') == std::string::npos);
  BRELK_FUZZ_CHECK(printable(server->shown()));
}

void no_proxy(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return;
  vesk_http::ProxySettings settings;
  vesk_http::parse_no_proxy(text.substr(0, nul), settings);
  auto url = vesk_url::parse(text.substr(nul + 1));
  if (!url) return;
  auto target = vesk_http::target_of(*url);
  if (!target) return;
  BRELK_FUZZ_CHECK(settings.route(*target) == nullptr);  // no proxy set
  settings.https.emplace();
  settings.https->host = "proxy";
  settings.https->port = "3128";
  const auto* via = settings.route(*target);
  if (!target->tls || settings.no_proxy_all) BRELK_FUZZ_CHECK(via == nullptr);
  if (settings.no_proxy.empty() && target->tls && !settings.no_proxy_all) BRELK_FUZZ_CHECK(via != nullptr);

  // Ranges hold IP literals only, none wider than its family, and a range
  // that holds an address holds it at every shorter prefix, /0 included.
  for (const auto& e : settings.no_proxy) {
    if (!e.range) continue;
    auto r = *e.range;
    BRELK_FUZZ_CHECK(r.bits <= (r.v6 ? 128u : 32u));
    if (!target->host_is_ip) {
      BRELK_FUZZ_CHECK(!r.contains(target->host));
      continue;
    }
    if (!r.contains(target->host)) continue;
    BRELK_FUZZ_CHECK(via == nullptr);
    while (r.bits > 0) {
      --r.bits;
      BRELK_FUZZ_CHECK(r.contains(target->host));
    }
  }
}

}  // namespace http_proxy_fuzz

BRELK_FUZZ_ENTRY(http_proxy)(const std::uint8_t* data, std::size_t size) {
  auto [selector, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  switch (selector % 3) {
    case 0:
      http_proxy_fuzz::answer(text);
      break;
    case 1:
      http_proxy_fuzz::proxy_url(text);
      break;
    default:
      http_proxy_fuzz::no_proxy(text);
      break;
  }
  return 0;
}
