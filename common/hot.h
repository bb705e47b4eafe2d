// Hot loops compiled twice.
//
// The decoder spends its time in one loop that shifts 64-bit words by
// variable amounts.  Processors with the BMI2 instructions do that in one
// step instead of three, which is worth a tenth of the time; the loop is
// therefore built both for the baseline processor and for one with BMI2,
// and the right one is picked at run time.  The output is the same either
// way: only the instructions differ.
//
// Asking the processor itself is dear in a virtual machine: each question
// is a trip to the hypervisor, and the four that matter cost 0.1 to 0.2 ms
// on this kind of machine, as much as all the rest of restoring a small
// file.  The C library has asked already, as the program started, and
// keeps the answers: where it tells them (glibc 2.33 and later), they are
// read from it, at no cost.  Elsewhere the processor is asked once, the
// first time the answer is wanted, and only the questions that matter (the
// compiler's own __builtin_cpu_supports would link a constructor that asks
// dozens at every start of the program).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#if __has_include(<sys/platform/x86.h>)
#if defined(__clang__) && !defined(_Bool)
// The header is C, and clang's strict C++ has no name for its _Bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#define ZUBO_TARGET_BMI2 __attribute__((target("bmi,bmi2,lzcnt,popcnt")))
namespace zubo {
// What the processor says, asked directly.
inline bool cpu_says_bmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool popcnt = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0;
  const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
  const bool bmi = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
  return popcnt && lzcnt && bmi;
}
inline bool cpu_has_bmi2() {
#ifdef CPU_FEATURE_ACTIVE
  return CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(POPCNT);
#else
  static const bool has = cpu_says_bmi2();
  return has;
#endif
}
}  // namespace zubo
#else
#define ZUBO_TARGET_BMI2
namespace zubo {
inline bool cpu_has_bmi2() { return false; }
}  // namespace zubo
#endif
