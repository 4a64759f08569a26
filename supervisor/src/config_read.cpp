/*
 * Turns the text of a TOML configuration into a SupervisorConfig. The text is parsed with toml++,
 * the tree is flattened into the tokens of the json/ reader, and that reader fills the records
 * from the field tables below, nested records through their own json_read. Line and column travel
 * with the tokens, so a failure comes back as a ParseFailure that can point into the text.
 * Environment overrides and validate() come later, in the config loader.
 */
#include "config_read.hpp"

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "json/reader.hpp"

// The value readers of the two types the json/ reader has none for. They
// live in its namespace, where its optional<T> reader finds them.
namespace vesk_json {

// Takes any string as a path, whether or not something is there; `out` keeps its old value when no
// string can be read.
bool json_read(Reader& r, std::filesystem::path& out) {
  std::string text;
  if (!r.read_string(text, "path string")) return false;
  out = std::move(text);
  return true;
}

}  // namespace vesk_json

namespace vesk_supervisor::config {
namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::Token;
using vesk_json::TokenKind;
using vesk_json::custom;
using vesk_json::member;

// The key of the one-key table a date-time is read as: never a bare TOML key,
// so it can match no field.
constexpr std::string_view kDateTimeKey = "<date-time>";

// --- toml++ to tokens ----------------------------------------------------------

void push(std::vector<Token>& out, TokenKind kind, const toml::source_position& at) {
  Token t;
  t.kind = kind;
  t.line = at.line;
  t.first_column = at.column;
  t.last_column = at.column;
  out.push_back(std::move(t));
}

// Turns the parsed document into tokens. Every text the configuration holds
// passes here, so here alone a text holding a NUL is refused, naming its
// key: a daemon given it in its environment or its arguments would see the
// text cut short at the NUL (org_id = "acme\u0000other" would reach it as
// "acme").
class Emitter {
 public:
  explicit Emitter(std::vector<Token>& out) : out_(out) {}

  void table(const toml::table& table);
  // The first text found holding a NUL.
  std::optional<ParseFailure>& nul() { return nul_; }

 private:
  void value(const toml::node& node);
  void refuse_nul(std::string what, const toml::source_position& at) {
    // The first find wins. The walk still runs to its end, as it has no way to report a failure;
    // the caller asks nul() afterwards and drops the tokens.
    if (nul_) return;
    nul_ = ParseFailure{fmt::format("{} holds a NUL character (U+0000), which no configured text may contain: a "
                                    "daemon given it would see the text cut short there; remove it",
                                    std::move(what)),
                        at.line, at.column};
  }
  std::string where() const { return where_.empty() ? std::string("the top level") : "`" + where_ + "`"; }

  std::vector<Token>& out_;
  std::string where_;  // the key path of the value being emitted: "agents[0].agent_id"
  std::optional<ParseFailure> nul_;
};

void Emitter::table(const toml::table& table) {
  push(out_, TokenKind::BeginObject, table.source().begin);
  // toml++ keeps a table's keys sorted by name; the reader walks them in the
  // order they stand in the file.
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  members.reserve(table.size());
  for (auto&& [name, node] : table) members.emplace_back(&name, &node);
  auto position = [](const std::pair<const toml::key*, const toml::node*>& m) {
    // A line of 0 means the key has no position of its own; the value's start then stands in for
    // it, or the key would sort before all others.
    return m.first->source().begin.line != 0 ? m.first->source().begin : m.second->source().begin;
  };
  std::stable_sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
    const auto& pa = position(a);
    const auto& pb = position(b);
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  // Each member appends to the path and cuts it back to this length: inside `agents[0]` the path
  // grows to `agents[0].agent_id` and returns to `agents[0]` before the next key.
  const std::size_t outer = where_.size();
  for (const auto& member : members) {
    const auto& [k, v] = member;
    push(out_, TokenKind::Key, position(member));
    out_.back().text = std::string(k->str());
    // Checked before the key joins the path, so the message names the table around it and does not
    // itself carry the NUL.
    if (k->str().find('\0') != std::string_view::npos) refuse_nul("a key in " + where(), position(member));
    if (!where_.empty()) where_ += '.';
    where_ += k->str();
    value(*v);
    where_.resize(outer);
  }
  push(out_, TokenKind::EndObject, table.source().end);
}

void Emitter::value(const toml::node& node) {
  const auto& at = node.source().begin;
  switch (node.type()) {
    case toml::node_type::table:
      return table(*node.as_table());
    case toml::node_type::array: {
      push(out_, TokenKind::BeginArray, at);
      // The same append and cut back as for a table's keys, with the index counted from 0: the
      // second element of `agents` is `agents[1]`.
      const std::size_t outer = where_.size();
      std::size_t index = 0;
      for (const auto& e : *node.as_array()) {
        where_ += fmt::format("[{}]", index++);
        value(e);
        where_.resize(outer);
      }
      return push(out_, TokenKind::EndArray, node.source().end);
    }
    case toml::node_type::string:
      push(out_, TokenKind::String, at);
      out_.back().text = node.as_string()->get();
      if (out_.back().text.find('\0') != std::string::npos) refuse_nul("the value of " + where(), at);
      return;
    case toml::node_type::integer: {
      // The reader has separate tokens for the two signs, each with its own field: -1 goes out as
      // Negative in `i`, 0 and above as Unsigned in `u`. The cast loses nothing, since v is not
      // negative there.
      const std::int64_t v = node.as_integer()->get();
      if (v < 0) {
        push(out_, TokenKind::Negative, at);
        out_.back().i = v;
      } else {
        push(out_, TokenKind::Unsigned, at);
        out_.back().u = static_cast<std::uint64_t>(v);
      }
      return;
    }
    case toml::node_type::floating_point:
      push(out_, TokenKind::Float, at);
      out_.back().f = node.as_floating_point()->get();
      return;
    case toml::node_type::boolean:
      return push(out_, node.as_boolean()->get() ? TokenKind::True : TokenKind::False, at);
    default: {
      // A date, time or date-time: a table of one key holding its text, so
      // that it is described as a map and matches no field.
      std::ostringstream text;
      node.visit([&text](const auto& v) { text << v; });
      push(out_, TokenKind::BeginObject, at);
      push(out_, TokenKind::Key, at);
      out_.back().text = std::string(kDateTimeKey);
      push(out_, TokenKind::String, at);
      out_.back().text = text.str();
      return push(out_, TokenKind::EndObject, at);
    }
  }
}

// --- Value readers -------------------------------------------------------------

bool read_auth_uuid(Reader& r, AgentConfig& out) {
  constexpr std::string_view kExpected = "a formatted UUID string";
  const auto kind = r.peek().kind;
  if (r.failed()) return false;
  if (kind == TokenKind::BeginArray) return r.read_byte_array(out.auth_uuid.bytes, kExpected);
  if (kind != TokenKind::String) return r.invalid_type(kExpected);
  Token t = r.take();
  auto uuid = brelk::Uuid::parse(t.text);
  // The string has already been taken, so the failure is reported at its saved token, not at
  // whatever comes next.
  if (!uuid) return r.fail_at(t, "UUID parsing failed: " + uuid.error().message());
  out.auth_uuid = *uuid;
  return true;
}

// One key as a string, or a list of them.
bool read_pinned_keys(Reader& r, RegistrationConfig& out) {
  const auto kind = r.peek().kind;
  if (r.failed()) return false;
  // Both forms end as a list, and the keys given replace what the record held: a single "ab"
  // becomes a list of one. The text is not checked to be hex here.
  out.pinned_as_verify_keys_hex.clear();
  if (kind == TokenKind::String) {
    out.pinned_as_verify_keys_hex.push_back(r.take().text);
    return true;
  }
  if (kind != TokenKind::BeginArray) return r.invalid_type("a hex string or a list of hex strings");
  return vesk_json::json_read(r, out.pinned_as_verify_keys_hex);
}

// --- Record tables -------------------------------------------------------------

constexpr Presence kRequired = Presence::Required;
// TOML has no null: an optional key is absent or has a value, and an absent
// one (also at the end of a positional form) keeps the record's default.
constexpr Presence kOptional = Presence::Default;

// One row per key: its name in the file, other names it may have, whether it must be present, and
// the reader that stores it. The name is also what a missing-key message quotes, and the config
// loader cuts it out of there to word its own.
const Field kEibFields[] = {
    {"eib_bin", {}, kRequired, member<&EibConfig::eib_bin>},
    {"state_dir", {}, kRequired, member<&EibConfig::state_dir>},
    {"authenticator_uid", {}, kOptional, member<&EibConfig::authenticator_uid>},
    {"assembler_uid", {}, kOptional, member<&EibConfig::assembler_uid>},
    {"supervisor_uid", {}, kOptional, member<&EibConfig::supervisor_uid>},
};
constexpr RecordSpec kEib{"struct EibConfig", kEibFields};

const Field kAttachFields[] = {
    {"attach_bin", {}, kRequired, member<&AttachConfig::attach_bin>},
};
constexpr RecordSpec kAttach{"struct AttachConfig", kAttachFields, /*closed=*/true};

}  // namespace

// These stand outside the unnamed namespace, in that of the record types, so that
// argument-dependent lookup can find them when another record holds one of these as a member.
bool json_read(Reader& r, EibConfig& out) { return vesk_json::read_record(r, out, kEib); }
bool json_read(Reader& r, AttachConfig& out) { return vesk_json::read_record(r, out, kAttach); }

namespace {

// A member<> reader works on the one member its pointer names; a custom<> reader gets the whole
// record and sets the member itself, as auth_uuid needs for its two forms.
const Field kAgentFields[] = {
    {"agent_id", {}, kRequired, member<&AgentConfig::agent_id>},
    {"auth_uuid", {}, kRequired, custom<&read_auth_uuid>},
    {"subject_user_id", {}, kOptional, member<&AgentConfig::subject_user_id>},
    {"auto_register", {}, kOptional, member<&AgentConfig::auto_register>},
    {"agent_class", {}, kRequired, member<&AgentConfig::agent_class>},
    {"pool_size", {}, kRequired, member<&AgentConfig::pool_size>},
    {"max_assemblers", {}, kRequired, member<&AgentConfig::max_assemblers>},
    {"multicall_bin", {}, kOptional, member<&AgentConfig::multicall_bin>},
    {"auth_bin", {}, kRequired, member<&AgentConfig::auth_bin>},
    {"tqs_precompute_bin", {}, kRequired, member<&AgentConfig::tqs_precompute_bin>},
    {"tqs_jit_bin", {}, kRequired, member<&AgentConfig::tqs_jit_bin>},
    {"assembler_bin", {}, kRequired, member<&AgentConfig::assembler_bin>},
    {"agent_bin", {}, kRequired, member<&AgentConfig::agent_bin>},
    {"eib", {}, kOptional, member<&AgentConfig::eib>},
    {"attach", {}, kOptional, member<&AgentConfig::attach>},
    {"cred_uid", {}, kOptional, member<&AgentConfig::cred_uid>},
    {"llm_uid", {}, kOptional, member<&AgentConfig::llm_uid>},
    {"subject_os_uid", {}, kOptional, member<&AgentConfig::subject_os_uid>},
    {"class_manifest_path", {}, kOptional, member<&AgentConfig::class_manifest_path>},
    {"workload_image_digest", {}, kOptional, member<&AgentConfig::workload_image_digest>},
    {"env_passthrough", {}, kOptional, member<&AgentConfig::env_passthrough>},
};
constexpr RecordSpec kAgent{"struct AgentConfig", kAgentFields};

// The keys of an agent without agent_id, auth_uuid, subject_user_id and auto_register. The rest
// are listed in both tables with the same presence, so a key added for agents and templates alike
// needs a row in each.
const Field kTemplateFields[] = {
    {"agent_class", {}, kRequired, member<&AgentTemplate::agent_class>},
    {"multicall_bin", {}, kOptional, member<&AgentTemplate::multicall_bin>},
    {"auth_bin", {}, kRequired, member<&AgentTemplate::auth_bin>},
    {"tqs_precompute_bin", {}, kRequired, member<&AgentTemplate::tqs_precompute_bin>},
    {"tqs_jit_bin", {}, kRequired, member<&AgentTemplate::tqs_jit_bin>},
    {"assembler_bin", {}, kRequired, member<&AgentTemplate::assembler_bin>},
    {"agent_bin", {}, kRequired, member<&AgentTemplate::agent_bin>},
    {"pool_size", {}, kRequired, member<&AgentTemplate::pool_size>},
    {"max_assemblers", {}, kRequired, member<&AgentTemplate::max_assemblers>},
    {"eib", {}, kOptional, member<&AgentTemplate::eib>},
    {"attach", {}, kOptional, member<&AgentTemplate::attach>},
    {"cred_uid", {}, kOptional, member<&AgentTemplate::cred_uid>},
    {"llm_uid", {}, kOptional, member<&AgentTemplate::llm_uid>},
    {"subject_os_uid", {}, kOptional, member<&AgentTemplate::subject_os_uid>},
    {"class_manifest_path", {}, kOptional, member<&AgentTemplate::class_manifest_path>},
    {"workload_image_digest", {}, kOptional, member<&AgentTemplate::workload_image_digest>},
    {"env_passthrough", {}, kOptional, member<&AgentTemplate::env_passthrough>},
};
constexpr RecordSpec kTemplate{"struct AgentTemplate", kTemplateFields, /*closed=*/true};

// Second names for three registration keys: `as_url` fills auth_server_url just as the full name
// does.
constexpr std::string_view kAsUrl[] = {"as_url"};
constexpr std::string_view kAdminAuthUrl[] = {"admin_auth_url"};
constexpr std::string_view kPinnedIk[] = {"pinned_ik_sp_hex"};
// The whole section may be left out of the file, but once it is there the first three keys must be
// too.
const Field kRegistrationFields[] = {
    {"auth_server_url", kAsUrl, kRequired, member<&RegistrationConfig::auth_server_url>},
    {"admin_authenticator_url", kAdminAuthUrl, kRequired, member<&RegistrationConfig::admin_authenticator_url>},
    {"pinned_as_verify_keys_hex", kPinnedIk, kRequired, custom<&read_pinned_keys>},
    {"policy_bundle_path", {}, kOptional, member<&RegistrationConfig::policy_bundle_path>},
    {"policy_verify_key_hex", {}, kOptional, member<&RegistrationConfig::policy_verify_key_hex>},
    {"keystore_mode", {}, kOptional, member<&RegistrationConfig::keystore_mode>},
    {"keystore_dir", {}, kOptional, member<&RegistrationConfig::keystore_dir>},
};
constexpr RecordSpec kRegistration{"struct RegistrationConfig", kRegistrationFields};

const Field kOrchestratorFields[] = {
    {"socket_dir", {}, kRequired, member<&OrchestratorConfig::socket_dir>},
    {"idp_endpoint", {}, kRequired, member<&OrchestratorConfig::idp_endpoint>},
    {"zeroize_timer_secs", {}, kRequired, member<&OrchestratorConfig::zeroize_timer_secs>},
    {"orch_bin", {}, kOptional, member<&OrchestratorConfig::orch_bin>},
    {"multicall_bin", {}, kOptional, member<&OrchestratorConfig::multicall_bin>},
};
constexpr RecordSpec kOrchestrator{"struct OrchestratorConfig", kOrchestratorFields};

}  // namespace

bool json_read(Reader& r, AgentConfig& out) { return vesk_json::read_record(r, out, kAgent); }
bool json_read(Reader& r, AgentTemplate& out) { return vesk_json::read_record(r, out, kTemplate); }
bool json_read(Reader& r, RegistrationConfig& out) { return vesk_json::read_record(r, out, kRegistration); }
bool json_read(Reader& r, OrchestratorConfig& out) { return vesk_json::read_record(r, out, kOrchestrator); }

namespace {

constexpr std::string_view kAdminKeyAlias[] = {"class_manifest_admin_key_hex"};
// Only orchestrator and ipc_dir are required, so a file without agents or templates still reads;
// whether such a configuration will do is not decided here.
const Field kSupervisorFields[] = {
    {"employee_id", {}, kOptional, member<&SupervisorConfig::employee_id>},
    {"org_id", {}, kOptional, member<&SupervisorConfig::org_id>},
    {"agents", {}, kOptional, member<&SupervisorConfig::agents>},
    {"orchestrator", {}, kRequired, member<&SupervisorConfig::orchestrator>},
    {"ipc_dir", {}, kRequired, member<&SupervisorConfig::ipc_dir>},
    {"registration", {}, kOptional, member<&SupervisorConfig::registration>},
    {"class_manifest_admin_verify_key_hex", kAdminKeyAlias, kOptional,
     member<&SupervisorConfig::class_manifest_admin_verify_key_hex>},
    {"agent_templates", {}, kOptional, member<&SupervisorConfig::agent_templates>},
    {"manifest_dir", {}, kOptional, member<&SupervisorConfig::manifest_dir>},
    {"control_plane_uid", {}, kOptional, member<&SupervisorConfig::control_plane_uid>},
};
constexpr RecordSpec kSupervisor{"struct SupervisorConfig", kSupervisorFields};

// With missing_field_at_open a missing key is reported where its table opens. The config loader
// relies on this: it takes the line at that position to be the table's header and names it in its
// message.
constexpr vesk_json::Dialect kToml{.missing_field_at_open = true, .extra_elements_ignored = true};

}  // namespace

std::expected<SupervisorConfig, ParseFailure> parse_config_text(std::string_view text) {
  std::vector<Token> tokens;
  try {
    // `root` lives only until the end of the try block; the tokens hold copies of its texts, so
    // they can be read after it is gone.
    toml::table root = toml::parse(text);
    Emitter emitter(tokens);
    // Even an empty document gives a BeginObject and an EndObject, so tokens.front() below has a
    // token to change.
    emitter.table(root);
    // Stops before any record is read, so a NUL is reported ahead of a missing key or a wrong type
    // elsewhere in the file.
    if (emitter.nul()) return std::unexpected(std::move(*emitter.nul()));
  } catch (const toml::parse_error& e) {
    // The last value marks a syntax error. The config loader looks for a missing key only in
    // failures without the mark.
    return std::unexpected(
        ParseFailure{std::string(e.description()), e.source().begin.line, e.source().begin.column, true});
  }
  // The root table has no position: a key missing from it is reported
  // against the top level, never against the table that happens to open
  // the file.
  tokens.front().line = tokens.front().first_column = tokens.front().last_column = 0;
  SupervisorConfig out;
  auto done = vesk_json::parse_tokens(tokens, kToml,
                                      [&out](Reader& r) { return vesk_json::read_record(r, out, kSupervisor); });
  if (!done) return std::unexpected(ParseFailure{std::move(done.error().text), done.error().line, done.error().column});
  return out;
}

std::string describe_parse_failure(std::string_view text, const ParseFailure& failure) {
  if (failure.line == 0) return failure.message;
  std::string_view line = text;
  for (std::uint32_t n = 1; n < failure.line; ++n) {
    auto lf = line.find('\n');
    if (lf == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(lf + 1);
  }
  line = line.substr(0, line.find('\n'));
  // A CRLF file leaves the carriage return on the line, and printing it would send a terminal's
  // cursor back over the excerpt.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string number = std::to_string(failure.line);
  const std::string gutter(number.size(), ' ');
  // Columns count from 1. Column 0 must not be decremented, as the unsigned result would wrap to a
  // huge count of spaces.
  const std::size_t caret = failure.column > 0 ? failure.column - 1 : 0;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", failure.line,
                     failure.column, gutter, number, line, gutter, std::string(caret, ' '), failure.message);
}

}  // namespace vesk_supervisor::config
