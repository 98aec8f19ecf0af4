/* libFuzzer target: the input is a sequence of operations on one motlet~ instance in the
 * stand-in host (see ops.h for the encoding and the checks made after every block). */
#include "ops.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzzops::Result r = fuzzops::run(data, size);
    if (!r.ok)
    {
        fprintf(stderr, "motlet~ fuzz: %s\n", r.failure.c_str());
        abort();
    }
    return 0;
}
