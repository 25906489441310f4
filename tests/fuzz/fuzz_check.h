#pragma once
// A fuzz target's assertion: on in every build, and a crash libFuzzer and
// the replay runner both report with the input that caused it.
#include <cstdio>
#include <cstdlib>

#define check(x)                                                         \
  do {                                                                   \
    if (!(x)) {                                                          \
      std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #x); \
      std::abort();                                                      \
    }                                                                    \
  } while (0)
