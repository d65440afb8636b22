/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "encoder_time.h"

namespace zkserve {
namespace {

// Times pictures through an encoder by matching the stamps of buffers at its two pads. OnIn writes
// stamp and monotonic time into a ring, OnOut finds the stamp there and adds the span to the
// totals; one lock guards the ring, as the pads may run on different threads.
gint64 NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return gint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void EncoderTime::Watch(GstElement *encoder)
{
    GstPad *in = gst_element_get_static_pad(encoder, "sink");
    GstPad *out = gst_element_get_static_pad(encoder, "src");
    // Both probes or neither: one alone could never complete a span.
    if (in != nullptr && out != nullptr) {
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, OnIn, this, nullptr);
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, OnOut, this, nullptr);
    }
    if (in != nullptr)
        gst_object_unref(in);
    if (out != nullptr)
        gst_object_unref(out);
}

GstPadProbeReturn EncoderTime::OnIn(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *self = static_cast<EncoderTime *>(data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf))
        return GST_PAD_PROBE_OK;
    std::lock_guard<std::mutex> hold(self->lock_);
    // Overwrites the oldest slot, so a picture still inside after 64 later ones have entered goes
    // uncounted.
    self->entries_[self->next_] = {GST_BUFFER_PTS(buf), NowNs()};
    self->next_ = (self->next_ + 1) % self->entries_.size();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn EncoderTime::OnOut(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *self = static_cast<EncoderTime *>(data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf))
        return GST_PAD_PROBE_OK;
    // Read before the lock, so waiting for it adds nothing to the span.
    const gint64 now = NowNs();
    std::lock_guard<std::mutex> hold(self->lock_);
    for (Entry &e : self->entries_) {
        if (e.pts != GST_BUFFER_PTS(buf))
            continue;
        self->total_ns_ += uint64_t(now - e.at_ns);
        self->count_++;
        // Cleared so that another buffer with this stamp does not count the same entry twice.
        e.pts = GST_CLOCK_TIME_NONE;
        break;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace zkserve
