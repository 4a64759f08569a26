/*
 * Decides from strict boolean environment variables whether a control is enforced, and applies
 * that decision to a failed check. A dev opt-out counts only outside production mode, and a read
 * error is passed up instead of being taken as either answer.
 */
#include "proc_hardening/env.hpp"

#include <fmt/format.h>

#include "common/env_names.hpp"

namespace vesk_proc_hardening {
namespace {

constexpr std::string_view kProductionMode = brelk::vars::VESK_PRODUCTION_MODE;

Refusal production_refusal(std::string_view name) {
  return Refusal(fmt::format(
      "{} is set while VESK_PRODUCTION_MODE=1 — refusing to start. Dev/test escape hatches are "
      "not available in production; unset it or unset VESK_PRODUCTION_MODE.",
      name));
}

}  // namespace

std::expected<bool, Refusal> production_mode_from_env() { return brelk::env::read_strict_bool(kProductionMode); }

// An opt-out combined with production mode is a Refusal, not a quiet false, so the daemon's
// configuration has to be corrected.
std::expected<bool, Refusal> dev_opt_out(std::string_view name) {
  auto opt_out = brelk::env::read_strict_bool(name);
  if (!opt_out) return opt_out;
  if (!*opt_out) return false;
  // Production mode is read only when an opt-out is actually requested.
  auto production = production_mode_from_env();
  if (!production) return production;
  if (*production) return std::unexpected(production_refusal(name));
  return true;
}

// The opt-out inverted: dev_opt_out true gives enforced false. An error is neither, so check it
// before using the value.
std::expected<bool, Refusal> control_enforced(std::string_view name) {
  auto opt_out = dev_opt_out(name);
  if (!opt_out) return opt_out;
  return !*opt_out;
}

std::expected<bool, Refusal> hardening_enforced() { return control_enforced(brelk::vars::VESK_ALLOW_UNHARDENED_DEV); }

// Does not read the variable `name`; the caller must already know that it is set.
std::expected<void, Refusal> refuse_in_production(std::string_view name) {
  auto production = production_mode_from_env();
  if (!production) return std::unexpected(std::move(production.error()));
  if (*production) return std::unexpected(production_refusal(name));
  return {};
}

// Success can also mean a failed check that was only logged; `error` is then dropped, so `warning`
// and `fields` must describe it.
std::expected<void, HardenError> fail_or_warn(bool enforced, HardenError error,
                                              std::string_view warning,
                                              std::vector<brelk::log::Field> fields) {
  if (enforced) return std::unexpected(std::move(error));
  brelk::log::warn(kLogTarget,
                   fmt::format("{} (dev mode; would REFUSE with hardening enforced)", warning),
                   std::move(fields));
  return {};
}

}  // namespace vesk_proc_hardening
