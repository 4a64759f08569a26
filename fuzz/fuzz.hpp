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
  brelk::log::init(brelk::log::Output::None, "off");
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
