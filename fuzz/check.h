// What a fuzz target does when a property fails: print it and abort, so
// libFuzzer saves the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                       \
  do {                                                              \
    if (!(cond)) {                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,   \
                   __LINE__, #cond);                                \
      std::fprintf(stderr, "" __VA_ARGS__);                         \
      std::fputc('\n', stderr);                                     \
      std::abort();                                                 \
    }                                                               \
  } while (0)
