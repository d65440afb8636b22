/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The timer slack of the library's own waits. Its polls sleep a fixed 10,000
 * microseconds; under the default slack of 50 microseconds each sleep lasts
 * up to that much longer, which is about half a percent of every wait. The
 * sender thread's body sets the thread's slack to 1 ns for good (the thread
 * is there to run it); a wait in the caller's thread sets it for the wait
 * only and puts the caller's own value back. Internal to the library.
 */
#ifndef ZK_TIMER_SLACK_H
#define ZK_TIMER_SLACK_H

#include <sys/prctl.h>

namespace zk {

/* The finest slack the kernel takes (0 would mean the thread's default). */
constexpr unsigned long kFineTimerSlackNs = 1;

/* The calling thread's slack before a wait, and whether it was changed. */
struct TIMER_SLACK_S {
    long s64Saved;
    bool bChanged;
};

/* Sets the calling thread's slack to kFineTimerSlackNs and returns what to put back. */
inline TIMER_SLACK_S FineTimerSlackBegin()
{
    TIMER_SLACK_S stSlack = {prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), false};
    if (stSlack.s64Saved > static_cast<long>(kFineTimerSlackNs))
        stSlack.bChanged = prctl(PR_SET_TIMERSLACK, kFineTimerSlackNs, 0, 0, 0) == 0;
    return stSlack;
}

/* Gives the calling thread the slack it had before FineTimerSlackBegin. */
inline void FineTimerSlackEnd(const TIMER_SLACK_S &stSlack)
{
    if (stSlack.bChanged)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(stSlack.s64Saved), 0, 0, 0);
}

} // namespace zk

#endif /* ZK_TIMER_SLACK_H */
