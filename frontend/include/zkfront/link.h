/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The link to the slave chip: the chip's lock, then MediaLibInit, once per
 * process.
 *
 * One program per chip (zk_chip_lock.h): another one's requests would take this
 * one's replies. zkfront_bring_up checks the device nodes first (MediaLibInit
 * would end the process without /dev/pcie_dma), takes the lock, optionally
 * reads away replies that a former program left on the control port, and makes
 * MediaLibInit as a call of call.h. It succeeds once per process and is a no-op
 * after that; callers on several threads are served one at a time.
 */
#ifndef ZKFRONT_LINK_H
#define ZKFRONT_LINK_H

#include <stddef.h>

#include <zkfront/call.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zkfront_up_status {
    ZKFRONT_UP_OK = 0,        /* the link is up (now or already) */
    ZKFRONT_UP_NO_DEVICE = 1, /* a device node cannot be opened: nothing else was done */
    ZKFRONT_UP_BUSY = 2,      /* another program holds the chip's lock */
    ZKFRONT_UP_FAILED = 3,    /* MediaLibInit returned, but not 1 */
    ZKFRONT_UP_CALL = 4,      /* MediaLibInit's call did not come back (TIMEOUT, STUCK, CANCELLED, FAILED) */
} zkfront_up_status;

/* How long the control port must stay quiet before the replies a former program
 * left on it count as read away: ten of the library's 10 ms poll intervals. The
 * slave answers a request in one of its own intervals plus the transfer, so a
 * reply already on its way lands well inside it, even with a loaded host that
 * runs the reader late; a reply later than that belongs to a request the slave is
 * still working on, which no quiet time short of that request's own limit would
 * cover. A start pays it once, about a tenth of a second. */
#define ZKFRONT_DRAIN_QUIET_MS 100u

typedef struct zkfront_up_opts {
    /* How MediaLibInit is called (what: NULL gives "the link to come up"; release
     * is the core's own: a call given up on still finishes, and the link counts
     * as up if it succeeds). A call that comes back late (LATE) counts as made. */
    zkfront_call_opts call;
    /* Nonzero: before MediaLibInit, read away the replies waiting on the control
     * port until it has been quiet for drain_quiet_ms (at most 10 times as long):
     * replies owed to a program of this chip that ended while the slave still
     * worked on its request, which the library would take for this program's.
     * 0: none (a program that has read them away itself). */
    int drain;
    /* The quiet time; 0: ZKFRONT_DRAIN_QUIET_MS. */
    unsigned drain_quiet_ms;
} zkfront_up_opts;

/* Brings the link up as above (opts NULL: on the caller's thread, no limit, no
 * drain). On failure writes the reason into why[size], a sentence without the
 * program's name:
 *   NO_DEVICE: "/dev/pcie_dma: No such file or directory" (each missing node,
 *              joined by "; ")
 *   BUSY:      the lock's own reason ("chip 1 is in use by PID 4242 (zkcam)")
 *   FAILED:    "the link to the slave chip did not come up (MediaLibInit returned N)"
 *   CALL:      zkfront_call_report's sentence
 * and sets *call_status (when not NULL) to the call's status (DONE or LATE unless CALL;
 * DONE when MediaLibInit was not called).
 * *drained (when not NULL) gets the number of replies read away. */
zkfront_up_status zkfront_bring_up(const zkfront_up_opts *opts, char *why, size_t size,
                                   zkfront_call_status *call_status, int *drained);

/* 1 once zkfront_bring_up has brought the link up in this process. */
int zkfront_link_is_up(void);

/* Reads away what waits on the slave's control port, before MediaLibInit opens it
 * (it opens and closes the port itself): until the port has been quiet for
 * quiet_ms, at most max_ms in all. Returns the number of replies read away, or -1
 * when no slave chip or port answers (MediaLibInit will say why). */
int zkfront_drain_control_port(unsigned quiet_ms, unsigned max_ms);

#ifdef __cplusplus
}
#endif

#endif
