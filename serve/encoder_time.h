/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The time an encoder element takes per picture, for the metrics: a probe on
 * its sink pad notes when each picture went in (by its time stamp), one on its
 * source pad when the picture came out; the sum and the count of those spans.
 * Encoders that hold pictures back (a look-ahead) count that wait too, as the
 * picture's latency does.
 */
#ifndef ZK_SERVE_ENCODER_TIME_H
#define ZK_SERVE_ENCODER_TIME_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <gst/gst.h>

namespace zkserve {

class EncoderTime {
public:
    /* Watches an encoder element; its pads must exist (static pads). The
     * probes hold a reference to this object's counters: it must outlive the
     * element's pipeline. */
    void Watch(GstElement *encoder);

    /* Since the start; any thread. */
    uint64_t Count() const { return count_.load(); }
    double Seconds() const { return double(total_ns_.load()) / 1e9; }

private:
    static GstPadProbeReturn OnIn(GstPad *, GstPadProbeInfo *info, gpointer self);
    static GstPadProbeReturn OnOut(GstPad *, GstPadProbeInfo *info, gpointer self);

    struct Entry {
        GstClockTime pts = GST_CLOCK_TIME_NONE;
        gint64 at_ns = 0;
    };
    std::mutex lock_;
    std::array<Entry, 64> entries_{}; // pictures in the encoder, by time stamp
    size_t next_ = 0;
    std::atomic<uint64_t> count_{0}, total_ns_{0};
};

} // namespace zkserve

#endif
