// Structured logging: events with a level, a target (the module path, or
// "vesk.audit.security" for security decisions), a message and key=value
// fields, written as one human-readable line each. The filter comes from
// VESK_LOG: a comma-separated list of `level` or `target=level` directives. A
// directive covers every target that begins with its text, whatever follows
// ("vesk.audit" covers "vesk.audit.security", "vesk_supervisor" covers
// "vesk_supervisor::graph"); of the directives that cover a target the
// longest wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_names.hpp"

namespace brelk::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kAuditTarget = "vesk.audit.security";

// The variable the filter is read from.
inline constexpr std::string_view kFilterVariable = brelk::vars::VESK_LOG;

// Upper-case name as written in a line ("ERROR", "WARN", ...).
std::string_view level_name(Level level);

struct Field {
  std::string key;
  std::string value;
  bool is_string = false;  // strings are quoted when they need it
};

Field field(std::string_view key, std::string_view value);
Field field(std::string_view key, const char* value);
Field field(std::string_view key, const std::string& value);
Field field(std::string_view key, bool value);
Field field(std::string_view key, std::int64_t value);
Field field(std::string_view key, std::uint64_t value);
Field field(std::string_view key, int value);
Field field(std::string_view key, unsigned value);
Field field(std::string_view key, long long value);
Field field(std::string_view key, unsigned long long value);

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, if present.
  std::optional<std::string> get(std::string_view key) const;
};

// A parsed VESK_LOG filter.
class Filter {
 public:
  // Parses a directive list; nullopt when any directive is invalid.
  static std::optional<Filter> parse(std::string_view spec);
  // Parses a directive list leniently: each invalid directive is skipped and
  // appended to `skipped`, the others apply. With no valid directive the
  // filter passes the error level only.
  static Filter parse_lenient(std::string_view spec, std::vector<std::string>& skipped);
  // Adds one directive (used for the extra directives some roles add).
  bool add(std::string_view directive);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default level
    Level level;
  };
  std::vector<Directive> directives_;
};

enum class Output { None, Stdout, Stderr };

// Installs the log output. The filter is `spec` (VESK_LOG as the entry read
// it at start-up; none when unset) when it is valid, otherwise `fallback`;
// `extra` directives are added after either. The logger reads no
// environment itself.
void init(Output output, const std::optional<std::string>& spec, std::string_view fallback,
          const std::vector<std::string>& extra = {});

// Installs the log output with `spec` (VESK_LOG as the entry read it) parsed
// leniently (Filter::parse_lenient): a warning naming each skipped directive
// goes to standard error, and when it is unset or nothing in it is valid the
// filter passes the error level only. `extra` directives are added after it.
void init_lenient(Output output, const std::optional<std::string>& spec, const std::vector<std::string>& extra);

bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::Error, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::Warn, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::Info, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::Debug, t, m, std::move(f)); }
inline void trace(std::string_view t, std::string_view m, std::vector<Field> f = {}) { emit(Level::Trace, t, m, std::move(f)); }

// One log line (without the trailing newline): RFC 3339 UTC time, level,
// target, message, fields. Control characters are escaped so that logged
// peer input can never forge a second line.
std::string format_line(const Event& event, std::chrono::system_clock::time_point when);

// While alive, records every event emitted by any thread (whatever the
// filter), for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events with this message (exact), any level.
  std::vector<Event> find(std::string_view message) const;
  std::size_t count(Level level) const;
  void clear();

 private:
  std::vector<Event>* buf_;
};

}  // namespace brelk::log
