/*
 * Builds the table that maps a tool name to its upstream route and answers lookups against it. The
 * table comes either from a JSON file, read as bytes and decoded through the record specs below,
 * or from a signed class manifest, whose entitled tools are copied in. Both sources fill the same
 * map, which derive_request searches for each call. A name the map lacks is an error, not a
 * default route.
 */
#include "mcp_attach_proxy/routing.hpp"

#include <fmt/format.h>

#include "common/quote.hpp"
#include "json/reader.hpp"

namespace vesk_mcp_attach_proxy::routing {

std::string AttachRoutingError::message() const {
  // value_ holds the refused method for this kind and the refused tool name otherwise, so the kind
  // decides how it is worded.
  if (kind_ == Kind::NotAToolCall)
    return fmt::format("method {} is not tools/call; the attach proxy only mints for tool invocations",
                       brelk::quoted_head(value_));
  // The caller's name, of any length: quoted as far as a message should.
  return fmt::format("no client routing-config entry for tool {} (fail-closed)", brelk::quoted_head(value_));
}

std::string ConfigError::message() const {
  return fmt::format("{} route table {}: {}", kind_ == Kind::Io ? "reading" : "parsing", path_, error_);
}

std::expected<RoutedToolCall, AttachRoutingError> AttachRoutingConfig::derive_request(std::string_view method,
                                                                                    std::string_view tool) const {
  // Checked before the table: "tools/list" is refused here even when the tool has a route. The
  // match is exact, case included.
  if (method != "tools/call") return std::unexpected(AttachRoutingError::not_a_tool_call(std::string(method)));
  auto it = tools.find(std::string(tool));
  if (it == tools.end()) return std::unexpected(AttachRoutingError::unknown_tool(std::string(tool)));
  const AttachRoute& r = it->second;
  return RoutedToolCall{r.target_rs_url, r.http_method, std::string(tool), r.action, r.resource, r.provider};
}

// The definitions need kRoute and kConfig and so come after them; these declarations make both
// overloads visible to the code in between.
bool json_read(vesk_json::Reader& r, AttachRoute& out);
bool json_read(vesk_json::Reader& r, AttachRoutingConfig& out);

namespace {

// Only http_method may be left out of a route; the other four keys must be there.
const vesk_json::Field kRouteFields[] = {
    {"target_rs_url", {}, vesk_json::Presence::Required, vesk_json::member<&AttachRoute::target_rs_url>},
    {"http_method", {}, vesk_json::Presence::Default, vesk_json::member<&AttachRoute::http_method>},
    {"action", {}, vesk_json::Presence::Required, vesk_json::member<&AttachRoute::action>},
    {"resource", {}, vesk_json::Presence::Required, vesk_json::member<&AttachRoute::resource>},
    {"provider", {}, vesk_json::Presence::Required, vesk_json::member<&AttachRoute::provider>},
};
constexpr vesk_json::RecordSpec kRoute{"struct AttachRoute", kRouteFields};

// A tool named twice keeps the later route.
bool read_tools(vesk_json::Reader& r, AttachRoutingConfig& out) { return vesk_json::read_map(r, out.tools, false); }

// A document without "tools" is accepted. With an empty table, derive_request refuses every tool
// name.
const vesk_json::Field kConfigFields[] = {
    {"tools", {}, vesk_json::Presence::Default, vesk_json::custom<&read_tools>},
};
constexpr vesk_json::RecordSpec kConfig{"struct AttachRoutingConfig", kConfigFields};

}  // namespace

bool json_read(vesk_json::Reader& r, AttachRoute& out) { return vesk_json::read_record(r, out, kRoute); }
bool json_read(vesk_json::Reader& r, AttachRoutingConfig& out) { return vesk_json::read_record(r, out, kConfig); }

std::expected<AttachRoutingConfig, brelk::Error> parse_routing_text(std::string_view text) {
  auto cfg = vesk_json::read_text<AttachRoutingConfig>(text);
  // Only the reader's message is kept, without a path; load_routing_file adds the path when it
  // wraps this error.
  if (!cfg) return std::unexpected(brelk::Error(cfg.error().message()));
  return std::move(*cfg);
}

std::expected<AttachRoutingConfig, ConfigError> load_routing_file(const std::filesystem::path& path) {
  const std::string shown = vesk_class_manifest::path_text(path);
  auto bytes = vesk_class_manifest::read_file_bytes(path);
  if (!bytes) return std::unexpected(ConfigError(ConfigError::Kind::Io, shown, bytes.error().message()));
  auto cfg = parse_routing_text(*bytes);
  if (!cfg) return std::unexpected(ConfigError(ConfigError::Kind::Parse, shown, cfg.error().message()));
  return std::move(*cfg);
}

AttachRoutingConfig production_routing_from_manifest_v2(const vesk_class_manifest::ClassManifestV2& manifest) {
  AttachRoutingConfig cfg;
  // The values are positional and must keep this order. A manifest that entitles no tools gives an
  // empty table.
  for (const auto& [name, t] : manifest.entitled_tools)
    cfg.tools.emplace(name, AttachRoute{t.target_rs_url, t.http_method, t.action, t.resource, t.provider});
  return cfg;
}

std::expected<AttachRoutingConfig, vesk_class_manifest::ClassManifestLoadError> load_production_routing_any(
    const std::filesystem::path& manifest_path, const vesk_class_manifest::AdminKey& admin_key, std::string_view org,
    std::string_view agent_class) {
  auto loaded = vesk_class_manifest::load_signed_manifest_any(manifest_path, admin_key, org, agent_class);
  // The loader's error is passed on unchanged, so no table exists unless the manifest loaded for
  // this key, org and class.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return production_routing_from_manifest_v2(loaded->manifest);
}

}  // namespace vesk_mcp_attach_proxy::routing
