/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The one H.264 encode of each camera's stream, shared by everything that sends
 * or keeps H.264: the RTSP media, the WebRTC sessions, a recorder, a push.
 *
 * An encode is a pipeline of its own (the capture's appsrc, the chosen H.264
 * encoder, h264parse) made when a camera's stream gets its first consumer and
 * ended when the last one leaves; it is then the capture's consumer like the
 * JPEG view, so the capture's idle release counts it. Its access units are
 * constrained baseline (no B-frames: decode order is presentation order), with
 * the parameter sets before every key frame, byte-stream, one access unit per
 * buffer.
 *
 * How a consumer attaches (main loop only):
 *   1. Configure(src) on the appsrc that heads its pipeline (caps, live, time
 *      stamps), before that pipeline starts;
 *   2. AddConsumer(camera, src): from the next key frame on, the appsrc gets
 *      every access unit, stamped in its own pipeline's running time from the
 *      host's read of the picture (so PTS == DTS, and latency is measured from
 *      the glass), with the stream's own caps (profile, level) before the
 *      first; a key frame is asked for at once, so a join waits for none;
 *   3. RemoveConsumer(camera, src) when done (unknown sources are ignored).
 * An upstream force-key-unit event sent on the appsrc's source pad (what
 * rtph264pay and muxers send) asks the shared encoder for a key frame.
 *
 * The habits of the capture's fan-out hold: each consumer gets a reference to
 * the same access unit, never a copy; a consumer whose appsrc still holds a few
 * access units misses the next ones until a key frame (it never holds the
 * encoder nor the others, and is counted in Dropped); when the capture ends,
 * every consumer of that camera gets an end of stream and is let go, and the
 * next consumer starts a new encode.
 */
#ifndef ZK_SERVE_ENCODE_H
#define ZK_SERVE_ENCODE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "capture.h"
#include "encoders.h"
#include "options.h"

namespace zkserve {

class Encode {
public:
    /* The streams of a camera; each has its own encode. */
    enum class Stream { Main };

    Encode(const Options &options, const Encoders &encoders, Capture &capture);
    ~Encode();

    /* The caps of a consumer's appsrc: video/x-h264, byte-stream, au. */
    GstCaps *Caps(Stream stream = Stream::Main) const;
    /* Sets a consumer's appsrc up (caps, live, time format, never blocking);
     * any thread, once, before its pipeline starts. */
    void Configure(GstAppSrc *src, Stream stream = Stream::Main) const;
    /* Main loop only: see above. False if no encode could be made (said why). */
    bool AddConsumer(int camera, GstAppSrc *src, Stream stream = Stream::Main);
    void RemoveConsumer(int camera, GstAppSrc *src, Stream stream = Stream::Main);
    /* Ends every encode now: each consumer gets an end of stream and is let go
     * (the capture failed). Main loop only. */
    void EndAll();

    /* Since the start, any thread: access units and their bytes out of the
     * encoders, access units consumers missed for being behind. */
    uint64_t Units(int camera) const { return units_[camera].load(); }
    uint64_t Bytes() const { return bytes_.load(); }
    uint64_t Dropped() const { return dropped_.load(); }
    /* Whether the camera's stream is being encoded now; main loop. */
    bool Encoding(int camera, Stream stream = Stream::Main) const;

    struct Line;

private:
    using Key = std::pair<int, Stream>;
    Line *Open(int camera, Stream stream);
    void Close(Line *line);
    static GstFlowReturn OnSample(GstAppSink *sink, gpointer line);
    static void OnEos(GstAppSink *sink, gpointer line);
    static gboolean OnEnded(gpointer line);
    static GstPadProbeReturn OnUpstream(GstPad *pad, GstPadProbeInfo *info, gpointer line);

    const Options &options_;
    const Encoders &encoders_;
    Capture &capture_;
    std::map<Key, Line *> lines_;
    uint64_t serials_ = 0;
    std::atomic<uint64_t> units_[ZK_CAMERA_COUNT] = {};
    std::atomic<uint64_t> bytes_{0}, dropped_{0};
};

} // namespace zkserve

#endif
