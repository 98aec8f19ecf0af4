#include "pd_host.h"

#include <gtest/gtest.h>

using namespace host;

TEST(Frame, LoadsAndCreates)
{
    clear_console();
    t_motlet *x = create();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(std::string(x->wavename->s_name), "waveform");
    destroy(x);
}
