#pragma once
// A wall clock that a test sets, for the whole process: CLOCK_REALTIME (and the clocks
// that follow it), gettimeofday() and time() read the system's clock moved by an offset
// that the test steps, as an NTP correction or an operator would set the clock; the
// monotonic clocks stay as they are. Link it only into a test program of its own: it
// replaces those C library functions for everything in the process, libraries included.

namespace Testing::SteppedClock {

// moves the process's wall clock by the seconds (back when negative), at once
void step(double seconds);
// the total of the steps so far
double offset();

} // namespace Testing::SteppedClock
