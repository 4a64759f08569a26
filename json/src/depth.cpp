/*
 * Measures how deeply arrays and objects nest, with an explicit stack instead of recursion, so
 * deep values do not use up the call stack. Scalars count 0, [] counts 1 and [[1]] counts 2.
 */
#include "json/depth.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace vesk_json {

std::size_t nesting_depth(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, above] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& inner : *v) pending.emplace_back(&inner, above + 1);
  }
  return deepest;
}

// Testing enclosing first keeps the unsigned subtraction from wrapping round.
bool readable_when_nested(const Value& value, std::size_t enclosing) {
  // kMaxDepth levels refuse a document; one fewer is read.
  return enclosing < kMaxDepth && nesting_depth(value) < kMaxDepth - enclosing;
}

}  // namespace vesk_json
