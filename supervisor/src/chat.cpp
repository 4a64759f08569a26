/*
 * Turns chat records into JSON and back, and decides which frame types are accepted in each
 * direction. One field table per record serves both reading and writing, so the two can't drift
 * apart. Incoming frames are chosen by their type byte first, and only then is the payload parsed;
 * an unknown type is logged and returned as an error without looking at the payload. Nothing here
 * does socket work or keeps state between calls.
 */
#include "supervisor/chat.hpp"

#include <string_view>

#include "common/log.hpp"
#include "ipc/framing.hpp"
#include "json/reader.hpp"

namespace vesk_supervisor::chat {
namespace {

constexpr std::string_view kLogTarget = "vesk_supervisor::chat";

// Each table ties a JSON key to the member it fills. Renaming a key here changes what is written
// as well as what is accepted.
const vesk_json::Field kPromptFields[] = {
    {"text", {}, vesk_json::Presence::Required, vesk_json::member<&ChatPrompt::text>}};
const vesk_json::Field kDeltaFields[] = {
    {"text", {}, vesk_json::Presence::Required, vesk_json::member<&ChatDelta::text>}};
const vesk_json::Field kFinalFields[] = {
    {"text", {}, vesk_json::Presence::Required, vesk_json::member<&ChatFinal::text>}};
const vesk_json::Field kErrorFields[] = {
    {"message", {}, vesk_json::Presence::Required, vesk_json::member<&ChatError::message>}};

constexpr vesk_json::RecordSpec kPromptSpec{"struct ChatPrompt", kPromptFields};
constexpr vesk_json::RecordSpec kDeltaSpec{"struct ChatDelta", kDeltaFields};
constexpr vesk_json::RecordSpec kFinalSpec{"struct ChatFinal", kFinalFields};
constexpr vesk_json::RecordSpec kErrorSpec{"struct ChatError", kErrorFields};

// One record from the payload, or InvalidPayload "{Name} JSON: {reader's text}".
template <class R>
std::expected<R, IpcError> read_body(std::span<const std::uint8_t> payload, const vesk_json::RecordSpec& spec,
                                     std::string_view name) {
  // The payload is viewed as text in place, not copied, so it must stay valid until the parse
  // returns. A failed parse drops the partly filled record.
  R out{};
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto done = vesk_json::parse_text(text, [&](vesk_json::Reader& r) { return vesk_json::read_record(r, out, spec); });
  if (!done) return std::unexpected(IpcError::invalid_payload(std::string(name) + " JSON: " + done.error().message()));
  return out;
}

}  // namespace

// One text each: nothing here can fail to be written.
void write_json(vesk_json::Writer& w, const ChatPrompt& r) { (void)vesk_json::write_record(w, r, kPromptSpec); }
void write_json(vesk_json::Writer& w, const ChatDelta& r) { (void)vesk_json::write_record(w, r, kDeltaSpec); }
void write_json(vesk_json::Writer& w, const ChatFinal& r) { (void)vesk_json::write_record(w, r, kFinalSpec); }
void write_json(vesk_json::Writer& w, const ChatError& r) { (void)vesk_json::write_record(w, r, kErrorSpec); }

// Writes the prompt for real and measures it, because escaping makes the JSON longer than the
// text: a"b is 3 bytes but becomes {"text":"a\"b"}, which is 15. The 16 spare bytes reserved cover
// the 11 of the wrapping; escapes may need more.
std::expected<void, IpcError> fits_frame(const ChatPrompt& r) {
  vesk_json::Writer w;
  w.reserve(r.text.size() + 16);
  write_json(w, r);
  std::string text = std::move(w).take();
  // The length is read before the wipe, since the check below needs only the number.
  const std::size_t len = text.size();
  vesk_json::wipe_text(text);
  return vesk_ipc::framing::fits_frame(len);
}

std::expected<ChatPrompt, IpcError> parse_manager_to_agent(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (type == kPromptType) return read_body<ChatPrompt>(payload, kPromptSpec, "ChatPrompt");
  brelk::log::warn(kLogTarget, "rejected unknown message type on Manager->Agent chat channel",
                   {brelk::log::field("msg_type", unsigned{type})});
  return std::unexpected(IpcError::unknown_message_type(type));
}

std::expected<AgentToManagerMessage, IpcError> parse_agent_to_manager(std::uint8_t type,
                                                                      std::span<const std::uint8_t> payload) {
  // Lifts each parser's own result type into the common variant, moving the record or the error
  // across.
  auto wrap = [](auto parsed) -> std::expected<AgentToManagerMessage, IpcError> {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return AgentToManagerMessage(std::move(*parsed));
  };
  switch (type) {
    case kDeltaType:
      return wrap(read_body<ChatDelta>(payload, kDeltaSpec, "ChatDelta"));
    case kFinalType:
      return wrap(read_body<ChatFinal>(payload, kFinalSpec, "ChatFinal"));
    case kErrorType:
      return wrap(read_body<ChatError>(payload, kErrorSpec, "ChatError"));
    default:
      brelk::log::warn(kLogTarget, "rejected unknown message type on Agent->Manager chat channel",
                       {brelk::log::field("msg_type", unsigned{type})});
      return std::unexpected(IpcError::unknown_message_type(type));
  }
}

}  // namespace vesk_supervisor::chat
