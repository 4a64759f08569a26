// The agent's auth UUID as the EIB's records carry it: read from any of the
// standard text forms, always written lower-case hyphenated.
#pragma once

#include "common/uuid.hpp"

namespace vesk_eib::ipc {

using Uuid = brelk::Uuid;

}  // namespace vesk_eib::ipc
