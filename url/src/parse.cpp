// The basic URL parser of the WHATWG URL Standard for an absolute URL (no
// base, no state override), on UTF-8 bytes: every byte above 0x7F is in each
// percent-encode set, so encoding byte by byte gives the encoding of the code
// point.
#include "url/url.hpp"

#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "common/wiping.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "fail.hpp"

namespace vesk_url {

namespace {

using detail::fail;

// DEL (0x7F) and the bytes above it count as controls here. The other sets build on this one. '%'
// is in none of them, so an escape already in the input passes through unchanged, and so does a
// malformed one such as "%zz".
bool c0_control_set(unsigned char c) { return c <= 0x1F || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Written byte by byte (no formatted temporary): user information may be a
// password.
template <class Set>
void encode_into(std::string& out, unsigned char c, Set in_set) {
  if (in_set(c)) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Folds `a` alone, so `b` must already be lower case, as the literals in the dot tests are.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != b[i]) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) { return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e"); }

// States of parse_against. NoScheme, Relative and RelativeSlash are reached only when a base was
// given, which is why their code dereferences it without a check.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, Relative, RelativeSlash, SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host, Port, PathStart, Path, OpaquePath, Query, Fragment,
};

// The parser's working copies of the input may hold a password: wiped
// whatever way the parse ends.
struct WipedOnExit {
  std::string& a;
  std::string& b;
  ~WipedOnExit() {
    brelk::wipe_string(a);
    brelk::wipe_string(b);
  }
};

constexpr std::string_view kNoScheme = "URL has no scheme (write it absolute, e.g. https://host/path)";

}  // namespace

// Compares exactly, so the scheme must be in lower case; the parser lowers it while reading. For
// these schemes the parser demands a host and treats a backslash as a slash.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

namespace {

// The basic URL parser without a state override, against `base` when one is
// given (only a base that parsed itself, so never a file: URL).
std::expected<Url, UrlError> parse_against(std::string_view raw, const Url* base) {
  if (!brelk::is_valid_utf8(raw)) return fail(UrlErrorPart::Encoding, "URL is not valid UTF-8");
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  // The result cannot be longer than `raw`, so the appends below never reallocate and leave no
  // stray copy for the wipe to miss.
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // Must be declared after both strings: destruction runs in reverse, so the wipe happens while
  // they are still alive.
  WipedOnExit wiped{in, buffer};
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = in.size();
  // Bytes come back as 0 to 255, so the -1 for a position outside the input cannot be mistaken for
  // a byte.
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1;
  };
  auto remaining_starts = [&](std::ptrdiff_t p, char c) { return at(p + 1) == static_cast<unsigned char>(c); };
  auto start_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query.emplace();
      state = State::Query;
    } else {
      url.fragment.emplace();
      state = State::Fragment;
    }
  };

  // Signed: a state may step back before the first byte (an empty input
  // read against a base, or a scheme that was no scheme).
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool eof = c == -1;
    // Taken before the state runs. A state that sets url.scheme in this same turn has to ask
    // url.special() again.
    const bool special = url.special();
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else if (base != nullptr) {
          state = State::NoScheme;
          --p;
        } else {
          return fail(UrlErrorPart::Scheme, std::string(kNoScheme));
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") return fail(UrlErrorPart::Scheme, "file: URLs are not supported");
          // Against an https base, "https:rel" is a relative path, while "http:rel" names the host
          // "rel".
          if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            url.path.emplace_back();
            state = State::OpaquePath;
          }
        } else if (base != nullptr) {
          // Not a scheme after all: the whole input is relative.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        } else {
          return fail(UrlErrorPart::Scheme, std::string(kNoScheme));
        }
        break;
      case State::NoScheme:
        if (base->opaque_path) {
          // An opaque path has no segments to resolve against, so just a fragment can be applied:
          // "#f" on "mailto:a@b" gives "mailto:a@b#f". An empty reference is refused here too.
          if (c != '#') return fail(UrlErrorPart::Reference, "a relative URL cannot be resolved against a base without a path");
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment.emplace();
          state = State::Fragment;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Start from the whole base except its fragment, then drop what the reference replaces.
          // An empty reference changes nothing more; "z" against /x/y?q loses the query and "y"
          // and ends as /x/z.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            if (!url.path.empty()) url.path.pop_back();
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/')) ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // The earlier '@' turned out to belong to the credentials. In "a@b@h" the second '@'
          // finds "b" buffered, makes it "%40b", and the user name becomes "a%40b".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // The first ':' separates and is dropped; later ones are encoded, so "u:p:q@h" gives
            // user "u" and password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, b, userinfo_set);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(UrlErrorPart::Host, "URL has credentials but no host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address, so in "[::1]:8080" the one after ']'
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(UrlErrorPart::Host, "URL has a port but no host");
          auto h = parse_host(buffer, special);
          if (!h) return std::unexpected(h.error());
          url.host = std::move(*h);
          buffer.clear();
          state = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail(UrlErrorPart::Host, "URL has no host");
          auto h = parse_host(buffer, special);
          if (!h) return std::unexpected(h.error());
          url.host = std::move(*h);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after every digit, so the 32-bit value cannot overflow however long the
              // text is: 99999999999999 is refused at its fifth digit.
              if (port > 65535) return fail(UrlErrorPart::Port, fmt::format("port {} is out of range (at most 65535)", brelk::quoted(buffer)));
            }
            // Leading zeros vanish in the number: "080" under http is 80, the default, and is not
            // stored. A scheme without a default keeps its port, since an empty optional never
            // equals a number.
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(UrlErrorPart::Port, fmt::format("invalid port: {} is not a digit", brelk::quoted_char(std::string(1, static_cast<char>(c)))));
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            // A closing dot segment names a directory, so an empty segment stands for the final
            // slash: "/a/b/.." gives "/a/". At the root there is nothing to remove, and ".." has
            // no further effect.
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?' || c == '#') start_query_or_fragment(c);
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;
      case State::OpaquePath:
        if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (!eof) {
          encode_into(url.path.back(), static_cast<unsigned char>(c), c0_control_set);
        }
        break;
      case State::Query:
        if (c == '#' || eof) {
          // url.query must already hold a value here; the transitions into Query see to that with
          // emplace().
          for (unsigned char b : buffer) encode_into(*url.query, b, special ? special_query_set : query_set);
          buffer.clear();
          if (c == '#') start_query_or_fragment(c);
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (!eof) encode_into(*url.fragment, static_cast<unsigned char>(c), fragment_set);
        break;
    }
    // `eof` was read before the state ran. If that state moved p back, the next one must still see
    // the end, as Host does after Authority. The loop stops once a state leaves p at the end.
    if (eof && p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

}  // namespace

std::expected<Url, UrlError> parse(std::string_view input) { return parse_against(input, nullptr); }

std::expected<Url, UrlError> parse(std::string_view input, const Url& base) { return parse_against(input, &base); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  // Each segment brings its own leading slash: {"a", ""} gives "/a/", and an empty list gives "".
  for (const auto& s : path) out += "/" + s;
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::path_and_query() const {
  std::string out = pathname();
  if (out.empty()) out = "/";
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host.serialize();
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob" && opaque_path) {
    auto inner = parse(path.front());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.serialize();
    if (port) out += fmt::format(":{}", *port);
    return out;
  }
  return "null";
}

std::string canonicalize(const Url& url) {
  if (!url.has_host()) return "";
  std::string out = url.scheme + "://" + url.host.serialize();
  if (url.port) out += fmt::format(":{}", *url.port);
  std::string path = url.opaque_path ? std::string() : url.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

}  // namespace vesk_url
