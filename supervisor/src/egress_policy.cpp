// Address rules of the egress broker: the canonical form of embedded IPv4,
// the reserved ranges, the start-time check of allowed_ips grants, and the
// endpoints a request matches.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/quote.hpp"
#include "core/class_manifest_egress.hpp"
#include "supervisor/egress_broker.hpp"
#include "url/url.hpp"

namespace vesk_supervisor::egress_broker {
namespace {

// Tried in this order; kept as text and parsed where used, so the table
// reads exactly as the networks are commonly written.
constexpr std::array<std::string_view, 7> kDenyV4 = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                                     "127.0.0.0/8",    "169.254.0.0/16", "100.64.0.0/10",
                                                     "0.0.0.0/8"};
constexpr std::array<std::string_view, 8> kDenyV6 = {"::1/128",  "fe80::/10", "fc00::/7", "::/128",
                                                     "fec0::/10", "ff00::/8",  "100::/64", "64:ff9b:1::/48"};
// IPv6 networks whose addresses canonicalize_ip turns into IPv4 ones: a
// grant inside them could never match.
constexpr std::array<std::string_view, 6> kEmbeddedV4 = {"::/96",        "::ffff:0:0/96", "::ffff:0:0:0/96",
                                                         "64:ff9b::/96", "64:ff9b:1::/48", "2002::/16"};

// Joins the bytes pairwise, high byte first, so that the prefixes below can be compared as the
// 16-bit groups of the written form: bytes 0x20 0x02 give 0x2002.
std::array<std::uint16_t, 8> segments(const asio::ip::address_v6::bytes_type& b) {
  std::array<std::uint16_t, 8> s{};
  for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  return s;
}

IpAddress v4_from(std::uint16_t hi, std::uint16_t lo) {
  // The high half is widened before the shift, because a 16-bit value would be promoted to a
  // signed int and 0xC0A8 << 16 does not fit in one. With hi 0xC0A8 and lo 0x0101 the result is
  // 192.168.1.1.
  return asio::ip::address_v4((static_cast<std::uint32_t>(hi) << 16) | lo);
}

// The address bytes, most significant first.
std::vector<std::uint8_t> address_bytes(const IpAddress& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Bits are counted from the most significant one, and zero bits compare equal. Both vectors must
// hold at least `bits` bits; network_contains ensures this by comparing families first, with
// prefixes that parse_network has bounded.
bool prefix_equal(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, shift = 7 - (i % 8);
    if (((a[byte] >> shift) & 1u) != ((b[byte] >> shift) & 1u)) return false;
  }
  return true;
}

IpAddress truncated(const IpNetwork& n) {
  auto bytes = address_bytes(n.address);
  for (unsigned i = n.prefix; i < bytes.size() * 8; ++i) bytes[i / 8] &= static_cast<std::uint8_t>(~(1u << (7 - (i % 8))));
  if (n.address.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), bytes.data(), b.size());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), bytes.data(), b.size());
  return asio::ip::address_v6(b);
}

// The whole of `n` must lie in a single range; overlapping one is not enough. The returned view
// points at the table's own text, so it can go straight into a message, and a table entry that
// fails to parse is passed over.
template <class Ranges>
std::optional<std::string_view> first_range_containing(const Ranges& ranges, const IpNetwork& n) {
  for (std::string_view r : ranges) {
    auto net = parse_network(r);
    if (net && network_contains(*net, n)) return r;
  }
  return std::nullopt;
}

IpNetwork host_network(const IpAddress& a) { return IpNetwork{a, a.is_v4() ? 32u : 128u}; }

}  // namespace

IpAddress canonicalize_ip(const IpAddress& address) {
  if (address.is_v4()) return address;
  const auto s = segments(address.to_v6().to_bytes());
  const bool first4_zero = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0;
  if (first4_zero && s[4] == 0 && (s[5] == 0 || s[5] == 0xFFFF)) return v4_from(s[6], s[7]);
  if (first4_zero && s[4] == 0xFFFF && s[5] == 0) return v4_from(s[6], s[7]);
  if (s[0] == 0x64 && s[1] == 0xFF9B && (s[2] == 0 || s[2] == 1) && s[3] == 0 && s[4] == 0 && s[5] == 0)
    return v4_from(s[6], s[7]);
  // Here the IPv4 address follows the first group instead of ending the address: 2002:c0a8:101::
  // becomes 192.168.1.1. The remaining groups are dropped.
  if (s[0] == 0x2002) return v4_from(s[1], s[2]);
  return address;
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  // One plus sign is accepted, so "/+8" reads as 8, while "/++8" fails at the digit test below.
  if (!len.empty() && len.front() == '+') len.remove_prefix(1);
  // Leading zeros are allowed, as in the manifest's own CIDR check.
  while (len.size() > 1 && len.front() == '0') len.remove_prefix(1);
  // Counted after the zeros are stripped, so "/0024" passes as 24 and "/000" as 0. Three digits
  // also cap the value at 999, which keeps the sum below from overflowing before the family's
  // limit is applied.
  if (len.empty() || len.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  // The whole text before the slash is the address: a NUL or anything
  // after the literal makes it none.
  auto ip = vesk_url::parse_ip_literal(addr);
  if (!ip) return std::nullopt;
  const auto bytes = vesk_url::address_bytes(*ip);
  if (ip->kind == vesk_url::HostKind::Ipv4) {
    if (prefix > 32) return std::nullopt;
    asio::ip::address_v4::bytes_type b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return IpNetwork{asio::ip::address_v4(b), prefix};
  }
  if (prefix > 128) return std::nullopt;
  asio::ip::address_v6::bytes_type b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return IpNetwork{asio::ip::address_v6(b), prefix};
}

bool network_contains(const IpNetwork& outer, const IpNetwork& inner) {
  if (outer.address.is_v4() != inner.address.is_v4()) return false;
  if (inner.prefix < outer.prefix) return false;
  return prefix_equal(address_bytes(outer.address), address_bytes(inner.address), outer.prefix);
}

bool network_contains(const IpNetwork& outer, const IpAddress& address) {
  return network_contains(outer, host_network(address));
}

bool in_deny_range(const IpAddress& address) {
  const IpNetwork n = host_network(address);
  return address.is_v4() ? first_range_containing(kDenyV4, n).has_value()
                         : first_range_containing(kDenyV6, n).has_value();
}

std::expected<void, brelk::Error> validate_cidr(std::string_view lane, std::string_view host, std::string_view entry) {
  const std::string where =
      "lane " + brelk::quoted(lane) + " host " + brelk::quoted(host) + ": allowed_ips entry " + brelk::quoted(entry);
  auto net = parse_network(entry);
  if (!net) return std::unexpected(brelk::Error(where + " does not parse as a CIDR"));
  const IpAddress base = truncated(*net);
  if (base != net->address)
    return std::unexpected(brelk::Error(where + " has host bits set beyond its /" + std::to_string(net->prefix) +
                           " prefix (did you mean " + base.to_string() + "/" + std::to_string(net->prefix) + "?)"));
  if (entry == "::/128" || entry == "0.0.0.0/8")
    return std::unexpected(
        brelk::Error(where + " can only ever authorize a loopback reach — did you mean 127.0.0.0/8 or ::1/128?"));
  const bool v4 = net->address.is_v4();
  if (!v4) {
    // Has to come before the reserved-range test: 64:ff9b:1::/48 is in both tables and would
    // otherwise be accepted as reserved.
    if (auto range = first_range_containing(kEmbeddedV4, *net))
      return std::unexpected(brelk::Error(where + " is inside " + std::string(*range) +
                             ", which canonicalize_ip always rewrites to a plain IPv4 address before any "
                             "allowed_ips comparison runs — this grant can never match a resolved address; grant "
                             "the equivalent IPv4 CIDR instead"));
  }
  const bool in_reserved = v4 ? first_range_containing(kDenyV4, *net).has_value()
                              : first_range_containing(kDenyV6, *net).has_value();
  // A reserved IPv6 network needs no floor, since the range containing it already limits its
  // width: fd00::/8 passes by way of fc00::/7. Outside the reserved ranges the floor only chooses
  // the message, as the next check would refuse the entry too.
  const unsigned floor = v4 ? 8u : (in_reserved ? 0u : 32u);
  if (net->prefix < floor)
    return std::unexpected(brelk::Error(where + " is broader than the /" + std::to_string(floor) + " floor"));
  if (!in_reserved)
    return std::unexpected(brelk::Error(where +
                           " is not inside a reserved/private range — allowed_ips exists to permit private "
                           "destinations, not to grant public ones"));
  return {};
}

// Stops at the first bad entry and returns its error, which names the lane, the host and the
// entry.
std::expected<void, brelk::Error> check_allowed_ips(const Lanes& lanes) {
  for (const auto& [name, lane] : lanes)
    for (const auto& endpoint : lane.endpoints)
      for (const auto& entry : endpoint.allowed_ips)
        if (auto ok = validate_cidr(name, endpoint.host, entry); !ok) return ok;
  return {};
}

// Collects matches from all lanes, in iteration order, and returns an empty vector if there are
// none. The pointers refer into `lanes`, so they hold only while that object lives and its
// endpoint lists are unchanged.
std::vector<const EgressEndpoint*> find_host_endpoints(const Lanes& lanes, std::string_view host,
                                                       std::uint16_t port) {
  std::vector<const EgressEndpoint*> out;
  for (const auto& [name, lane] : lanes)
    for (const auto& endpoint : lane.endpoints)
      if (endpoint.port == port && vesk_core::class_manifest::host_matches(endpoint.host, host))
        out.push_back(&endpoint);
  return out;
}

}  // namespace vesk_supervisor::egress_broker
