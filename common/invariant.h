// Invariants checked where checking is cheap.
//
// The hot loops lean on facts argued in their comments rather than tested
// as they run: the slack behind a buffer holds the overhang of a token that
// starts before its end, a distance stays inside the window, a count never
// passes its bound.  ZUBO_INVARIANT states such a fact where it is relied
// on.  In the builds that hunt for faults (the sanitizer and fuzz presets
// turn on ZUBO_INVARIANTS) a fact that fails stops the process at once with
// the file, the line and the fact; in the build that ships it compiles to
// nothing, so the loops pay nothing for it.
#pragma once

#if defined(ZUBO_CHECK_INVARIANTS)
#include <cstdio>
#include <cstdlib>

namespace zubo {
[[noreturn]] inline void invariant_failed(const char* fact, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, fact);
  std::abort();
}
}  // namespace zubo

#define ZUBO_INVARIANT(fact) ((fact) ? static_cast<void>(0) : ::zubo::invariant_failed(#fact, __FILE__, __LINE__))
#else
#define ZUBO_INVARIANT(fact) static_cast<void>(0)
#endif
