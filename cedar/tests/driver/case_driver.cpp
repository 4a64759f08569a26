// Runs language cases for the cross-check against an independent Cedar
// engine. Reads one case per line on standard input:
//   {"policies": "<text>", "entities": [...], "request": {"principal": {"type","id"},
//    "action": {...}, "resource": {...}, "context": {...}}}
// and writes one line per case:
//   {"parse": "ok"|"error", "json": [<policy>...], "entities": "ok"|"error",
//    "request": "ok"|"error", "decision": "allow"|"deny", "reason": [ids],
//    "errored": [ids], "message": "<first refusal text>"}
// Id lists are sorted. Later members are left out once an earlier stage
// refused. A line that is not a case gives {"error": "..."}; nothing aborts.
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

std::expected<EntityUid, std::string> uid_of(const J& j, const char* what) {
  if (!j.is_object() || !j.contains("type") || !j.contains("id") || !j["type"].is_string() || !j["id"].is_string())
    return std::unexpected(std::string("request ") + what + " must be {\"type\": ..., \"id\": ...}");
  return EntityUid{j["type"].get<std::string>(), j["id"].get<std::string>()};
}

// The context goes through the entity reader as the attributes of a
// throw-away entity, so it obeys exactly the rules of attribute values.
std::expected<Record, std::string> context_of(const J& j) {
  J list = J::array();
  list.push_back(J{{"uid", J{{"type", "Context"}, {"id", ""}}}, {"attrs", j}, {"parents", J::array()}});
  auto ents = read_entities(list);
  if (!ents) return std::unexpected(ents.error().message);
  return ents->find(EntityUid{"Context", ""})->attrs;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

J run_case(const J& c) {
  J out = J::object();
  // Room for every member up front: growing the member list copies the
  // members already there, and copying a policy's JSON form recurses as deep
  // as the form nests (a long `&&` run nests once per operand).
  out.get_ref<J::object_t&>().reserve(16);
  if (!c.is_object() || !c.contains("policies") || !c["policies"].is_string())
    return J{{"error", "a case needs a string member \"policies\""}};
  auto set = parse_policy_set(c["policies"].get<std::string>());
  out["parse"] = set ? "ok" : "error";
  if (!set) out["message"] = set.error().message;
  if (set) {
    J forms = J::array();
    for (const auto& p : set->policies) forms.push_back(policy_to_json(p));
    out["json"] = std::move(forms);
  }
  J list = c.contains("entities") ? c["entities"] : J::array();
  auto ents = read_entities(list);
  out["entities"] = ents ? "ok" : "error";
  if (!ents && !out.contains("message")) out["message"] = ents.error().message;
  if (!set || !ents) return out;

  const J req = c.contains("request") ? c["request"] : J::object();
  auto principal = uid_of(req.value("principal", J()), "principal");
  auto action = uid_of(req.value("action", J()), "action");
  auto resource = uid_of(req.value("resource", J()), "resource");
  auto context = context_of(req.value("context", J::object()));
  for (const std::string* err : {principal ? nullptr : &principal.error(), action ? nullptr : &action.error(),
                                 resource ? nullptr : &resource.error(), context ? nullptr : &context.error()})
    if (err != nullptr) {
      out["request"] = "error";
      out["message"] = *err;
      return out;
    }
  out["request"] = "ok";
  Request r{*principal, *action, *resource, *context};
  Response resp = is_authorized(r, *set, *ents);
  out["decision"] = resp.decision == Decision::Allow ? "allow" : "deny";
  out["reason"] = sorted(resp.determining);
  std::vector<std::string> errored;
  for (const auto& e : resp.errors) errored.push_back(e.policy_id);
  out["errored"] = sorted(std::move(errored));
  if (!resp.errors.empty()) out["message"] = resp.errors.front().message;
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    J out;
    try {
      out = run_case(J::parse(line));
    } catch (const std::exception& e) {
      out = J{{"error", std::string("case line refused: ") + e.what()}};
    }
    std::cout << out.dump(-1, ' ', false, J::error_handler_t::replace) << '\n';
  }
  std::cout.flush();
  return 0;
}
