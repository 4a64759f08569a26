// Runs language cases for the cross-check against an independent Cedar
// engine. Reads one case per line on standard input:
//   {"policies": "<text>", "entities": [...], "request": {"principal": {"type","id"},
//    "action": {...}, "resource": {...}, "context": {...}}}
// and writes one line per case:
//   {"parse": "ok"|"error", "json": [<policy>...], "entities": "ok"|"error",
//    "request": "ok"|"error", "decision": "allow"|"deny", "reason": [ids],
//    "errored": [ids], "message": "<first refusal text>"}
// (members in any order). Id lists are sorted. Later members are left out
// once an earlier stage refused. A line that is not a case gives {"error": "..."}; nothing aborts.
#include <algorithm>
#include <expected>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/entities.hpp"
#include "cedar/parser.hpp"
#include "cedar/policy_json.hpp"

namespace {

using J = nlohmann::ordered_json;
using namespace vesk_cedar;

// Input values are read in place, never copied: a case may nest its
// entities or context without bound, and a copy of such a value recurses
// once per level. The entity and context readers refuse values deeper than
// their bound before they recurse further.
const J* member(const J& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::expected<EntityUid, std::string> uid_of(const J* j, const char* what) {
  if (j == nullptr || !j->is_object() || !j->contains("type") || !j->contains("id") || !(*j)["type"].is_string() ||
      !(*j)["id"].is_string())
    return std::unexpected(std::string("request ") + what + " must be {\"type\": ..., \"id\": ...}");
  return EntityUid{(*j)["type"].get<std::string>(), (*j)["id"].get<std::string>()};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The answer, written as it is built: the JSON form of a long run is as many
// objects deep as the run has operands, so it goes out through write_json.
std::string run_case(const J& c) {
  const J* policies = member(c, "policies");
  if (policies == nullptr || !policies->is_string()) return write_json(J{{"error", "a case needs a string member \"policies\""}});
  J out = J::object();
  auto set = parse_policy_set(policies->get<std::string>());
  out["parse"] = set ? "ok" : "error";
  if (!set) out["message"] = set.error().message;
  std::string forms;  // the "json" member's text
  if (set) {
    forms = "[";
    for (std::size_t i = 0; i < set->policies.size(); ++i) {
      if (i > 0) forms += ',';
      forms += write_json(policy_to_json(set->policies[i]));
    }
    forms += ']';
  }
  static const J kNoEntities = J::array();
  const J* list = member(c, "entities");
  auto ents = read_entities(list != nullptr ? *list : kNoEntities);
  out["entities"] = ents ? "ok" : "error";
  if (!ents && !out.contains("message")) out["message"] = ents.error().message;
  auto finish = [&] {
    // `out` holds scalars and flat lists only; the forms go in as text.
    std::string text = write_json(out);
    if (!set) return text;
    text.pop_back();  // the closing brace
    return text + (out.empty() ? "" : ",") + "\"json\":" + forms + "}";
  };
  if (!set || !ents) return finish();

  static const J kNoRequest = J::object();
  const J* req_in = member(c, "request");
  const J& req = req_in != nullptr ? *req_in : kNoRequest;
  auto principal = uid_of(member(req, "principal"), "principal");
  auto action = uid_of(member(req, "action"), "action");
  auto resource = uid_of(member(req, "resource"), "resource");
  static const J kNoContext = J::object();
  const J* ctx = member(req, "context");
  auto context = read_context(ctx != nullptr ? *ctx : kNoContext);
  std::string context_error = context ? std::string() : context.error().message;
  for (const std::string* err : {principal ? nullptr : &principal.error(), action ? nullptr : &action.error(),
                                 resource ? nullptr : &resource.error(), context ? nullptr : &context_error})
    if (err != nullptr) {
      out["request"] = "error";
      out["message"] = *err;
      return finish();
    }
  out["request"] = "ok";
  Request r{*principal, *action, *resource, std::move(*context)};
  // The indexed evaluation, as the engine runs it.
  Response resp = Authorizer(std::move(*set)).is_authorized(r, *ents);
  out["decision"] = resp.decision == Decision::Allow ? "allow" : "deny";
  out["reason"] = sorted(resp.determining);
  std::vector<std::string> errored;
  for (const auto& e : resp.errors) errored.push_back(e.policy_id);
  out["errored"] = sorted(std::move(errored));
  if (!resp.errors.empty()) out["message"] = resp.errors.front().message;
  return finish();
}

// How deep a case line is kept: arrays and objects nested deeper are left
// out while the line is read. The library's parser keeps its own stack, but
// its objects copy their members when they grow, and a copy recurses once
// per level. The cut lies past what the entity and context readers look at
// (their bound plus two levels, the value of an entity's attribute sitting
// four levels into the line), so a value cut here is refused exactly as the
// whole value would be.
constexpr int kKeptDepth = kMaxValueDepth + 16;

bool keep_shallow(int depth, J::parse_event_t event, J&) {
  const bool opens = event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
  return !opens || depth <= kKeptDepth;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string out;
    try {
      out = run_case(J::parse(line, keep_shallow));
    } catch (const std::exception& e) {
      out = write_json(J{{"error", std::string("case line refused: ") + e.what()}});
    }
    std::cout << out << '\n';
  }
  std::cout.flush();
  return 0;
}
