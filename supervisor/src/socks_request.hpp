// The agent's SOCKS5 greeting and CONNECT request, read a step at a time.
// The broker reads exactly wanted() bytes from its socket, hands them to
// feed(), and sends the method reply the greeting earns before it reads
// on. Nothing here touches a socket, so any byte sequence can be checked
// against the reader on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "supervisor/egress_broker.hpp"

namespace vesk_supervisor::egress_broker {

struct ConnectRequest {
  // The name as sent (invalid UTF-8 replaced), or the literal's text.
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t atyp = 0;
  std::optional<IpAddress> literal;
};

// A request the broker answers with `reply` and records as denied.
struct ProtocolRefusal {
  std::uint8_t reply = 0;
  std::uint8_t atyp = 0;
  std::string_view reason;
};

// Closed without a reply (or after the no-method reply) and without audit.
struct SilentEnd {};

using HandshakeOutcome = std::variant<SilentEnd, ConnectRequest, ProtocolRefusal>;

class SocksRequestReader {
 public:
  // No step reads more than this (a method list or a host name).
  static constexpr std::size_t kLongestStep = 255;

  // The byte count of the next step; zero is a step too (an empty method
  // list or host name). Meaningful only while there is no outcome.
  std::size_t wanted() const { return wanted_; }

  // The next step's bytes. A step of any other length than wanted(), or
  // one after the outcome, ends the handshake silently.
  void feed(std::span<const std::uint8_t> bytes);

  // Once the greeting is read: {5, 0} when it offers "no authentication",
  // otherwise {5, 0xFF}, after which the outcome is a silent end. Given out
  // once; the caller sends it before the next step.
  std::optional<std::array<std::uint8_t, 2>> take_method_reply();

  // Set when the handshake is over.
  const std::optional<HandshakeOutcome>& outcome() const { return outcome_; }

 private:
  enum class Step : std::uint8_t { Greeting, Methods, Header, Ipv4, Ipv6, NameLength, Name, Port, Done };

  void expect(Step step, std::size_t n) {
    step_ = step;
    wanted_ = n;
  }
  void finish(HandshakeOutcome outcome) {
    step_ = Step::Done;
    wanted_ = 0;
    outcome_ = std::move(outcome);
  }

  Step step_ = Step::Greeting;
  std::size_t wanted_ = 2;
  ConnectRequest request_;
  std::optional<std::array<std::uint8_t, 2>> method_reply_;
  std::optional<HandshakeOutcome> outcome_;
};

}  // namespace vesk_supervisor::egress_broker
