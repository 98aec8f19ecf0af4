/* Runs the whole stand-in suite with every block watched: a test whose blocks make a
 * forbidden call (rt_watch.h) fails at that block, with the calls it made. */
#include "pd_host.h"
#include "rt_watch.h"

#include <gtest/gtest.h>

namespace {
void begin()
{
    rt::reset();
    rt::watch_begin();
}

void end()
{
    rt::watch_end();
    if (rt::forbidden())
        ADD_FAILURE() << "a per-block routine called " << rt::report();
}

const bool installed = (host::watch_blocks(begin, end), true);
}  // namespace
