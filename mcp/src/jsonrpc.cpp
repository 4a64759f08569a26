/*
 * Turns JSON text into typed messages and typed messages back into text. decode_text parses the
 * text and passes a single value, or the elements of a batch in turn, to decode, which checks the
 * envelope and picks the message kind from the members present. encode goes the other way,
 * building an ordered object and handing it to the JSON writer. Failures come back as a
 * DecodeError rather than an exception of this code, and no state is kept between calls.
 */
#include "mcp/jsonrpc.hpp"

#include "common/quote.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>

namespace vesk_mcp::jsonrpc {

namespace {

std::unexpected<DecodeError> fail(std::string_view what) {
  return std::unexpected(DecodeError{fmt::format("JSON-RPC message: {}", what)});
}

// An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
// conversion to int64_t and name a different request, so it is refused first. Null and numbers
// held as floating point fall through to the last error.
std::expected<Id, DecodeError> read_id(const Value& v) {
  if (v.is_string()) return Id{v.get<std::string>()};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail("\"id\" is out of range");
    return Id{v.get<std::int64_t>()};
  }
  return fail("\"id\" must be a string or an integer");
}

// The outer expected reports a malformed member, the inner optional an absent one. A "params" of
// null is neither object nor array, so it is an error and not the same as leaving it out.
std::expected<std::optional<Value>, DecodeError> read_params(const Value& obj) {
  auto it = obj.find("params");
  if (it == obj.end()) return std::optional<Value>{};
  if (!it->is_object() && !it->is_array()) return fail("\"params\" must be an object or an array");
  return std::optional<Value>{*it};
}

}  // namespace

std::string id_text(const Id& id) {
  if (auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
  return brelk::quoted(std::get<std::string>(id));
}

std::expected<Message, DecodeError> decode(const Value& v) {
  if (!v.is_object()) return fail("not a JSON object");
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get<std::string>() != "2.0")
    return fail("\"jsonrpc\" must be \"2.0\"");
  auto method = v.find("method");
  auto id = v.find("id");
  // The presence of "method" alone separates requests and notifications from responses; "id" then
  // separates the first two. An "id" of null still counts as present, so read_id refuses it rather
  // than letting the message pass as a notification.
  if (method != v.end()) {
    if (!method->is_string()) return fail("\"method\" must be a string");
    if (v.contains("result") || v.contains("error")) return fail("a request carries neither \"result\" nor \"error\"");
    auto params = read_params(v);
    if (!params) return std::unexpected(params.error());
    if (id == v.end()) return Notification{method->get<std::string>(), std::move(*params)};
    auto rid = read_id(*id);
    if (!rid) return std::unexpected(rid.error());
    return Request{std::move(*rid), method->get<std::string>(), std::move(*params)};
  }
  auto result = v.find("result");
  auto error = v.find("error");
  // Both comparisons ask whether a member is missing, so they are equal when both are missing or
  // both are present, and either case is refused.
  if ((result == v.end()) == (error == v.end())) return fail("a response carries exactly one of \"result\" and \"error\"");
  if (id == v.end()) return fail("a response needs an \"id\"");
  Response r;
  // A null id leaves r.id empty, which is allowed only beside "error": a peer that could not read
  // a request has no id to return, while a result must belong to a known request.
  if (!id->is_null()) {
    auto rid = read_id(*id);
    if (!rid) return std::unexpected(rid.error());
    r.id = std::move(*rid);
  } else if (result != v.end()) {
    return fail("a result needs a non-null \"id\"");
  }
  if (result != v.end()) {
    r.outcome = *result;
    return r;
  }
  if (!error->is_object()) return fail("\"error\" must be an object");
  auto code = error->find("code");
  auto message = error->find("message");
  // The same overflow guard as in read_id: without it an unsigned code above INT64_MAX would be
  // stored as a negative one.
  if (code == error->end() || !code->is_number_integer() || (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return fail("\"error.code\" must be an integer");
  if (message == error->end() || !message->is_string()) return fail("\"error.message\" must be a string");
  ErrorObject e{code->get<std::int64_t>(), message->get<std::string>(), std::nullopt};
  if (auto data = error->find("data"); data != error->end()) e.data = *data;
  r.outcome = std::move(e);
  return r;
}

// A batch is accepted whole or not at all: the first element that fails to decode ends the call
// with its error, and the messages already collected are dropped.
std::expected<std::vector<Message>, DecodeError> decode_text(std::string_view text) {
  auto parsed = vesk_json::parse_generic(text);
  if (!parsed) return fail(fmt::format("not JSON: {}", parsed.error().message()));
  std::vector<Message> out;
  if (parsed->is_array()) {
    if (parsed->empty()) return fail("an empty batch");
    for (const auto& one : *parsed) {
      auto m = decode(one);
      if (!m) return std::unexpected(m.error());
      out.push_back(std::move(*m));
    }
    return out;
  }
  auto m = decode(*parsed);
  if (!m) return std::unexpected(m.error());
  out.push_back(std::move(*m));
  return out;
}

std::expected<std::string, DecodeError> encode(const Message& message) {
  Value v = Value::object();
  v["jsonrpc"] = "2.0";
  // Members are written in the order they are inserted, so this has to run before "method",
  // "result" or "error" is set. The id keeps its JSON type: 7 stays a number and "7" a string, as
  // the peer compares them.
  auto put_id = [&v](const Id& id) {
    if (auto* n = std::get_if<std::int64_t>(&id)) v["id"] = *n;
    else v["id"] = std::get<std::string>(id);
  };
  if (auto* r = std::get_if<Request>(&message)) {
    put_id(r->id);
    v["method"] = r->method;
    if (r->params) v["params"] = *r->params;
  } else if (auto* n = std::get_if<Notification>(&message)) {
    v["method"] = n->method;
    if (n->params) v["params"] = *n->params;
  } else {
    const auto& resp = std::get<Response>(message);
    // The member is written as null instead of being left out, because decode requires an "id" in
    // every response.
    if (resp.id) put_id(*resp.id);
    else v["id"] = nullptr;
    if (auto* result = std::get_if<Value>(&resp.outcome)) {
      v["result"] = *result;
    } else {
      const auto& e = std::get<ErrorObject>(resp.outcome);
      Value err = Value::object();
      err["code"] = e.code;
      err["message"] = e.message;
      if (e.data) err["data"] = *e.data;
      v["error"] = std::move(err);
    }
  }
  auto text = vesk_json::write_value(v);
  if (!text) return std::unexpected(DecodeError{"JSON-RPC message: " + text.error().message});
  return std::move(*text);
}

}  // namespace vesk_mcp::jsonrpc
