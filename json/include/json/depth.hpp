// How deep a generic value nests, and whether a document that carries it
// stays within the shared reader's bound (kMaxDepth): for a writer whose
// peer reads with that reader, so what it sends is never a document the peer
// must refuse.
#pragma once

#include <cstddef>

#include "json/value.hpp"

namespace vesk_json {

// How deep arrays and objects nest in `value`: 0 for a scalar, 1 for an
// array or object holding only scalars. Walks without recursion, so a value
// built in memory to any depth is measured safely.
std::size_t nesting_depth(const Value& value);

// True when a document that carries `value` `enclosing` levels down (inside
// that many arrays or objects) can still be read under kMaxDepth.
bool readable_when_nested(const Value& value, std::size_t enclosing);

}  // namespace vesk_json
