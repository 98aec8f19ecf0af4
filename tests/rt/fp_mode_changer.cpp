/* A module that does what motlet~ must not: sets the rounding mode of its caller's
 * thread. It exists to show that fp_mode_check.sh notices. */
#include <cfenv>

extern "C" void round_up_everything(void)
{
    fesetround(FE_UPWARD);
}
