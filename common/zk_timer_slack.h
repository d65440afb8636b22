/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The timer slack of the library's own waits. Its polls sleep a fixed 10,000
 * microseconds; under the default slack of 50 microseconds each sleep lasts
 * up to that much longer, which is about half a percent of every wait. A
 * wait (the sender thread's loop, a wait on control port 100) sets the
 * calling thread's slack to 1 ns for itself only and puts the caller's own
 * value back when it ends, so that neither the user's thread nor a thread it
 * starts later keeps the library's slack. Internal to the library.
 */
#ifndef ZK_TIMER_SLACK_H
#define ZK_TIMER_SLACK_H

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zk {

/* The finest slack the kernel takes (0 would mean the thread's default). */
constexpr unsigned long kFineTimerSlackNs = 1;

/* The calling thread's slack before a wait, and whether it was changed. */
struct TIMER_SLACK_S {
    unsigned long u64Saved;
    bool bChanged;
};

/*
 * Sets the calling thread's slack to kFineTimerSlackNs and returns what to put back.
 * The slack is read with the system call itself: glibc's prctl returns an int, which
 * cuts a slack of 2^32 ns or more; the system call returns the whole value.
 */
inline TIMER_SLACK_S FineTimerSlackBegin()
{
    TIMER_SLACK_S stSlack = {0, false};
    /* -1 is a failed call (or a slack within 4095 ns of 2^64, which no one sets): the
     * slack is then left as it is. */
    const long s64Slack = syscall(SYS_prctl, PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    if (s64Slack == -1)
        return stSlack;
    stSlack.u64Saved = static_cast<unsigned long>(s64Slack);
    if (stSlack.u64Saved > kFineTimerSlackNs)
        stSlack.bChanged = syscall(SYS_prctl, PR_SET_TIMERSLACK, kFineTimerSlackNs, 0UL, 0UL, 0UL) == 0;
    return stSlack;
}

/* Gives the calling thread the slack it had before FineTimerSlackBegin. */
inline void FineTimerSlackEnd(const TIMER_SLACK_S &stSlack)
{
    if (stSlack.bChanged)
        (void)syscall(SYS_prctl, PR_SET_TIMERSLACK, stSlack.u64Saved, 0UL, 0UL, 0UL);
}

} // namespace zk

#endif /* ZK_TIMER_SLACK_H */
