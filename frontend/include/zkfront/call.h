/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's calls, one at a time and with a time limit.
 *
 * The library waits for the slave chip's replies without limit and matches each
 * reply on the control port to its request by order alone: a call cannot be cut
 * short, and a call whose reply does not come leaves the link waiting for it.
 * Every front end makes its library calls through zkfront_call (or
 * zkfront_call_begin), which makes them in turn, one after the other for the
 * whole process, and keeps the state of the link:
 *
 *   - On the caller's own thread (opts.on_worker == 0): the call is made where
 *     the caller is, with no thread switch. Where it has a time limit, a watchdog
 *     thread of the core notes the deadline without being woken per call (it
 *     looks at most every half limit); when the limit passes, the link counts as
 *     stuck and opts.on_timeout runs on the watchdog thread (zkcam ends the
 *     process there). The call itself returns when the library does: then
 *     ZKFRONT_CALL_LATE, with the library's result. Its limit counts from when it
 *     is made: the wait for its turn (behind a call its caller stopped waiting
 *     for) has none, but ends at once when the link is stuck.
 *   - On the core's worker thread (opts.on_worker == 1), for a caller that must
 *     come back at the limit or when asked (an element's unlock, an ioctl's EIO,
 *     Ctrl+C): the call is handed over and the caller waits for it until it has
 *     run, the limit passes (ZKFRONT_CALL_TIMEOUT) or its cancel flag is set
 *     (ZKFRONT_CALL_CANCELLED). A caller that stops waiting leaves the call to
 *     the worker, which finishes it and then hands its argument to
 *     opts.release. A call still waiting for its turn when its caller stops
 *     waiting is taken back and never made, and its argument handed to
 *     opts.release at once, before the caller is told. So a caller that is told
 *     TIMEOUT or CANCELLED has given `arg` to opts.release, which gets it exactly
 *     once; after any other status `arg` is the caller's. A call waiting for its
 *     turn when the link goes stuck is woken and taken back: STUCK.
 *
 * A call that is out of its time limit and not back makes the link stuck: every
 * later call fails at once with ZKFRONT_CALL_STUCK until its reply comes and the
 * library returns; the replies are then matched again and calls go on. A call
 * that its caller cancelled leaves no stuck link: the next call waits for it.
 *
 * The worker and the watchdog block every signal, so that signals go to the
 * program's own threads. Neither is copied by fork(): a child process makes no
 * calls through the parent's link.
 */
#ifndef ZKFRONT_CALL_H
#define ZKFRONT_CALL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zkfront_call_status {
    ZKFRONT_CALL_DONE = 0,      /* the call was made and returned within its limit */
    ZKFRONT_CALL_LATE = 1,      /* caller's thread: made, but it returned after its limit */
    ZKFRONT_CALL_TIMEOUT = 2,   /* worker: not back within the limit; it goes on, the link is stuck */
    ZKFRONT_CALL_STUCK = 3,     /* not made: an earlier call is out of its limit and not back */
    ZKFRONT_CALL_CANCELLED = 4, /* worker: the caller's cancel flag ended the wait */
    ZKFRONT_CALL_FAILED = 5,    /* not made: the worker or watchdog thread could not be started */
} zkfront_call_status;

/* The call itself: the library function(s), with their arguments and results in
 * `arg`. */
typedef void (*zkfront_call_fn)(void *arg);

typedef struct zkfront_call_opts {
    /* What the call does, for the reports ("a picture of camera 0"); copied. NULL:
     * "a library call". */
    const char *what;
    /* The time limit in seconds; 0 (or less): none. */
    double timeout_s;
    /* 0: the call is made on the caller's thread; 1: on the core's worker. */
    int on_worker;
    /* Worker: when *cancel becomes nonzero and zkfront_call_wake() is called, the
     * wait ends with ZKFRONT_CALL_CANCELLED. NULL: no cancel. */
    const volatile int *cancel;
    /* Worker: called exactly once for a call whose caller stopped waiting
     * (TIMEOUT, CANCELLED), and never otherwise: on the worker thread once the
     * call has run, or on the caller's thread before it is told, for a call taken
     * back before its turn (never made). It owns `arg` then. NULL: none. */
    void (*release)(void *arg);
    /* Caller's thread with a limit: called on the watchdog thread when the limit
     * passes while the call is out, with opts.what, the limit and opts.data. It
     * may end the process; if it returns, the call goes on. NULL: none. */
    void (*on_timeout)(const char *what, double timeout_s, void *data);
    void *data;
} zkfront_call_opts;

/* Makes fn(arg) in its turn as `opts` says (NULL: on the caller's thread without
 * a limit) and returns how it went; fn ran to its end when the status is DONE or
 * LATE, and may still run (on the worker) after TIMEOUT or CANCELLED. */
zkfront_call_status zkfront_call(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts);

/* Wakes every caller waiting on the worker, so that each looks at its cancel
 * flag. (The core wakes them itself when the link goes stuck.) */
void zkfront_call_wake(void);

/* A call handed to the worker, for a caller that waits in a poll loop of its own
 * (Python's main thread, which must see its signals). */
typedef struct zkfront_pending zkfront_pending;

/* Hands fn(arg) to the worker in its turn (opts->on_worker, cancel and
 * on_timeout are not looked at; the limit is the caller's own business). Returns
 * the call, or NULL with *status set (STUCK, FAILED) when it is not made. */
zkfront_pending *zkfront_call_begin(zkfront_call_fn fn, void *arg, const zkfront_call_opts *opts,
                                    zkfront_call_status *status);

/* A descriptor that polls readable once the call has run, until zkfront_call_end.
 * It is the calling thread's own, made at its first call here and kept for its
 * later ones (closed when the thread ends): a thread asks for it for one pending
 * call at a time, and ends that call before it ends. -1 if none can be made (then
 * wait with zkfront_call_wait). */
int zkfront_call_fd(zkfront_pending *call);

/* Waits up to wait_ms milliseconds (negative: until it has run; 0: a look) for
 * the call. 1 when it has run, 0 when not yet. */
int zkfront_call_wait(zkfront_pending *call, int wait_ms);

/* Ends the caller's part and frees `call`: DONE when the call has run; otherwise
 * TIMEOUT when out_of_time is nonzero (the link is stuck while the call is out)
 * or CANCELLED, and `arg` goes to opts->release exactly once: from the worker once
 * it has finished the call, or here for a call not yet started, which is taken
 * back and never made. A call taken back while the link is stuck ends STUCK,
 * its `arg` the caller's and never released. */
zkfront_call_status zkfront_call_end(zkfront_pending *call, int out_of_time);

/* 1 when the link is stuck, with what the call out of its limit does copied into
 * what[size] (when what is not NULL); else 0. */
int zkfront_link_stuck(char *what, size_t size);

/* The report of a status that is not DONE, as a sentence without the program's
 * name or a full stop, into buf[size]; returns its length as snprintf does:
 *   LATE, TIMEOUT: "no reply from the slave chip in 5 s (WHAT)"
 *   STUCK:         "the link to the slave chip is stuck: STUCK never got its reply,
 *                   so WHAT cannot be made"
 *   CANCELLED:     "WHAT was cancelled"
 *   FAILED:        "no thread for the library's calls could be started (WHAT)"
 *   DONE:          "" */
int zkfront_call_report(zkfront_call_status status, const char *what, double timeout_s, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
