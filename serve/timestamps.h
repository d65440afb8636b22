/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The pictures' time stamps: when the capture took a picture, on CLOCK_MONOTONIC,
 * from its element's stamp, and that time again on the running time of each
 * consumer's pipeline.
 */
#ifndef ZK_SERVE_TIMESTAMPS_H
#define ZK_SERVE_TIMESTAMPS_H

#include <cstdint>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace zkserve {

/* What to add to a GStreamer clock's time for CLOCK_MONOTONIC's: nothing for
 * the system clock on CLOCK_MONOTONIC (every pipeline's clock here), else as
 * measured now. */
int64_t MonotonicOffset(void *gst_clock);

/* The picture's time stamp, the element's, on CLOCK_MONOTONIC; without one, when it was read. */
uint64_t TakenAt(GstAppSink *sink, GstBuffer *buf, uint64_t read_ns);

/*
 * A consumer's picture, its memory shared, stamped with the time the capture
 * took it at, on the running time of the consumer's pipeline: every pipeline
 * here runs on the system's monotonic clock, so the stamps are the capture's
 * own, one picture period apart, however long a picture's note waited on the socket or
 * behind a busy reader and whoever joins. Null while the consumer's pipeline
 * does not run (a live source makes nothing then, and the time it would stamp
 * at is not yet known) or when the stamp would not follow its last one.
 */
GstBuffer *Stamped(GstBuffer *picture, GstElement *src, uint64_t taken_ns, GstClockTime duration,
                   GstClockTime &last_pts);

} // namespace zkserve

#endif
