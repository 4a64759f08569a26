// Shared by the fuzz targets: the input as a byte span and the check that
// turns a broken invariant (a round trip that does not hold) into a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/log.hpp"

namespace brelk_fuzz {

using Input = std::span<const std::uint8_t>;

inline std::string_view text(Input in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

// Refusals are logged by some readers; the fuzzer's output stays readable
// without them. Call once, from a static initialiser.
inline bool quiet() {
  brelk::log::init(brelk::log::Output::None, std::nullopt, "off");
  return true;
}

// The first byte picks the decoder, the rest is its input.
struct Selected {
  std::uint8_t selector = 0;
  Input rest;
};
inline Selected select(Input in) {
  if (in.empty()) return {};
  return {in[0], in.subspan(1)};
}

}  // namespace brelk_fuzz

#define BRELK_FUZZ_CHECK(cond) \
  do {                         \
    if (!(cond)) ::brelk_fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

namespace brelk_fuzz {

// The second trip through a reader and its writer: a value that reads and
// has a written form must read again from that form and write it unchanged,
// write(read(write(x))) == write(x). `write` gives an optional written form,
// empty where the value has no writer.
template <class In, class Read, class Write>
void second_trip(Read read, Write write, In in) {
  auto first = read(in);
  if (!first) return;
  auto w1 = write(*first);
  if (!w1) return;
  auto second = read(In(*w1));
  BRELK_FUZZ_CHECK(second.has_value());
  auto w2 = write(*second);
  BRELK_FUZZ_CHECK(w2.has_value() && *w2 == *w1);
}

}  // namespace brelk_fuzz

// BRELK_FUZZ_ENTRY(name)(const std::uint8_t* data, std::size_t size) { ... }
// defines the entry point of the target fuzz/<name>.cpp as a member of the
// namespace <name>_fuzz, where the file keeps its helpers: its body sees them
// as they are, and no two targets' helpers meet when they share a unit.
// Under libFuzzer and AFL++ it is the program's LLVMFuzzerTestOneInput. In
// the replay program (BRELK_FUZZ_REPLAY), which holds every target so their
// common headers are compiled once, it is enrolled under its name instead.
#ifdef BRELK_FUZZ_REPLAY
#include <map>

namespace brelk_fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Every enrolled target by name; filled before main by static initialisers.
inline std::map<std::string_view, Entry>& entries() {
  static std::map<std::string_view, Entry> all;
  return all;
}
inline bool enroll(std::string_view name, Entry entry) {
  entries().emplace(name, entry);
  return true;
}

}  // namespace brelk_fuzz

#define BRELK_FUZZ_ENTRY(name)                                                          \
  namespace name##_fuzz {                                                               \
  int fuzz_entry(const std::uint8_t* data, std::size_t size);                           \
  [[maybe_unused]] const bool fuzz_entry_enrolled = ::brelk_fuzz::enroll(#name, &fuzz_entry); \
  }                                                                                     \
  int name##_fuzz::fuzz_entry
#else
#define BRELK_FUZZ_ENTRY(name)                                                        \
  namespace name##_fuzz {                                                             \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size); \
  }                                                                                   \
  int name##_fuzz::LLVMFuzzerTestOneInput
#endif
