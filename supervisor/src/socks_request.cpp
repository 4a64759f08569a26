/*
 * Parses a SOCKS5 handshake as a state machine fed one step at a time. Each step either names the
 * next one and its byte count through expect(), or ends the handshake through finish(). The path
 * runs from greeting and methods to the header, then a literal address or a length-prefixed name,
 * and last the port.
 */
#include "socks_request.hpp"

#include <cstring>
#include <utility>

#include "common/utf8.hpp"

namespace vesk_supervisor::egress_broker {
namespace {

// The address of a literal step's bytes, which are exactly its size.
template <class Address>
IpAddress literal_address(std::span<const std::uint8_t> b) {
  typename Address::bytes_type a{};
  std::memcpy(a.data(), b.data(), a.size());
  return Address(a);
}

}  // namespace

void SocksRequestReader::feed(std::span<const std::uint8_t> b) {
  if (step_ == Step::Done) return;
  // Every fixed index below relies on this check, as does the copy in literal_address.
  if (b.size() != wanted_) return finish(SilentEnd{});
  switch (step_) {
    case Step::Greeting:
      if (b[0] != 0x05) return finish(SilentEnd{});
      // Bytes 05 02 ask for a two-byte method list; 05 00 asks for an empty one, which then offers
      // no usable method.
      return expect(Step::Methods, b[1]);
    case Step::Methods: {
      bool no_auth = false;
      for (const std::uint8_t m : b) no_auth = no_auth || m == 0x00;
      // Stored before the refusal is decided, so the caller can still send {5, 0xFF} after the
      // handshake has ended.
      method_reply_ = std::array<std::uint8_t, 2>{0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
      if (!no_auth) return finish(SilentEnd{});
      return expect(Step::Header, 4);
    }
    case Step::Header: {
      // Version, command, reserved (not checked), address type.
      if (b[0] != 0x05) return finish(SilentEnd{});
      const std::uint8_t atyp = b[3];
      if (b[1] != 0x01) return finish(ProtocolRefusal{kRepCmdNotSupported, atyp, "cmd_not_supported"});
      request_.atyp = atyp;
      if (atyp == 0x01) return expect(Step::Ipv4, 4);
      if (atyp == 0x04) return expect(Step::Ipv6, 16);
      if (atyp == 0x03) return expect(Step::NameLength, 1);
      return finish(ProtocolRefusal{kRepAtypNotSupported, atyp, "atyp_not_supported"});
    }
    case Step::Ipv4:
    case Step::Ipv6:
      request_.literal = step_ == Step::Ipv4 ? literal_address<boost::asio::ip::address_v4>(b)
                                             : literal_address<boost::asio::ip::address_v6>(b);
      request_.host = request_.literal->to_string();
      return expect(Step::Port, 2);
    case Step::NameLength:
      // A zero length is accepted and leads to an empty host.
      return expect(Step::Name, b[0]);
    case Step::Name:
      request_.host = brelk::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return expect(Step::Port, 2);
    case Step::Port:
      // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
      request_.port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      return finish(std::move(request_));
    case Step::Done:
      return;
  }
}

std::optional<std::array<std::uint8_t, 2>> SocksRequestReader::take_method_reply() {
  return std::exchange(method_reply_, std::nullopt);
}

}  // namespace vesk_supervisor::egress_broker
