/* The stand-in as a Pd with multichannel signals (0.54 and later): signal_setmultiout
 * gives the outlet a signal of its own of that many channels, each a vector of the block's
 * length, side by side in one, as Pd does. Linked only into the multichannel suite: the
 * object looks for the routine once, when it loads, and the rest of the stand-in suite is
 * a Pd without it, as Debian's 0.53. */
#pragma once

#include "m_pd.h"

#include <vector>

namespace host {

/* A signal signal_setmultiout made: channel c is vec + c * n. */
struct MultiSignal
{
    const t_sample *vec;
    int channels;
    int n;
};
/* The signals made since the last call, in the order they were asked for. */
std::vector<MultiSignal> multi_signals();
/* Frees all but the newest `keep` signals made: for a host that builds chain after chain
   for one instance (the fuzz target), whose older chains nothing reads any more. */
void drop_multi_signals(size_t keep);

}  // namespace host
