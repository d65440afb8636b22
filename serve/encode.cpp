/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The shared H.264 encode of each camera's stream and its fan-out. */
#include "encode.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gst/video/video.h>

namespace zkserve {
namespace {

// A consumer still holding this many access units misses the next ones until a
// key frame: some 130 ms behind at 30/s.
constexpr guint64 kQueuedUnits = 4;
// Key frames asked for by consumers that missed one, at most this often (each
// costs every consumer's bandwidth); joins and upstream requests always pass.
constexpr gint64 kKeyRetryUs = 250000;
constexpr gint64 kKeyForDropsUs = G_USEC_PER_SEC;

/* What an upstream event probe on a consumer's pad needs to find its encode
 * again; the encode itself may have ended and been made anew meanwhile. */
struct ProbeTarget {
    Encode *encode;
    int camera;
    Encode::Stream stream;
};

} // namespace

struct Encode::Line {
    Line(Encode *e, int c, Stream s) : encode(e), camera(c), stream(s) {}
    Encode *encode;
    int camera;
    Stream stream;
    GstElement *pipeline = nullptr;
    GstAppSrc *feed = nullptr;
    GstPad *enc_src = nullptr; // where key frames are asked for
    guint bus_watch = 0;
    bool ended = false; // its end is on the way to the main loop
    struct Sink {
        GstAppSrc *src;
        gulong probe;
        bool need_key = true;
        GstClockTime last_pts = GST_CLOCK_TIME_NONE;
        const GstCaps *caps = nullptr; // the stream's caps it has been given, compared by identity
    };
    std::mutex lock; // sinks and the key's times, between the main loop and the encoder's thread
    std::vector<Sink> sinks;
    gint64 last_key_us = 0;

    uint64_t serial = 0;

    /* Asks the encoder for a key frame, unless one was asked for less than
     * `interval_us` ago. */
    void AskKey(gint64 interval_us)
    {
        const gint64 now = g_get_monotonic_time();
        {
            std::lock_guard<std::mutex> hold(lock);
            if (interval_us > 0 && now - last_key_us < interval_us)
                return;
            last_key_us = now;
        }
        gst_pad_send_event(enc_src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
};

Encode::Encode(const Options &options, const Encoders &encoders, Capture &capture)
    : options_(options), encoders_(encoders), capture_(capture)
{
}

Encode::~Encode()
{
    EndAll();
}

GstCaps *Encode::Caps(Stream) const
{
    return gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                               G_TYPE_STRING, "au", "width", G_TYPE_INT, options_.width, "height", G_TYPE_INT,
                               options_.height, "framerate", GST_TYPE_FRACTION, options_.fps, 1, nullptr);
}

void Encode::Configure(GstAppSrc *src, Stream stream) const
{
    GstCaps *caps = Caps(stream);
    // Not leaky: the fan-out looks at the level itself, and drops up to a key
    // frame, not single access units a decoder would miss.
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "max-buffers",
                 guint64(kQueuedUnits * 2), "block", FALSE, nullptr);
    gst_caps_unref(caps);
}

bool Encode::Encoding(int camera, Stream stream) const
{
    return lines_.count({camera, stream}) > 0;
}

Encode::Line *Encode::Open(int camera, Stream stream)
{
    auto it = lines_.find({camera, stream});
    if (it != lines_.end() && !it->second->ended)
        return it->second;
    if (it != lines_.end())
        Close(it->second); // ended: its consumers get their end now, the new one a new encode
    // The encoder's profile is chosen by the caps after it: constrained
    // baseline, what every browser's WebRTC and every RTSP client decodes.
    // h264parse puts the parameter sets before every key frame where the
    // encoder has not.
    const std::string launch = "appsrc name=feed ! " + encoders_.h264 +
        " name=enc ! video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false async=false "
        "max-buffers=2 drop=false";
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &err);
    if (pipeline == nullptr || err != nullptr) {
        std::fprintf(stderr, "zkcam-serve: the H.264 encode of camera %d: %s\n", camera, err ? err->message : "?");
        g_clear_error(&err);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return nullptr;
    }
    auto *line = new Line(this, camera, stream);
    line->serial = ++serials_;
    line->pipeline = pipeline;
    line->feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "feed"));
    GstElement *enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    line->enc_src = gst_element_get_static_pad(enc, "src");
    GstPad *counted = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(
        counted, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer bytes) -> GstPadProbeReturn {
            if (GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info))
                *static_cast<std::atomic<uint64_t> *>(bytes) += gst_buffer_get_size(buf);
            return GST_PAD_PROBE_OK;
        },
        &bytes_, nullptr);
    gst_object_unref(counted);
    gst_object_unref(enc);
    capture_.Configure(line->feed, Capture::Range::Video);
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnSample;
    callbacks.eos = OnEos;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, line, nullptr);
    gst_object_unref(out);
    GstBus *bus = gst_element_get_bus(pipeline);
    line->bus_watch = gst_bus_add_watch(
        bus,
        [](GstBus *, GstMessage *message, gpointer data) -> gboolean {
            auto *line = static_cast<Line *>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !line->ended) {
                GError *e = nullptr;
                gst_message_parse_error(message, &e, nullptr);
                std::fprintf(stderr, "zkcam-serve: the H.264 encode of camera %d failed: %s\n", line->camera,
                             e ? e->message : "?");
                g_clear_error(&e);
                line->ended = true;
                OnEnded(line);
            }
            return G_SOURCE_CONTINUE;
        },
        line);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "zkcam-serve: the H.264 encode of camera %d does not start\n", camera);
        lines_[{camera, stream}] = line;
        Close(line);
        return nullptr;
    }
    lines_[{camera, stream}] = line;
    capture_.AddConsumer(camera, line->feed);
    return line;
}

void Encode::Close(Line *line)
{
    auto it = lines_.find({line->camera, line->stream});
    if (it != lines_.end() && it->second == line)
        lines_.erase(it);
    capture_.RemoveConsumer(line->camera, line->feed);
    if (line->bus_watch != 0)
        g_source_remove(line->bus_watch);
    // Stopped before its consumers are let go: no access unit reaches them after.
    gst_element_set_state(line->pipeline, GST_STATE_NULL);
    std::vector<Line::Sink> sinks;
    {
        std::lock_guard<std::mutex> hold(line->lock);
        sinks.swap(line->sinks);
    }
    for (Line::Sink &s : sinks) {
        GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(s.src), "src");
        gst_pad_remove_probe(pad, s.probe);
        gst_object_unref(pad);
        gst_app_src_end_of_stream(s.src);
        gst_object_unref(s.src);
    }
    gst_object_unref(line->enc_src);
    gst_object_unref(line->feed);
    gst_object_unref(line->pipeline);
    delete line;
}

void Encode::EndAll()
{
    while (!lines_.empty())
        Close(lines_.begin()->second);
}

bool Encode::AddConsumer(int camera, GstAppSrc *src, Stream stream)
{
    Line *line = Open(camera, stream);
    if (line == nullptr)
        return false;
    GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
    const gulong probe =
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstream, new ProbeTarget{this, camera, stream},
                          [](gpointer p) { delete static_cast<ProbeTarget *>(p); });
    gst_object_unref(pad);
    {
        std::lock_guard<std::mutex> hold(line->lock);
        line->sinks.push_back({GST_APP_SRC(gst_object_ref(src)), probe});
    }
    line->AskKey(0);
    return true;
}

void Encode::RemoveConsumer(int camera, GstAppSrc *src, Stream stream)
{
    auto it = lines_.find({camera, stream});
    if (it == lines_.end())
        return;
    Line *line = it->second;
    bool found = false, empty;
    gulong probe = 0;
    {
        std::lock_guard<std::mutex> hold(line->lock);
        for (auto s = line->sinks.begin(); s != line->sinks.end(); ++s)
            if (s->src == src) {
                probe = s->probe;
                line->sinks.erase(s);
                found = true;
                break;
            }
        empty = line->sinks.empty();
    }
    if (found) {
        GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);
        gst_object_unref(src);
    }
    if (empty)
        Close(line);
}

GstPadProbeReturn Encode::OnUpstream(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || !gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    // A consumer's own thread: the encode is looked for on the main loop, where
    // the lines live.
    auto *t = static_cast<ProbeTarget *>(data);
    auto *ask = new ProbeTarget(*t);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            auto *t = static_cast<ProbeTarget *>(p);
            auto it = t->encode->lines_.find({t->camera, t->stream});
            if (it != t->encode->lines_.end() && !it->second->ended)
                it->second->AskKey(0);
            return G_SOURCE_REMOVE;
        },
        ask, [](gpointer p) { delete static_cast<ProbeTarget *>(p); });
    return GST_PAD_PROBE_HANDLED;
}

GstFlowReturn Encode::OnSample(GstAppSink *sink, gpointer data)
{
    auto *line = static_cast<Line *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr)
        return GST_FLOW_EOS;
    GstBuffer *unit = gst_sample_get_buffer(sample);
    GstCaps *caps = gst_sample_get_caps(sample);
    const bool key = !GST_BUFFER_FLAG_IS_SET(unit, GST_BUFFER_FLAG_DELTA_UNIT);
    line->encode->units_[line->camera]++;
    // Each consumer stamps it as taken, the host's read of the picture, in its
    // own running time: the same clock's time (every pipeline here runs on the
    // system clock) less its base time; on another clock, by the unit's age.
    // The unit's time stamp is in the encoder's segment (x264enc's starts 1000
    // hours on): its running time is the picture's.
    GstClock *own = gst_element_get_clock(line->pipeline);
    const GstSegment *segment = gst_sample_get_segment(sample);
    const GstClockTime running = GST_BUFFER_PTS_IS_VALID(unit) && segment != nullptr
        ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(unit))
        : GST_CLOCK_TIME_NONE;
    const bool stamped = GST_CLOCK_TIME_IS_VALID(running) && own != nullptr;
    const GstClockTime taken = stamped ? running + gst_element_get_base_time(line->pipeline) : 0;
    bool want_key = false, behind = false;
    {
        std::lock_guard<std::mutex> hold(line->lock);
        for (Line::Sink &s : line->sinks) {
            if (s.need_key && !key)
                continue;
            GstElement *e = GST_ELEMENT(s.src);
            GstClock *clock = GST_STATE(e) == GST_STATE_PLAYING ? gst_element_get_clock(e) : nullptr;
            if (clock == nullptr) {
                want_key = want_key || key;
                continue;
            }
            GstClockTimeDiff at = -1;
            if (stamped && clock == own)
                at = GST_CLOCK_DIFF(gst_element_get_base_time(e), taken);
            else if (stamped)
                at = GST_CLOCK_DIFF(gst_element_get_base_time(e), gst_clock_get_time(clock)) -
                    std::max<GstClockTimeDiff>(GST_CLOCK_DIFF(taken, gst_clock_get_time(own)), 0);
            gst_object_unref(clock);
            if (gst_app_src_get_current_level_buffers(s.src) >= kQueuedUnits) {
                s.need_key = true;
                behind = true;
                line->encode->dropped_++;
                continue;
            }
            if (at < 0 || (GST_CLOCK_TIME_IS_VALID(s.last_pts) && GstClockTime(at) <= s.last_pts)) {
                want_key = want_key || s.need_key;
                continue;
            }
            // The stream's own caps (profile, level, colours) before its first unit.
            if (caps != nullptr && s.caps != caps) {
                gst_app_src_set_caps(s.src, caps);
                s.caps = caps;
            }
            s.need_key = false;
            s.last_pts = GstClockTime(at);
            GstBuffer *b = gst_buffer_copy(unit); // the same memory, stamps of its own
            GST_BUFFER_PTS(b) = GST_BUFFER_DTS(b) = GstClockTime(at);
            gst_app_src_push_buffer(s.src, b);
        }
    }
    gst_sample_unref(sample);
    if (own != nullptr)
        gst_object_unref(own);
    if (want_key)
        line->AskKey(kKeyRetryUs);
    else if (behind)
        line->AskKey(kKeyForDropsUs);
    return GST_FLOW_OK;
}

void Encode::OnEos(GstAppSink *, gpointer data)
{
    // The capture ended the stream: its consumers' end goes from the main loop.
    // The line may be closed before that: it is looked for by its serial.
    auto *line = static_cast<Line *>(data);
    auto *ended = new std::pair<Encode *, uint64_t>(line->encode, line->serial);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto *ended = static_cast<std::pair<Encode *, uint64_t> *>(p);
            for (auto &[key, line] : ended->first->lines_)
                if (line->serial == ended->second && !line->ended) {
                    line->ended = true;
                    OnEnded(line);
                    break;
                }
            return G_SOURCE_REMOVE;
        },
        ended, [](gpointer p) { delete static_cast<std::pair<Encode *, uint64_t> *>(p); });
}

gboolean Encode::OnEnded(gpointer data)
{
    auto *line = static_cast<Line *>(data);
    line->encode->Close(line);
    return G_SOURCE_REMOVE;
}

} // namespace zkserve
