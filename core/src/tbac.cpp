/*
 * Reads and writes privilege classifiers and their constraints as JSON. Tables of fields drive the
 * generic record reader and writer, and custom readers cover the members that accept more than one
 * shape. The constraints table serves both directions, so a change to it alters what is accepted
 * as well as what is written. The classifier table is used only for reading here.
 */
#include "core/tbac.hpp"

#include <utility>
#include <nlohmann/json.hpp>

namespace vesk_core::tbac {

namespace {

using vesk_json::Absent;
using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::TokenKind;

// The position is the enumerator's value, used as an index when writing and cast back when
// reading, so the order must match DataClassification.
constexpr std::string_view kClassificationNames[] = {"public", "internal", "confidential", "restricted"};
constexpr vesk_json::EnumSpec kClassificationSpec{kClassificationNames};

// Written with every member, an absent bound as null.
const Field kConstraintsFields[] = {
    {"max_requests", {}, Presence::Default, vesk_json::member<&Constraints::max_requests>, Absent::Null},
    {"time_window_start", {}, Presence::Default, vesk_json::member<&Constraints::time_window_start>, Absent::Null},
    {"time_window_end", {}, Presence::Default, vesk_json::member<&Constraints::time_window_end>, Absent::Null},
    {"max_data_classification", {}, Presence::Default, vesk_json::member<&Constraints::max_data_classification>,
     Absent::Null},
    {"require_pop", {}, Presence::Default, vesk_json::member<&Constraints::require_pop>, Absent::Null},
};
constexpr RecordSpec kConstraints{"struct Constraints", kConstraintsFields};

// A single string is a one-element list; null is the empty list.
bool read_action(Reader& r, PrivilegeClassifier& out) {
  const auto k = r.peek().kind;
  // After a failed peek the token kind means nothing, so it must not be acted on.
  if (r.failed()) return false;
  // Cleared first, so what the list held before does not mix with the values read.
  out.action.clear();
  if (k == TokenKind::Null) {
    r.take();
    return true;
  }
  if (k == TokenKind::String) {
    out.action.push_back(r.take().text);
    return true;
  }
  if (k == TokenKind::BeginObject) return r.fail("action must be string or array");
  // A scalar is consumed so that the error can be tied to that token, while an object is reported
  // without being taken.
  if (k != TokenKind::BeginArray) return r.fail_at(r.take(), "action must be string or array");
  return r.read_array("a sequence", [&out](Reader& rr) {
    const auto e = rr.peek().kind;
    if (rr.failed()) return false;
    // Nested containers follow the same split as above: they are reported untouched, other scalars
    // are taken first.
    if (e == TokenKind::BeginObject || e == TokenKind::BeginArray) return rr.fail("action array must contain strings");
    if (e != TokenKind::String) return rr.fail_at(rr.take(), "action array must contain strings");
    out.action.push_back(rr.take().text);
    return true;
  });
}

// Null reads as the default resource, the same as an absent member.
bool read_resource(Reader& r, PrivilegeClassifier& out) {
  if (r.peek().kind == TokenKind::Null) {
    r.take();
    out.resource = resource_default();
    return true;
  }
  return r.read_string(out.resource);
}

// Both spellings lead to the same field, so "actions" also accepts a single string or null.
constexpr std::string_view kActionAliases[] = {"actions"};
constexpr std::string_view kAudienceAliases[] = {"aud"};

const Field kClassifierFields[] = {
    {"tool", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::tool>},
    {"action", kActionAliases, Presence::Default, vesk_json::custom<&read_action>},
    {"resource", {}, Presence::Default, vesk_json::custom<&read_resource>},
    {"constraints", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::constraints>},
    {"delegation_depth", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::delegation_depth>},
    {"audience", kAudienceAliases, Presence::Default, vesk_json::member<&PrivilegeClassifier::audience>},
    {"parent_token_hash", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::parent_token_hash>},
    {"delegation_chain", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::delegation_chain>},
    {"txn_id", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::txn_id>},
    {"org_id", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::org_id>},
    {"parent_scope_hash", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::parent_scope_hash>},
    {"trust_level", {}, Presence::Default, vesk_json::member<&PrivilegeClassifier::trust_level>},
};
constexpr RecordSpec kClassifier{"struct PrivilegeClassifier", kClassifierFields};

bool read_classifier(Reader& r, PrivilegeClassifier& out) { return vesk_json::read_record(r, out, kClassifier); }

}  // namespace

// The index is not checked, so c must be one of the declared enumerators.
std::string_view data_classification_text(DataClassification c) {
  return kClassificationNames[static_cast<std::size_t>(c)];
}

std::string resource_default() { return "*"; }

// out is written only once a known name has been read; on failure it keeps its old value.
bool json_read(Reader& r, DataClassification& out) {
  std::size_t i = 0;
  if (!vesk_json::read_unit_variant(r, kClassificationSpec, i)) return false;
  out = static_cast<DataClassification>(i);
  return true;
}

bool json_read(Reader& r, Constraints& out) { return vesk_json::read_record(r, out, kConstraints); }

std::expected<PrivilegeClassifier, vesk_json::ReadError> read_privilege_classifier(std::string_view json) {
  // A failed read may leave this partly filled, but it is returned only on success.
  PrivilegeClassifier out;
  auto done = vesk_json::parse_text(json, [&out](Reader& r) { return read_classifier(r, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Relies on the json_read overload for Constraints above, whereas the classifier passes its reader
// in by hand.
std::expected<Constraints, vesk_json::ReadError> read_constraints(std::string_view json) {
  return vesk_json::read_text<Constraints>(json);
}

std::expected<Constraints, vesk_json::ReadError> read_constraints_value(const vesk_json::Value& value) {
  return vesk_json::read_value<Constraints>(value);
}

std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, DataClassification c) {
  w.string(data_classification_text(c));
  return {};
}

// Uses the same table as the reader, so unset bounds come out as null and can be read again.
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const Constraints& c) {
  return vesk_json::write_record(w, c, kConstraints);
}

// Texts, numbers and flags only: nothing here can fail to be written.
void write_constraints(vesk_json::Writer& w, const Constraints& c) { (void)json_write(w, c); }

// The rvalue take() hands over the finished text, and the writer must not be used after it.
std::string write_constraints(const Constraints& c) {
  vesk_json::Writer w;
  write_constraints(w, c);
  return std::move(w).take();
}

// The written text read back: the same members, in the same order, with the
// same values. The writer's own compact text always reads.
vesk_json::Value constraints_to_value(const Constraints& c) {
  // Goes through text so that the value has exactly the shape of the written form; the fallback is
  // a null value.
  return vesk_json::parse_generic(write_constraints(c)).value_or(vesk_json::Value());
}

}  // namespace vesk_core::tbac
