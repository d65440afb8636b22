/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The log of requests, for a user to send with a report of what their program
 * asked: each request on a node with its argument as the program gave it, the
 * result, and the argument as it went back. Off unless ZKV4L2_DEBUG asks: 1 logs
 * the requests that fail, 2 every request; lines go to standard error.
 */
#ifndef ZKV4L2_LOG_H
#define ZKV4L2_LOG_H

#include <cstdint>

namespace zkv4l2 {

/* The level ZKV4L2_DEBUG chose: 0 (off), 1 (failed requests) or 2 (every request). */
int log_level();

/* One line for request `code` on /dev/video`node`: `in` the argument as given
 * (null when the request reads none, or it could not be read), `out` as returned
 * (null when nothing went back), `result` the request's 0 or negative errno. */
void log_request(int node, uint32_t code, const void *in, const void *out, int result);

} // namespace zkv4l2

#endif /* ZKV4L2_LOG_H */
