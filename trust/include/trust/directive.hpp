// A directive carried by the policy engine's directive stream. The stream
// exists so that a future policy source can push register-time directives;
// nothing produces one yet.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "json/value.hpp"

namespace vesk_trust {

struct RegisterAgentDirective {
  std::string name;
  std::vector<std::string> values;
  vesk_json::Value data;
};

}  // namespace vesk_trust
