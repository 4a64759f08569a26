// The environment switches that turn security controls on and off.
//
// A misspelt value must never silently turn a control off, and a development
// escape hatch must never work on a production host: every switch is a strict
// boolean (common/env.hpp), and opt-outs are refused while
// VESK_PRODUCTION_MODE is true. Each call reads the process environment
// afresh; nothing is cached.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/log.hpp"
#include "proc_hardening/error.hpp"

namespace vesk_proc_hardening {

using brelk::env::Refusal;

// The log target of this component.
inline constexpr std::string_view kLogTarget = "vesk_proc_hardening";

// The strict boolean VESK_PRODUCTION_MODE.
std::expected<bool, Refusal> production_mode_from_env();

// Whether the control that the opt-out variable `name` switches off is
// enforced: true unless the opt-out is true; an opt-out that is true while
// production mode is on is refused.
std::expected<bool, Refusal> control_enforced(std::string_view name);

// control_enforced("VESK_ALLOW_UNHARDENED_DEV"): the general hardening switch.
std::expected<bool, Refusal> hardening_enforced();

// Whether the development opt-out `name` is on; refused when it is on while
// production mode is on.
std::expected<bool, Refusal> dev_opt_out(std::string_view name);

// Refuses when production mode is on; the caller calls it before using the
// development-only setting `name` (which is not read here).
std::expected<void, Refusal> refuse_in_production(std::string_view name);

// Enforced: returns `error` and logs nothing. Otherwise logs one warning
// "{warning} (dev mode; would REFUSE with hardening enforced)" with `fields`
// and returns success.
std::expected<void, HardenError> fail_or_warn(bool enforced, HardenError error,
                                              std::string_view warning,
                                              std::vector<brelk::log::Field> fields = {});

}  // namespace vesk_proc_hardening
