// Hot loops compiled twice.
//
// The decoder spends its time in one loop that shifts 64-bit words by
// variable amounts.  Processors with the BMI2 instructions do that in one
// step instead of three, which is worth a tenth of the time; the loop is
// therefore built both for the baseline processor and for one with BMI2,
// and the right one is picked at run time.  The output is the same either
// way: only the instructions differ.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define ZUBO_TARGET_BMI2 __attribute__((target("bmi,bmi2,lzcnt,popcnt")))
namespace zubo {
inline bool cpu_has_bmi2() {
  static const bool has = __builtin_cpu_supports("bmi2") != 0;
  return has;
}
}  // namespace zubo
#else
#define ZUBO_TARGET_BMI2
namespace zubo {
inline bool cpu_has_bmi2() { return false; }
}  // namespace zubo
#endif
