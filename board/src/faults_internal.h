/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The interposer's side of fault injection: what the emulated devices ask
 * before they act. The public half is zkboard/faults.h.
 */
#ifndef ZKBOARD_FAULTS_INTERNAL_H
#define ZKBOARD_FAULTS_INTERNAL_H

#include <optional>

#include "zkboard/faults.h"

namespace zkboard::faults {

/* Reads ZKBOARD_FAULTS once per process (at the first device open). */
void load_env_once();

bool missing(zkb_dev dev);
/* True (counting one down) if the next request on dev is to fail with EINTR. */
bool take_eintr(zkb_dev dev);

struct Injected {
    int err;     // non-zero: fail with -1 and this errno
    long result; // otherwise: complete with this result
};
/* The ioctl rule that fires on this request, if any. */
std::optional<Injected> take_ioctl(zkb_dev dev, unsigned long request);
/* True (and the count to report) if this write is to be cut short. */
bool take_short_write(long &taken);
bool take_mmap(zkb_dev dev);
void count_open(zkb_dev dev);
void log_pciv(const zkb_pciv_req &req);
/* True if this process is to see `chip` as never reachable. */
bool unreachable(int chip);
/* Takes (true) or gives back (false) the fault state's lock around a fork, so a
 * child never starts with it held by a thread it does not have. */
void hold_for_fork(bool hold);

} // namespace zkboard::faults

#endif
