/*
 * Filters log events by level and target, writes them as single lines to standard output or error,
 * and copies them to any live captures. One process-wide state behind one mutex holds the output,
 * the filter and the captures. A filter is built in full before it is installed under that lock,
 * and an event is filtered, formatted and delivered within a single hold of it. Until an output is
 * installed, only captures receive events.
 */
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/env.hpp"
#include "common/quote.hpp"
#include "common/rfc3339.hpp"

namespace brelk::log {
namespace {

struct State {
  std::mutex mu;
  Output output = Output::None;
  Filter filter;
  // Borrowed: each Capture owns its buffer and takes it off this list before freeing it. The
  // buffers' contents are guarded by mu too.
  std::vector<std::vector<Event>*> captures;
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run at exit
  return *s;
}

// Case is folded for ASCII letters only, so the result does not depend on the locale.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return env::trim_whitespace(s); }

// A directive covers every target that begins with its text: targets are
// named both as module paths ("a::b") and as dotted names
// ("vesk.audit.security"), and an operator's "vesk.audit=warn" must reach
// the audit events as "vesk_supervisor=info" reaches the supervisor's.
bool target_matches(std::string_view directive, std::string_view target) { return target.starts_with(directive); }

void escape_into(std::string& out, std::string_view s) {
  // Runs of plain characters are copied whole; only control characters are
  // spelled out.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    // For "a", newline, "b", this copies "a", the switch adds a backslash and "n", and the append
    // after the loop copies "b".
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  out.append(s, plain, s.size() - plain);
}

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  // Taking unsigned char keeps UTF-8 bytes of 0x80 and up from counting as negative, and so as
  // below 0x20, where char is signed.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f;
  });
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// The last member marks text, which format_line may put in quotes; numbers and booleans are marked
// false and stay bare.
Field field(std::string_view k, std::string_view v) { return {std::string(k), std::string(v), true}; }
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to string_view.
Field field(std::string_view k, const char* v) { return field(k, std::string_view(v)); }
Field field(std::string_view k, const std::string& v) { return field(k, std::string_view(v)); }
Field field(std::string_view k, bool v) { return {std::string(k), v ? "true" : "false", false}; }
Field field(std::string_view k, std::int64_t v) { return {std::string(k), std::to_string(v), false}; }
Field field(std::string_view k, std::uint64_t v) { return {std::string(k), std::to_string(v), false}; }
Field field(std::string_view k, int v) { return field(k, static_cast<std::int64_t>(v)); }
Field field(std::string_view k, unsigned v) { return field(k, static_cast<std::uint64_t>(v)); }
Field field(std::string_view k, long long v) { return field(k, static_cast<std::int64_t>(v)); }
Field field(std::string_view k, unsigned long long v) { return field(k, static_cast<std::uint64_t>(v)); }

std::optional<std::string> Event::get(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return std::nullopt;
}

// All or nothing: one bad directive rejects the whole spec. Empty pieces are passed over, so
// "info,,a=warn" is fine and an empty spec gives a filter with no directives.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  for (std::string_view piece : env::split_commas(spec)) {
    piece = trim(piece);
    if (!piece.empty() && !f.add(piece)) return std::nullopt;
  }
  return f;
}

Filter Filter::parse_lenient(std::string_view spec, std::vector<std::string>& skipped) {
  Filter f;
  for (std::string_view piece : env::split_commas(spec)) {
    piece = trim(piece);
    if (!piece.empty() && !f.add(piece)) skipped.emplace_back(piece);
  }
  return f;
}

// Takes three forms: "warn" sets the level for targets no other directive covers, "a::b=warn" sets
// it for one prefix, and "a::b" alone opens that prefix up to trace. A word that is a level name
// is read as a level, never as a target.
bool Filter::add(std::string_view directive) {
  directive = trim(directive);
  auto eq = directive.find('=');
  if (eq == std::string_view::npos) {
    if (auto lvl = parse_level(directive)) {
      directives_.push_back({"", *lvl});
      return true;
    }
    // A bare target enables everything for it.
    if (directive.empty()) return false;
    directives_.push_back({std::string(directive), Level::Trace});
    return true;
  }
  auto target = trim(directive.substr(0, eq));
  auto lvl = parse_level(trim(directive.substr(eq + 1)));
  if (target.empty() || !lvl) return false;
  directives_.push_back({std::string(target), *lvl});
  return true;
}

// The longest matching prefix decides, wherever it stands in the list: with "a=warn,a::b=debug",
// target "a::b::c" gets debug and "a::x" gets warn. Between equal lengths the later directive
// wins. With no match at all, only errors pass.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (best == nullptr || best->target.empty()) best = &d;
    } else if (target_matches(d.target, target)) {
      if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
  }
  Level max = best ? best->level : Level::Error;
  // Relies on the more severe levels having the smaller numbers in Level.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max);
}

void init(Output output, const std::optional<std::string>& spec, std::string_view fallback,
          const std::vector<std::string>& extra) {
  std::optional<Filter> f;
  if (spec) f = Filter::parse(*spec);
  // A spec that fails to parse is dropped whole in favour of the fallback, and "info" stands in if
  // that fails as well.
  if (!f) f = Filter::parse(fallback);
  if (!f) f = Filter::parse("info");
  // Added last, so an extra directive beats an equally long target from the spec.
  for (const auto& d : extra) f->add(d);
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.output = output;
  s.filter = std::move(*f);
}

// Unlike init, this keeps the good directives of a partly bad spec. With no spec and no extras the
// filter is empty, which lets errors through.
void init_lenient(Output output, const std::optional<std::string>& spec, const std::vector<std::string>& extra) {
  std::vector<std::string> skipped;
  Filter f;
  if (spec) f = Filter::parse_lenient(*spec, skipped);
  // The output is not installed yet, and a bad directive must not pass
  // unnoticed: the operator is told on standard error.
  for (const auto& d : skipped)
    std::fprintf(stderr, "warning: ignoring invalid VESK_LOG directive %s\n", brelk::quoted(d).c_str());
  for (const auto& d : extra) f.add(d);
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.output = output;
  s.filter = std::move(f);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // A capture takes events of every level and target, so callers must not skip building them while
  // one is live.
  if (!s.captures.empty()) return true;
  return s.output != Output::None && s.filter.enabled(level, target);
}

// Lays out time, level padded to five, target, message, then key=value pairs. Control characters
// are escaped throughout, so an event cannot spread over several lines.
std::string format_line(const Event& e, std::chrono::system_clock::time_point when) {
  std::string out = fmt::format("{} {:>5} ", rfc3339_utc(when, Fraction::Micros), level_name(e.level));
  escape_into(out, e.target);
  out += ": ";
  escape_into(out, e.message);
  for (const auto& f : e.fields) {
    out += ' ';
    escape_into(out, f.key);
    out += '=';
    if (f.is_string && needs_quotes(f.value)) {
      out += '"';
      std::string_view rest = f.value;
      // Each quote or backslash gets a backslash before it, and the text between them goes through
      // escape_into: the value a"b comes out as "a\"b".
      for (auto at = rest.find_first_of("\"\\"); at != std::string_view::npos; at = rest.find_first_of("\"\\")) {
        escape_into(out, rest.substr(0, at));
        out += '\\';
        out += rest[at];
        rest.remove_prefix(at + 1);
      }
      escape_into(out, rest);
      out += '"';
    } else {
      escape_into(out, f.value);
    }
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Decided again here, under the same lock as the write, because the filter may have changed
  // since a caller asked enabled().
  bool to_output = s.output != Output::None && s.filter.enabled(level, target);
  if (!to_output && s.captures.empty()) return;
  Event e{level, std::string(target), std::string(message), std::move(fields)};
  if (to_output) {
    std::string line = format_line(e, std::chrono::system_clock::now());
    // The newline joins the line before the single write, and the lock is still held, so events
    // from different threads do not mix.
    line += '\n';
    std::FILE* out = s.output == Output::Stdout ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  for (auto* c : s.captures) c->push_back(e);
}

Capture::Capture() : buf_(new std::vector<Event>()) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.captures.push_back(buf_);
}

// Once the buffer is off the list under the lock, no emit can reach it, so it can be freed after
// the lock is released.
Capture::~Capture() {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    std::erase(s.captures, buf_);
  }
  delete buf_;
}

// Returns a copy, since other threads may go on appending to the buffer; find and count work on
// such copies without holding the lock.
std::vector<Event> Capture::events() const {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return *buf_;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.message == message) out.push_back(e);
  return out;
}

std::size_t Capture::count(Level level) const {
  std::size_t n = 0;
  for (auto& e : events())
    if (e.level == level) ++n;
  return n;
}

void Capture::clear() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  buf_->clear();
}

}  // namespace brelk::log
