// Hot loops compiled twice.
//
// The decoder spends its time in one loop that shifts 64-bit words by
// variable amounts.  Processors with the BMI2 instructions do that in one
// step instead of three, which is worth a tenth of the time; the loop is
// therefore built both for the baseline processor and for one with BMI2,
// and the right one is picked at run time.  The output is the same either
// way: only the instructions differ.
//
// The processor is asked once, the first time the answer is wanted, only
// the questions that matter: the compiler's own __builtin_cpu_supports
// would link a constructor that asks dozens at every start of the program,
// and in a virtual machine each is a trip to the hypervisor (a tenth of the
// start-up of a compression, which never decodes anything).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>

#define ZUBO_TARGET_BMI2 __attribute__((target("bmi,bmi2,lzcnt,popcnt")))
namespace zubo {
inline bool cpu_has_bmi2() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool popcnt = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0;
    const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
    const bool bmi = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
    return popcnt && lzcnt && bmi;
  }();
  return has;
}
}  // namespace zubo
#else
#define ZUBO_TARGET_BMI2
namespace zubo {
inline bool cpu_has_bmi2() { return false; }
}  // namespace zubo
#endif
