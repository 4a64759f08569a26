#include "ipc/messages/supervisor.hpp"

#include "messages_codec.hpp"

namespace vesk_ipc::messages::supervisor {

using detail::Reader;
using detail::Writer;

namespace {

struct EncodeVisitor {
  Encoded operator()(const StatusReport& m) const {
    Writer w(16);
    w.u64(m.uptime_secs);
    w.u64(m.reserved);
    return {type::kStatusReport, std::move(w).finish()};
  }
  Encoded operator()(const Acknowledged&) const { return {type::kAcknowledged, {}}; }
  Encoded operator()(const OperationalReply64& m) const {
    return u32s(type::kOperationalReply64, {m.first, m.second, m.third});
  }
  Encoded operator()(const OperationalReply65& m) const {
    return u32s(type::kOperationalReply65, {m.first, m.second, m.third, m.fourth});
  }
  Encoded operator()(const OperationalReply66&) const { return {type::kOperationalReply66, {}}; }
  Encoded operator()(const OperationalReply67& m) const { return u32s(type::kOperationalReply67, {m.value}); }
  Encoded operator()(const OperationalReply68& m) const { return u32s(type::kOperationalReply68, {m.value}); }
  Encoded operator()(const ErrorReply& m) const {
    Writer w(m.message.size());
    w.text(m.message);
    return {type::kErrorReply, std::move(w).finish()};
  }
  static Encoded u32s(std::uint8_t t, std::initializer_list<std::uint32_t> values) {
    Writer w(4 * values.size());
    for (std::uint32_t v : values) w.u32(v);
    return {t, std::move(w).finish()};
  }
};

SupervisorMessage request(SupervisorRequest r) { return SupervisorMessage{std::move(r)}; }
SupervisorMessage response(SupervisorResponse r) { return SupervisorMessage{std::move(r)}; }

}  // namespace

Encoded SupervisorResponse::encode() const { return std::visit(EncodeVisitor{}, value); }

std::expected<SupervisorMessage, IpcError> parse_supervisor_message(std::uint8_t t, Bytes body) {
  Reader r(body);
  switch (t) {
    case type::kStatusQuery: return request({StatusQuery{}});
    case type::kRestart: return request({Restart{}});
    case type::kBeginAuth: return request({BeginAuth{}});
    case type::kOperationalCommand49: return request({OperationalCommand49{}});
    case type::kOperationalCommand50: return request({OperationalCommand50{}});
    case type::kOperationalCommand51: return request({OperationalCommand51{}});
    case type::kShutdown:
      MSG_TRY(r.need(4));
      return request({Shutdown{r.u32()}});
    case type::kOperationalCommand48:
      return request({OperationalCommand48{{body.begin(), body.end()}}});
    case type::kOperationalCommand53:
      return request({OperationalCommand53{{body.begin(), body.end()}}});
    case type::kOperationalCommand52:
      if (!detail::is_utf8(body)) return std::unexpected(IpcError::invalid_payload("spiffe_id: invalid UTF-8"));
      return request({OperationalCommand52{r.text(body.size())}});
    case type::kStatusReport: {
      MSG_TRY(r.need(16));
      StatusReport m;
      m.uptime_secs = r.u64();
      m.reserved = r.u64();
      return response({m});
    }
    case type::kOperationalReply65: {
      MSG_TRY(r.need(16));
      OperationalReply65 m;
      m.first = r.u32();
      m.second = r.u32();
      m.third = r.u32();
      m.fourth = r.u32();
      return response({m});
    }
    case type::kOperationalReply64: {
      MSG_TRY(r.need(12));
      OperationalReply64 m;
      m.first = r.u32();
      m.second = r.u32();
      m.third = r.u32();
      return response({m});
    }
    case type::kAcknowledged: return response({Acknowledged{}});
    case type::kOperationalReply66: return response({OperationalReply66{}});
    case type::kOperationalReply67:
      MSG_TRY(r.need(4));
      return response({OperationalReply67{r.u32()}});
    case type::kOperationalReply68:
      MSG_TRY(r.need(4));
      return response({OperationalReply68{r.u32()}});
    case type::kErrorReply:
      if (!detail::is_utf8(body)) return response({ErrorReply{"unsupported"}});
      return response({ErrorReply{r.text(body.size())}});
    default: return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::supervisor
