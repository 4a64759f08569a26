// The attach proxy's route table: for each tool name the resource-server URL,
// method, actions, resource and provider the assembler is to use. A tool that
// is not in the table is neither listed nor routed (fail-closed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "class_manifest/loader.hpp"
#include "common/error.hpp"

namespace vesk_mcp_attach_proxy::routing {

struct AttachRoute {
  std::string target_rs_url;
  std::string http_method = "POST";
  std::vector<std::string> action;
  std::string resource;
  std::string provider;
  friend bool operator==(const AttachRoute&, const AttachRoute&) = default;
};

struct RoutedToolCall {
  std::string target_rs_url;
  std::string http_method;
  std::string tool;
  std::vector<std::string> action;
  std::string resource;
  std::string provider;
};

class AttachRoutingError {
 public:
  enum class Kind { NotAToolCall, UnknownTool };
  static AttachRoutingError not_a_tool_call(std::string method) { return {Kind::NotAToolCall, std::move(method)}; }
  static AttachRoutingError unknown_tool(std::string tool) { return {Kind::UnknownTool, std::move(tool)}; }
  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }
  // "method \"x\" is not tools/call; …", "no client routing-config entry for
  // tool \"x\" (fail-closed)"; a value past 1,024 bytes is quoted that far,
  // marked " [truncated]".
  std::string message() const;

 private:
  AttachRoutingError(Kind k, std::string v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  std::string value_;
};

struct AttachRoutingConfig {
  std::map<std::string, AttachRoute> tools;  // byte order of the names

  std::expected<RoutedToolCall, AttachRoutingError> derive_request(std::string_view method,
                                                                   std::string_view tool) const;
};

class ConfigError {
 public:
  enum class Kind { Io, Parse };
  ConfigError(Kind k, std::string path, std::string error) : kind_(k), path_(std::move(path)), error_(std::move(error)) {}
  Kind kind() const { return kind_; }
  // "reading route table {path}: {error}", "parsing route table {path}: {error}".
  std::string message() const;

 private:
  Kind kind_;
  std::string path_;
  std::string error_;
};

// The route table of a JSON text (the developer file's content); the reader's
// refusal text as the error's message on failure.
std::expected<AttachRoutingConfig, brelk::Error> parse_routing_text(std::string_view text);
std::expected<AttachRoutingConfig, ConfigError> load_routing_file(const std::filesystem::path& path);

AttachRoutingConfig production_routing_from_manifest_v2(const vesk_class_manifest::ClassManifestV2& manifest);
std::expected<AttachRoutingConfig, vesk_class_manifest::ClassManifestLoadError> load_production_routing_any(
    const std::filesystem::path& manifest_path, const vesk_class_manifest::AdminKey& admin_key, std::string_view org,
    std::string_view agent_class);

}  // namespace vesk_mcp_attach_proxy::routing
