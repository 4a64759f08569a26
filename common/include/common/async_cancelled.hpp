// A wait's report that it was cancelled, returned instead of thrown.
#pragma once

namespace brelk::async {

// Returned (as the error side of std::expected) by the waits made to be the
// branches of select(): a loop that selects over several sources cancels all
// but one of them on every pass, and an operation_aborted exception thrown
// for each, then rethrown at every coroutine level up to the select, cost
// far more than the wait itself. select() leaves the slot of a branch that
// reports Cancelled empty, as it does for a branch that threw.
struct Cancelled {};

}  // namespace brelk::async
