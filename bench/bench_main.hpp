// BRELK_BENCH_MAIN(<file>_bench)(int argc, char** argv) { ... } defines a
// benchmark program's main as a member of the namespace the file keeps its
// helpers in (its name, with "_bench" added unless it ends so already): the
// body sees them as they are, and no two files' helpers meet when they share
// a unit. A program of its own per file calls it from main; the CI build
// (BRELK_BENCH_ONE_UNIT) compiles every file as one unit that is not linked,
// where it stays an ordinary function.
#pragma once

#ifdef BRELK_BENCH_ONE_UNIT
#define BRELK_BENCH_MAIN(ns)                 \
  namespace ns {                             \
  int bench_main(int argc, char** argv);     \
  }                                          \
  int ns::bench_main
#else
#define BRELK_BENCH_MAIN(ns)                                                  \
  namespace ns {                                                              \
  int bench_main(int argc, char** argv);                                      \
  }                                                                           \
  int main(int argc, char** argv) { return ns::bench_main(argc, argv); }      \
  int ns::bench_main
#endif
