// The requested scope of one tool call (privilege classifier), the limits it
// runs under (constraints) and the data-sensitivity scale, with their strict
// JSON readers and the constraints writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk_core::tbac {

// Ordered: a later value is more sensitive.
enum class DataClassification : std::uint8_t {
  Public = 0,
  Internal = 1,
  Confidential = 2,
  Restricted = 3,
};

// "public", "internal", "confidential", "restricted".
std::string_view data_classification_text(DataClassification c);

struct Constraints {
  std::optional<std::uint64_t> max_requests;
  std::optional<std::string> time_window_start;
  std::optional<std::string> time_window_end;
  std::optional<DataClassification> max_data_classification;
  std::optional<bool> require_pop;

  friend bool operator==(const Constraints&, const Constraints&) = default;
};

// The resource an absent or null "resource" stands for: "*".
std::string resource_default();

struct PrivilegeClassifier {
  std::string tool;
  std::vector<std::string> action;  // read from "action" or "actions"
  std::string resource = resource_default();
  Constraints constraints;
  std::optional<std::uint32_t> delegation_depth;
  std::optional<std::string> audience;  // read from "audience" or "aud"
  std::optional<std::string> parent_token_hash;
  std::optional<std::vector<std::string>> delegation_chain;
  std::optional<std::string> txn_id;
  std::optional<std::string> org_id;
  std::optional<std::string> parent_scope_hash;
  std::optional<std::uint8_t> trust_level;

  friend bool operator==(const PrivilegeClassifier&, const PrivilegeClassifier&) = default;
};

// Value readers for records that embed these (found by argument-dependent
// lookup from vesk_json::member): a classification is its JSON text or an
// object whose one member is that text holding null; constraints are an
// object or a positional array, null refused.
bool json_read(vesk_json::Reader& r, DataClassification& out);
bool json_read(vesk_json::Reader& r, Constraints& out);
// The writers: a classification as its JSON text, constraints as an object
// with all five members in order, absent bounds as null.
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, DataClassification c);
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const Constraints& c);

// Reads one privilege classifier from JSON text (one value, optional
// whitespace around it). Refusals carry the reader's exact texts and the
// position of the fault.
std::expected<PrivilegeClassifier, vesk_json::ReadError> read_privilege_classifier(
    std::string_view json);

// Reads constraints from JSON text or from a parsed value (no position then).
std::expected<Constraints, vesk_json::ReadError> read_constraints(std::string_view json);
std::expected<Constraints, vesk_json::ReadError> read_constraints_value(const vesk_json::Value& value);

// Compact JSON with all five members in order, absent bounds as null.
std::string write_constraints(const Constraints& c);
// The same as a JSON value (members in the same order).
vesk_json::Value constraints_to_value(const Constraints& c);
// Appends the constraints object to a writer (for records that embed it).
void write_constraints(vesk_json::Writer& w, const Constraints& c);

}  // namespace vesk_core::tbac
