/* Modules that do what motlet~ must not: set the floating-point mode of their caller's
 * thread, one through the C library (fesetround), the other, built with
 * FP_MODE_BY_INSTRUCTION, by an instruction alone (ldmxcsr, as a denormal switch does).
 * They exist to show that fp_mode_check.sh notices each. */
#ifdef FP_MODE_BY_INSTRUCTION
#include <xmmintrin.h>

extern "C" void flush_denormals(void)
{
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
}
#else
#include <cfenv>

extern "C" void round_up_everything(void)
{
    fesetround(FE_UPWARD);
}
#endif
