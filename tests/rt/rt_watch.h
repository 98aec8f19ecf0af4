/* Counts the calls that the audio path must never make: the C heap, Pd's allocator and
 * console, locks, the C library's random generator and stdio. Counting is on only while
 * a per-block routine runs (between watch_begin and watch_end, which the stand-in calls
 * around every block once install() has run). */
#pragma once

#include <string>

namespace rt {

void install();  // hooks the counters to the stand-in's blocks
void uninstall();
void watch_begin();
void watch_end();
long forbidden();      // calls counted since the last reset
std::string report();  // which calls, by name, e.g. "malloc 2, console line 1"
void reset();

}  // namespace rt
