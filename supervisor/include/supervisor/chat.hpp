// The chat frames a manager client and the agent process exchange through the
// supervisor: typed frames whose payload is one small JSON record. The same
// four types travel on both legs (manager to supervisor, supervisor to the
// agent's descriptor 3), with no hello on either.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "ipc/error.hpp"
#include "json/writer.hpp"

namespace vesk_supervisor::chat {

using vesk_ipc::IpcError;

inline constexpr std::uint8_t kPromptType = 0x62;  // manager to agent
inline constexpr std::uint8_t kDeltaType = 0x63;   // agent to manager: a partial answer
inline constexpr std::uint8_t kFinalType = 0x64;   // agent to manager: the answer; ends the turn
inline constexpr std::uint8_t kErrorType = 0x65;   // agent's error, or the supervisor's own notice

struct ChatPrompt {
  std::string text;
};
struct ChatDelta {
  std::string text;
};
struct ChatFinal {
  std::string text;
};
struct ChatError {
  std::string message;
};

// One parsed agent frame.
using AgentToManagerMessage = std::variant<ChatDelta, ChatFinal, ChatError>;

// Compact form: the one member and nothing else ({"text":"…"}).
void write_json(vesk_json::Writer& w, const ChatPrompt& r);
void write_json(vesk_json::Writer& w, const ChatDelta& r);
void write_json(vesk_json::Writer& w, const ChatFinal& r);
void write_json(vesk_json::Writer& w, const ChatError& r);

// Whether the record, written compactly, fits one chat frame: nothing, or
// MessageTooLarge (the would-be frame length, 65536). A body read in the
// lenient forms can grow when written again (the one-element array form
// gains the member's name), so a sender asks this of what it will write,
// not of what it received.
std::expected<void, IpcError> fits_frame(const ChatPrompt& r);

// Bodies are read leniently: the one member is required and must be a
// string, a repeat of it is refused, other members are skipped, and the
// one-element array form is accepted.
//
// Type 0x62 only; a bad body is InvalidPayload "ChatPrompt JSON: …"; another
// type logs a warning and is UnknownMessageType.
std::expected<ChatPrompt, IpcError> parse_manager_to_agent(std::uint8_t type, std::span<const std::uint8_t> payload);
// Types 0x63, 0x64 and 0x65; likewise.
std::expected<AgentToManagerMessage, IpcError> parse_agent_to_manager(std::uint8_t type,
                                                                      std::span<const std::uint8_t> payload);

}  // namespace vesk_supervisor::chat
