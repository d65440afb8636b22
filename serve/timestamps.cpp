/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The pictures' time stamps, on CLOCK_MONOTONIC and on a pipeline's running time. */
#include "timestamps.h"

#include <ctime>

namespace zkserve {

int64_t MonotonicOffset(void *gst_clock)
{
    auto *clock = static_cast<GstClock *>(gst_clock);
    if (GST_IS_SYSTEM_CLOCK(clock)) {
        GstClockType type = GST_CLOCK_TYPE_REALTIME;
        g_object_get(clock, "clock-type", &type, nullptr);
        if (type == GST_CLOCK_TYPE_MONOTONIC)
            return 0;
    }
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // How far CLOCK_MONOTONIC is ahead of the clock at this moment: 50 s against 20 s gives 30 s
    // to add, and a clock that is ahead gives a negative offset.
    return int64_t(mono.tv_sec) * 1000000000LL + mono.tv_nsec - int64_t(gst_clock_get_time(clock));
}

uint64_t TakenAt(GstAppSink *sink, GstBuffer *buf, uint64_t read_ns)
{
    if (!GST_BUFFER_PTS_IS_VALID(buf))
        return read_ns;
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(sink));
    if (clock == nullptr)
        return read_ns;
    const int64_t offset = MonotonicOffset(clock);
    gst_object_unref(clock);
    // Base time plus stamp is the picture's time on the clock: base 100 s, stamp 5 s and offset 0
    // give 105 s.
    return uint64_t(int64_t(gst_element_get_base_time(GST_ELEMENT(sink)) + GST_BUFFER_PTS(buf)) + offset);
}

GstBuffer *Stamped(GstBuffer *picture, GstElement *src, uint64_t taken_ns, GstClockTime duration,
                   GstClockTime &last_pts)
{
    if (GST_STATE(src) != GST_STATE_PLAYING)
        return nullptr;
    GstClock *clock = gst_element_get_clock(src);
    if (clock == nullptr)
        return nullptr;
    // TakenAt's sum backwards, for this pipeline: taken at 105 s with a base time of 103 s is
    // running time 2 s. A picture from before the base time comes out negative and is dropped
    // below.
    const int64_t at = int64_t(taken_ns) - MonotonicOffset(clock) - int64_t(gst_element_get_base_time(src));
    gst_object_unref(clock);
    if (at < 0 || (GST_CLOCK_TIME_IS_VALID(last_pts) && GstClockTime(at) <= last_pts))
        return nullptr;
    // Moves on only for a picture that is handed out.
    last_pts = GstClockTime(at);
    GstBuffer *buf = gst_buffer_copy(picture);
    GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = GstClockTime(at);
    GST_BUFFER_DURATION(buf) = duration;
    return buf;
}

} // namespace zkserve
