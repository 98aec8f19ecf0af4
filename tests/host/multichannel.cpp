/* The stand-in's signal_setmultiout (see multichannel.h). */
#include "multichannel.h"

#include <deque>

namespace {
struct Made
{
    t_signal signal;
    std::vector<t_sample> samples;  // sized exactly: AddressSanitizer sees a write past it
    host::MultiSignal seen;
};
std::deque<Made> made;  // kept for the process: the chains built point into them
size_t told = 0;
}  // namespace

/* As Pd's: a new signal of the old one's length and rate, of nchans channels. */
extern "C" void signal_setmultiout(t_signal **sig, int nchans)
{
    const int n = (*sig)->s_n;
    made.emplace_back();
    Made &m = made.back();
    m.signal = **sig;
    m.samples.assign((size_t)n * (size_t)nchans, 0);
    m.signal.s_vec = m.samples.data();
    m.signal.s_n = n * nchans;
    m.signal.s_vecsize = n * nchans;
    m.seen = host::MultiSignal{m.samples.data(), nchans, n};
    *sig = &m.signal;
}

namespace host {

std::vector<MultiSignal> multi_signals()
{
    std::vector<MultiSignal> v;
    for (; told < made.size(); told++)
        v.push_back(made[told].seen);
    return v;
}

void drop_multi_signals(size_t keep)
{
    while (made.size() > keep)  // from the front: the newest stay where they are
    {
        made.pop_front();
        told = told > 0 ? told - 1 : 0;
    }
}

}  // namespace host
