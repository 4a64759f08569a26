// The settings a daemon's entry read at start-up, handed down to the
// libraries: the entry captures the environment once, and each library builds
// its typed settings record from the snapshot, so no library reads the
// environment and no setting changes under a running daemon.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/env.hpp"

namespace brelk::env {

// --- Settings read once ---------------------------------------------------

// The environment as a daemon's entry found it: each lookup means what the
// matching reader above means, but is answered from the captured values.
// Tests build one from a list instead of setting variables. Values are wiped
// when the snapshot goes (a secret may be among them); it cannot be copied.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(std::initializer_list<std::pair<std::string_view, std::string_view>> values);
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(Snapshot&&) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // Every variable of the process environment, now. Only a daemon's entry
  // calls this, once, at start-up.
  static Snapshot capture();

  void set(std::string_view name, std::string value);
  void unset(std::string_view name);

  std::optional<std::string> raw(std::string_view name) const;
  std::optional<std::string> utf8(std::string_view name) const;
  std::expected<std::optional<std::string>, Refusal> utf8_or_refuse(std::string_view name) const;
  std::expected<bool, Refusal> strict_bool(std::string_view name) const;
  U32Set u32_set(std::string_view name) const;
  std::set<std::string> name_set(std::string_view name) const;
  std::optional<Found> renamed(const Renamed& setting) const;
  std::expected<void, Error> check_retired(const Retired& variable) const;
  std::expected<void, Error> check_retired(const Table& table) const;
  std::optional<Found> read(const Table& table, std::string_view name) const;

 private:
  void wipe() noexcept;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace brelk::env
