// The one HTTP/1.1 client of the system, on Beast and Asio SSL. Certificate
// chain and host-name verification are always on; plain http:// is allowed
// only when the caller asks for it and the URL's host is a loopback host.
// Connections are kept alive and reused per origin and trust settings; a
// request that carries "Connection: close" closes its connection after it.
#pragma once

#include "url/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/wiping.hpp"

namespace vesk_http {

enum class HttpErrorKind {
  BadUrl,         // the URL does not parse or has no host, or the request cannot be written (see Request)
  SchemeRefused,  // not https (or http to a non-loopback host, or http not allowed)
  Resolve,        // name resolution failed
  Connect,        // TCP connect failed
  Tls,            // handshake or certificate verification failed
  Timeout,        // the exchange's deadline passed
  BodyTooLarge,   // the response body passed the cap
  Protocol,       // the peer did not speak HTTP/1.1 as expected
  Io,             // any other read or write failure
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;
  // BodyTooLarge: the length the body would have reached with the chunk
  // that passed the cap.
  std::size_t body_length = 0;
  // SchemeRefused of a plain http:// URL: the host refused (the hop's host,
  // also after a redirect).
  std::string host{};
  // The failure came while the response body was read, after its status
  // and header fields had arrived; `status` is then that answer's status.
  bool reading_body = false;
  unsigned status = 0;

  // The one rule for an answer whose body could not be read (cut short, past
  // the cap, the deadline while reading it): the status it arrived with,
  // which decides for a caller as it would for the same answer read whole.
  // Whatever that caller's outcome needs the body for, it takes as a failure
  // to read it, in its own words. Nothing when no answer had arrived.
  std::optional<unsigned> answered_status() const {
    return reading_body ? std::optional<unsigned>(status) : std::nullopt;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

// What a body watcher (Request::watch_body) wants after a piece of the body.
enum class BodyRead { More, Enough };
using BodyWatcher = std::function<BodyRead(const Response& answer, std::string_view piece)>;

// Where a request goes, read once from a WHATWG parse (url/): the client
// dials host and port and sends path, without reading any URL text again, so
// the host a caller's allowlist judged is the host dialled.
struct Target {
  bool tls = false;
  std::string host;  // without brackets; host names lower case
  bool host_is_ip = false;
  bool loopback = false;  // localhost, 127.0.0.0/8 or ::1
  std::string port;
  std::string host_header;
  std::string path;  // origin-form request target: path and query
};

// The target of an http:// or https:// URL; refuses other schemes, a URL
// without a host and one carrying credentials.
std::expected<Target, HttpError> target_of(const vesk_url::Url& url);

// A request is refused before anything is sent (BadUrl) when it cannot be
// written as HTTP/1.1 says: an empty method or target, a line break or NUL in
// either, an empty header name or one with a line break or NUL, and a header
// value that is not a field value (RFC 9110 section 5.5: visible ASCII and
// bytes from 0x80, with spaces and tabs only between them). The refusal
// names the header, never its value.
struct Request {
  std::string method = "GET";
  std::string url;  // parsed (by url/) when target is not set; shown in errors
  Headers headers;
  std::string body;
  // When set, dialled as is and `url` is not parsed.
  std::optional<Target> target{};
  // When set, sees the answer as soon as its head is read, with an empty
  // piece, before any byte of the body is waited for (not when no body
  // follows: a HEAD request, a length of 0); then the body piece by piece
  // as it arrives, after the piece has joined the body (within the cap as
  // ever). `answer` holds the status and header fields, its body still
  // empty. Enough ends the reading there: the answer comes back with the
  // body read so far (none, when it was the head), and its connection is
  // closed rather than kept. For a caller that decides on the status alone,
  // and for an answer whose end is only where the peer chooses (an event
  // stream left open). It sees the answer of every hop of a redirect
  // followed.
  BodyWatcher watch_body{};
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;  // in the order received
  std::string body;
  // The body instead, when the options ask for a secret body (wiped when
  // dropped).
  brelk::WipedBuffer secret_body;
  // Set when truncate_at_cap cut the body at the cap: the error the exchange
  // would otherwise have failed with.
  std::optional<HttpError> truncated;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ProxySettings;  // http/proxy.hpp

struct ClientOptions {
  // Extra trusted roots as PEM text. With replace_default_roots the platform
  // roots are not loaded at all (a PEM without certificates then means no
  // roots, and every TLS exchange fails verification).
  std::vector<std::string> extra_root_pems;
  bool replace_default_roots = false;
  // One deadline for the whole exchange (resolve, connect, TLS, write, read).
  std::chrono::milliseconds total_timeout{30000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t body_cap = 4u << 20;
  // Over the cap the exchange fails with BodyTooLarge, unless this is set:
  // then the first body_cap bytes are kept and Response::truncated says so.
  bool truncate_at_cap = false;
  // The body lands in Response::secret_body (for an answer that carries a
  // key), and no copy of it is left in memory the client frees: the bytes
  // read from the socket (the client's read buffer and body pieces, wiped
  // however the exchange ends) and, on TLS, OpenSSL's record buffer (every
  // TLS connection of the client has OpenSSL cleanse its plaintext once read,
  // whatever this option). The response's status line and header fields are
  // not wiped, nor `body` when this is not set.
  bool secret_body = false;
  // Redirects are returned to the caller unless it allows following them.
  unsigned max_redirects = 0;
  // Plain http:// to localhost, 127.0.0.0/8 or ::1.
  bool allow_plain_loopback = false;
  // How long a connection waits, kept alive, for the next exchange with the
  // same origin and the same trust settings (the pool is shared by every
  // client on one io_context); zero closes each connection after its
  // exchange. Below the 5 seconds after which common servers drop an idle
  // connection, so a pooled one is seldom found closed by its peer.
  std::chrono::milliseconds keep_alive_idle{4000};
  // The proxy https:// requests go through, in a CONNECT tunnel
  // (http/proxy.hpp); none, the default: every request goes direct. One
  // deadline still covers the whole exchange, the proxy's part included. A
  // tunnelled connection is not kept for another exchange.
  std::shared_ptr<const ProxySettings> proxy{};
};

// True when the host (as parsed, not text-matched) is localhost, in
// 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view url);

// Reads PEM text as the client reads each of extra_root_pems: the number of
// certificates in it, or the Tls error a client with these roots would fail
// with. For a caller that checks its roots when it is configured rather than
// at its first exchange.
std::expected<std::size_t, HttpError> read_root_pems(std::string_view pem);

// The scheme (as written) and host of a URL as the client reads it: host
// names lower-cased, IP literals in canonical form. Nothing when the URL does
// not parse, has no host, or its host name decodes to a control character or
// a space.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> url_parts(std::string_view url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  const ClientOptions& options() const { return options_; }

  boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

 private:
  ClientOptions options_;
};

// Runs one exchange on a private io_context (for synchronous callers).
std::expected<Response, HttpError> send_blocking(const Client& client, Request request);

}  // namespace vesk_http
