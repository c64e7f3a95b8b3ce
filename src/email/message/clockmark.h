#pragma once
// The wall clock a message's dates were written on, as it travels through the broker
// and back. A message's deadline and next attempt are dates; a message read again from
// a delay or parking queue after the wall clock was set (an NTP step, an operator) would
// take them as dates of the clock it is read on, and so gain or lose the whole step. Its
// mark names the wall clock at the time it was read: the wall clock's reading less the
// monotonic one (which no setting of the clock moves), with the boot it was taken in.
// Read again in the same boot, the difference of the two readings is the step.
#include <memory>
#include <string>

namespace Email::ClockMark {

// the mark of the wall clock now ("<boot id> <seconds>"; empty when the boot cannot be
// named). The text is the thread's last one as long as the wall clock was not set since
// (its lead over the monotonic clock within a hundredth of a second), so that a message
// read costs no text of its own: shared, never changed, it may cross threads.
std::shared_ptr<std::string const> const& current();
// the wall clock now (seconds since the epoch), as a mark and its step read it: the time
// to read a message at whose dates a step moves (a loop's cached time goes on with the
// clock before a step for up to half a second after it)
double wall();
// the seconds by which the wall clock was set since the mark was taken (forward: above
// 0); 0 for a mark of another boot, one that cannot be read, or a difference below a
// second (none of a clock that was never set)
double step(std::string const& mark);

} // namespace Email::ClockMark
