/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Each camera's stream pushed to a relay over SRT or RTSP, with its reconnects. */
#include "push.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <unistd.h>

#include "auth.h"
#include "encoders.h"

namespace zkserve {
namespace {

// The back-off between calls to a lost relay, and the run that resets it.
constexpr int kFirstBackoffS = 1, kMaxBackoffS = 30;
constexpr gint64 kGoodRunUs = 10 * G_USEC_PER_SEC;
// Access units waiting for a relay's pipeline before the next are dropped (half
// a second at 30 pictures/s), and how long it may take none before it counts as lost.
constexpr guint kMaxQueued = 15;
constexpr gint64 kStalledUs = 10 * G_USEC_PER_SEC;
// How often the pushes look at their relays' queues and ask for key frames.
constexpr guint kTickMs = 250;
// The relay's answers, and its SRT buffer, in milliseconds.
constexpr int kSrtLatencyMs = 200;
constexpr guint64 kRtspTcpTimeoutUs = 5 * G_USEC_PER_SEC;
// The secret file is one line.
constexpr size_t kMaxSecret = 4096;

const char *KindName(PushTarget::Kind k)
{
    return k == PushTarget::Kind::Srt ? "SRT, MPEG-TS" : "RTSP";
}

std::string ReplaceCam(std::string url, int camera)
{
    const std::string key = "{cam}", n = std::to_string(camera);
    for (size_t at; (at = url.find(key)) != std::string::npos;)
        url.replace(at, key.size(), n);
    return url;
}

/* Why a push URL is refused, or empty. */
std::string CheckUrl(const std::string &url, PushTarget::Kind &kind)
{
    GError *err = nullptr;
    GUri *uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &err);
    if (uri == nullptr) {
        std::string why = "bad --push URL '" + url + "': " + err->message;
        g_clear_error(&err);
        return why;
    }
    std::string why;
    const std::string scheme = g_uri_get_scheme(uri);
    const char *host = g_uri_get_host(uri);
    const char *query = g_uri_get_query(uri);
    if (scheme == "srt")
        kind = PushTarget::Kind::Srt;
    else if (scheme == "rtsp" || scheme == "rtsps")
        kind = PushTarget::Kind::Rtsp;
    else
        why = "bad --push URL '" + url + "': srt://HOST:PORT?streamid=... or rtsp://HOST[:PORT]/PATH";
    if (why.empty() && g_uri_get_userinfo(uri) != nullptr)
        why =
            "--push: no credentials in the URL, where every user of this machine sees them: put them in "
            "--push-secret FILE";
    else if (why.empty() && (host == nullptr || *host == '\0'))
        why = "bad --push URL '" + url + "': no host";
    else if (why.empty() && kind == PushTarget::Kind::Srt && g_uri_get_port(uri) <= 0)
        why = "bad --push URL '" + url + "': an SRT relay needs its port (srt://HOST:PORT)";
    else if (why.empty() && kind == PushTarget::Kind::Rtsp && (std::strlen(g_uri_get_path(uri)) <= 1))
        why = "bad --push URL '" + url + "': the relay's path, e.g. rtsp://relay:8554/box1/cam0";
    else if (why.empty() && kind == PushTarget::Kind::Rtsp && query != nullptr)
        why = "bad --push URL '" + url + "': an RTSP push takes no query";
    if (why.empty() && kind == PushTarget::Kind::Srt && query != nullptr) {
        GHashTable *params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
        if (params == nullptr)
            why = "bad --push URL '" + url + "': its query";
        else if (g_hash_table_contains(params, "passphrase"))
            why =
                "--push: no passphrase in the URL, where every user of this machine sees it: put it in "
                "--push-secret FILE";
        else if (const char *mode = static_cast<const char *>(g_hash_table_lookup(params, "mode"));
                 mode != nullptr && std::strcmp(mode, "caller") != 0)
            why = "--push: the push calls its relay (mode=caller): it opens no port";
        if (params != nullptr)
            g_hash_table_unref(params);
    }
    g_uri_unref(uri);
    return why;
}

} // namespace

std::string PlanPushes(const Options &o, std::vector<PushTarget> &targets)
{
    targets.clear();
    for (const std::string &value : o.push) {
        std::string url = value;
        int only = -1;
        // CAM=URL: the one camera; a URL's scheme never starts with a digit.
        if (url.size() > 2 && url[0] >= '0' && url[0] <= '9' && url[1] == '=') {
            only = url[0] - '0';
            url = url.substr(2);
            if (std::find(o.cameras.begin(), o.cameras.end(), only) == o.cameras.end())
                return "--push " + value + ": camera " + std::to_string(only) + " is not served";
        }
        if (only < 0 && o.cameras.size() > 1 && url.find("{cam}") == std::string::npos)
            return "--push " + url +
                ": every camera would push to the same place: put {cam} in it (it becomes the camera's number) "
                "or give one camera as CAM=URL";
        for (int c : o.cameras) {
            if (only >= 0 && c != only)
                continue;
            PushTarget t;
            t.camera = c;
            t.url = ReplaceCam(url, c);
            if (auto why = CheckUrl(t.url, t.kind); !why.empty())
                return why;
            for (const PushTarget &other : targets)
                if (other.url == t.url)
                    return "--push: two pushes to " + t.url;
            targets.push_back(t);
        }
    }
    if (!o.push_secret.empty() && targets.empty())
        return "--push-secret without --push";
    return "";
}

bool ReadPushSecret(const std::string &path, const std::vector<PushTarget> &targets, std::string &secret)
{
    std::string text;
    if (!ReadSecret("push secret file", path, "it holds the relay's password; chmod 600", kMaxSecret, text))
        return false;
    const size_t end = text.find_first_of("\r\n");
    secret = text.substr(0, end);
    std::string why;
    if (secret.empty())
        why = "has no secret on its first line";
    for (const PushTarget &t : targets) {
        if (!why.empty())
            break;
        // libsrt's bounds for a passphrase.
        if (t.kind == PushTarget::Kind::Srt && (secret.size() < 10 || secret.size() > 79))
            why = "holds no SRT passphrase (10 to 79 characters on its first line)";
        else if (t.kind == PushTarget::Kind::Rtsp && secret.find(':') == std::string::npos)
            why = "holds no RTSP login (user:password on its first line)";
    }
    if (!why.empty()) {
        std::fprintf(stderr, "zkcam-serve: the push secret file %s %s\n", path.c_str(), why.c_str());
        secret.assign(secret.size(), '\0');
        secret.clear();
        return false;
    }
    return true;
}

bool PushElementsPresent(const std::vector<PushTarget> &targets)
{
    bool srt = false, rtsp = false;
    for (const PushTarget &t : targets)
        (t.kind == PushTarget::Kind::Srt ? srt : rtsp) = true;
    struct Need {
        const char *element, *package;
        bool needed;
    };
    const Need needs[] = {
        {"h264parse", "gstreamer1.0-plugins-bad", !targets.empty()},
        {"mpegtsmux", "gstreamer1.0-plugins-bad", srt},
        {"srtsink", "gstreamer1.0-plugins-bad", srt},
        {"rtspclientsink", "gstreamer1.0-rtsp", rtsp},
    };
    bool ok = true;
    for (const Need &n : needs) {
        if (!n.needed || HasElement(n.element))
            continue;
        std::fprintf(stderr, "zkcam-serve: no GStreamer element %s for --push (package %s)\n", n.element, n.package);
        ok = false;
    }
    return ok;
}

/*
 * One camera's push. The tap (the feed's appsrc, up to an appsink) stays while
 * the server runs; the relay's pipeline (an appsrc, h264parse, the muxer and
 * sink) is made for each call to the relay and ended with its loss. Its state
 * changes run on GStreamer's threads, as a call to a relay that is not there
 * takes seconds; the main loop sees their outcome on the pipeline's bus. The
 * tap's thread hands each access unit to the relay's appsrc under `lock`.
 */
struct Pushes::One {
    One(const PushTarget &t, const std::string &s, const PushFeed &f) : target(t), secret(s), feed(f) {}

    const PushTarget target;
    const std::string &secret;
    const PushFeed &feed;

    GstElement *tap = nullptr;
    GstAppSrc *tap_src = nullptr;
    GstElement *tap_sink = nullptr;
    guint tap_retry = 0;

    GstElement *sender = nullptr;
    GstElement *sender_sink = nullptr; // the sender's
    guint sender_bus = 0, retry = 0, tick = 0;
    std::mutex lock;
    GstAppSrc *sender_src = nullptr; // under lock
    bool want_key = true;            // under lock: dropping up to a key frame
    GstCaps *caps = nullptr;         // under lock: the caps the relay's appsrc has
    std::atomic<bool> key_asked{false};
    std::atomic<uint64_t> sent{0}, dropped{0};

    bool up = false;          // the relay takes the stream
    bool said_down = false;   // the loss or failure said, the recovery not yet
    gint64 up_since_us = 0;   // when it last came up
    gint64 down_since_us = 0; // when it was lost, or when the first call began
    gint64 stalled_since_us = 0;
    gint64 call_started_us = 0; // when the last call began
    int backoff_s = kFirstBackoffS;
    bool stopping = false;

    void Start();
    void Stop();
    void OpenTap();
    void CloseTap();
    void Call();
    void EndSender(bool wait);
    void Lost(const std::string &why);
    void Up();
    void Tick();

    /* Whether this element playing means the relay takes the stream:
     * rtspclientsink plays before its RECORD is answered, and sets the bin it
     * sends from (its child "rtspbin") playing after. (An SRT call is seen
     * connected by Tick.) */
    bool RelayTakes(GstObject *element) const
    {
        return target.kind == PushTarget::Kind::Rtsp && std::strcmp(GST_OBJECT_NAME(element), "rtspbin") == 0;
    }
    GstFlowReturn Forward(GstSample *sample);

    void Say(const char *fmt, const std::string &why = "")
    {
        std::string line = why;
        // Whatever GStreamer says about the relay, never its secret.
        std::string hidden[2] = {secret};
        if (target.kind == PushTarget::Kind::Rtsp && secret.find(':') != std::string::npos)
            hidden[1] = secret.substr(secret.find(':') + 1);
        for (const std::string &h : hidden)
            if (!h.empty())
                for (size_t at; (at = line.find(h)) != std::string::npos;)
                    line.replace(at, h.size(), "***");
        std::printf(fmt, target.camera, target.url.c_str(), line.c_str());
    }
};

void Pushes::One::Start()
{
    std::printf("zkcam-serve: camera %d pushes to %s (%s), holding the chip\n", target.camera, target.url.c_str(),
                KindName(target.kind));
    down_since_us = g_get_monotonic_time();
    tick = g_timeout_add(
        kTickMs,
        [](gpointer p) -> gboolean {
            static_cast<One *>(p)->Tick();
            return G_SOURCE_CONTINUE;
        },
        this);
    OpenTap();
    Call();
}

void Pushes::One::OpenTap()
{
    tap_retry = 0;
    GError *err = nullptr;
    tap = gst_parse_launch(
        "appsrc name=feed ! appsink name=take sync=false max-buffers=4 drop=true "
        "enable-last-sample=false",
        &err);
    if (tap == nullptr) {
        std::fprintf(stderr, "zkcam-serve: camera %d's push: %s\n", target.camera, err ? err->message : "no pipeline");
        g_clear_error(&err);
        return;
    }
    g_clear_error(&err);
    tap_src = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(tap), "feed"));
    tap_sink = gst_bin_get_by_name(GST_BIN(tap), "take");
    GstAppSinkCallbacks callbacks = {};
    callbacks.eos = [](GstAppSink *, gpointer p) {
        g_idle_add(
            [](gpointer q) -> gboolean {
                auto *one = static_cast<One *>(q);
                if (one->stopping || one->tap == nullptr)
                    return G_SOURCE_REMOVE;
                // The capture ended: a new tap once it may start again.
                one->CloseTap();
                one->tap_retry = g_timeout_add_seconds(
                    1,
                    [](gpointer r) -> gboolean {
                        static_cast<One *>(r)->OpenTap();
                        return G_SOURCE_REMOVE;
                    },
                    q);
                return G_SOURCE_REMOVE;
            },
            p);
    };
    callbacks.new_sample = [](GstAppSink *sink, gpointer p) -> GstFlowReturn {
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr)
            return GST_FLOW_EOS;
        GstFlowReturn r = static_cast<One *>(p)->Forward(sample);
        gst_sample_unref(sample);
        return r;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(tap_sink), &callbacks, this, nullptr);
    feed.configure(tap_src);
    gst_element_set_state(tap, GST_STATE_PLAYING);
    if (!feed.add(target.camera, tap_src)) {
        CloseTap();
        tap_retry = g_timeout_add_seconds(
            kMaxBackoffS,
            [](gpointer p) -> gboolean {
                static_cast<One *>(p)->OpenTap();
                return G_SOURCE_REMOVE;
            },
            this);
        return;
    }
    key_asked = true;
}

void Pushes::One::CloseTap()
{
    if (tap == nullptr)
        return;
    feed.remove(target.camera, tap_src);
    gst_element_set_state(tap, GST_STATE_NULL);
    gst_object_unref(tap_src);
    gst_object_unref(tap_sink);
    gst_object_unref(tap);
    tap = nullptr;
    tap_src = nullptr;
    tap_sink = nullptr;
}

GstFlowReturn Pushes::One::Forward(GstSample *sample)
{
    GstBuffer *unit = gst_sample_get_buffer(sample);
    std::lock_guard<std::mutex> hold(lock);
    if (sender_src == nullptr || unit == nullptr) {
        want_key = true;
        return GST_FLOW_OK;
    }
    const bool key = !GST_BUFFER_FLAG_IS_SET(unit, GST_BUFFER_FLAG_DELTA_UNIT);
    if (want_key && !key) {
        dropped++;
        return GST_FLOW_OK;
    }
    if (gst_app_src_get_current_level_buffers(sender_src) >= kMaxQueued) {
        // The relay is behind: what waits goes out, the rest from the next key frame.
        dropped++;
        want_key = true;
        key_asked = true;
        return GST_FLOW_OK;
    }
    GstCaps *caps_now = gst_sample_get_caps(sample);
    if (caps_now != nullptr && (caps == nullptr || !gst_caps_is_equal(caps, caps_now))) {
        gst_caps_replace(&caps, caps_now);
        gst_app_src_set_caps(sender_src, caps_now);
    }
    // The relay's pipeline stamps it on its own clock as it leaves the appsrc:
    // the feed's times restart with each encode, the relay's stream does not.
    GstBuffer *out = gst_buffer_copy(unit); // the same memory
    GST_BUFFER_PTS(out) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
    if (gst_app_src_push_buffer(sender_src, out) != GST_FLOW_OK) {
        dropped++;
        want_key = true;
        return GST_FLOW_OK;
    }
    want_key = false;
    sent++;
    return GST_FLOW_OK;
}

void Pushes::One::Call()
{
    retry = 0;
    if (stopping)
        return;
    call_started_us = g_get_monotonic_time();
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("appsrc", nullptr);
    GstElement *parse = gst_element_factory_make("h264parse", nullptr);
    GstElement *mux = nullptr, *sink = nullptr;
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, nullptr);
    g_object_set(parse, "config-interval", -1, nullptr);
    if (target.kind == PushTarget::Kind::Srt) {
        mux = gst_element_factory_make("mpegtsmux", nullptr);
        sink = gst_element_factory_make("srtsink", nullptr);
        // A whole number of UDP packets' worth of TS packets a buffer.
        g_object_set(mux, "alignment", 7, nullptr);
        g_object_set(sink, "uri", target.url.c_str(), "auto-reconnect", FALSE, "sync", FALSE, "latency", kSrtLatencyMs,
                     nullptr);
        if (!secret.empty())
            g_object_set(sink, "passphrase", secret.c_str(), nullptr);
    } else {
        sink = gst_element_factory_make("rtspclientsink", nullptr);
        g_object_set(sink, "location", target.url.c_str(), "latency", 0, "tcp-timeout", kRtspTcpTimeoutUs, nullptr);
        gst_util_set_object_arg(G_OBJECT(sink), "protocols", "tcp");
        if (!secret.empty()) {
            const size_t colon = secret.find(':');
            const std::string user = secret.substr(0, colon), password = secret.substr(colon + 1);
            g_object_set(sink, "user-id", user.c_str(), "user-pw", password.c_str(), nullptr);
        }
    }
    gst_bin_add_many(GST_BIN(pipeline), src, parse, sink, nullptr);
    bool linked;
    if (mux != nullptr) {
        gst_bin_add(GST_BIN(pipeline), mux);
        linked = gst_element_link_many(src, parse, mux, sink, nullptr);
    } else {
        linked = gst_element_link_many(src, parse, sink, nullptr);
    }
    if (!linked) {
        gst_object_unref(pipeline);
        Lost("its pipeline could not be made");
        return;
    }
    sender = pipeline;
    sender_sink = sink;
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    sender_bus = gst_bus_add_watch(
        bus,
        [](GstBus *, GstMessage *m, gpointer p) -> gboolean {
            auto *one = static_cast<One *>(p);
            switch (GST_MESSAGE_TYPE(m)) {
            case GST_MESSAGE_STATE_CHANGED: {
                GstState now;
                gst_message_parse_state_changed(m, nullptr, &now, nullptr);
                if (now == GST_STATE_PLAYING && !one->up && one->RelayTakes(GST_MESSAGE_SRC(m)))
                    one->Up();
                break;
            }
            case GST_MESSAGE_ERROR: {
                GError *err = nullptr;
                gchar *debug = nullptr;
                gst_message_parse_error(m, &err, &debug);
                std::string why = err->message;
                // The last line of the details says what the relay or the network did.
                if (debug != nullptr) {
                    std::string d = debug;
                    const size_t nl = d.rfind('\n');
                    d = nl == std::string::npos ? "" : d.substr(nl + 1);
                    if (!d.empty() && d != why)
                        why += " (" + d + ")";
                }
                g_clear_error(&err);
                g_free(debug);
                one->Lost(why);
                return G_SOURCE_REMOVE;
            }
            case GST_MESSAGE_EOS: one->Lost("the relay ended the stream"); return G_SOURCE_REMOVE;
            default: break;
            }
            return G_SOURCE_CONTINUE;
        },
        this);
    gst_object_unref(bus);
    {
        std::lock_guard<std::mutex> hold(lock);
        sender_src = GST_APP_SRC(gst_object_ref(src));
        want_key = true;
        gst_caps_replace(&caps, nullptr);
    }
    key_asked = true;
    stalled_since_us = 0;
    gst_element_call_async(
        pipeline, [](GstElement *e, gpointer) { gst_element_set_state(e, GST_STATE_PLAYING); }, nullptr, nullptr);
}

void Pushes::One::EndSender(bool wait)
{
    if (sender == nullptr)
        return;
    if (sender_bus != 0)
        g_source_remove(sender_bus);
    sender_bus = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (sender_src != nullptr)
            gst_object_unref(sender_src);
        sender_src = nullptr;
    }
    GstElement *pipeline = sender;
    sender = nullptr;
    sender_sink = nullptr;
    up = false;
    if (wait) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return;
    }
    // A relay that does not answer holds its pipeline's end: on a thread of GStreamer's.
    gst_element_call_async(
        pipeline, [](GstElement *e, gpointer) { gst_element_set_state(e, GST_STATE_NULL); }, pipeline,
        [](gpointer p) { gst_object_unref(p); });
}

void Pushes::One::Up()
{
    const gint64 now = g_get_monotonic_time();
    up = true;
    up_since_us = now;
    key_asked = true;
    if (said_down)
        std::printf("zkcam-serve: camera %d pushes to %s again, %.1f s after its loss\n", target.camera,
                    target.url.c_str(), double(now - down_since_us) / G_USEC_PER_SEC);
    else
        std::printf("zkcam-serve: camera %d pushing to %s\n", target.camera, target.url.c_str());
    said_down = false;
}

void Pushes::One::Lost(const std::string &why)
{
    if (stopping)
        return;
    const gint64 now = g_get_monotonic_time();
    const bool was_up = up;
    EndSender(false);
    if (was_up && now - up_since_us >= kGoodRunUs)
        backoff_s = kFirstBackoffS;
    if (was_up) {
        down_since_us = now;
        said_down = true;
        Say("zkcam-serve: camera %d lost its push to %s: %s; calling again with a back-off\n", why);
    } else if (!said_down) {
        said_down = true;
        Say("zkcam-serve: camera %d cannot push to %s: %s; calling again with a back-off\n", why);
    }
    // The back-off is between the starts of two calls: an SRT call waits some
    // seconds for its relay, and a relay back meanwhile is taken at once. After
    // a loss, the first call is a back-off after the loss.
    const gint64 since_us = now - (was_up ? now : call_started_us);
    const gint64 wait_ms = std::max<gint64>(0, (gint64(backoff_s) * G_USEC_PER_SEC - since_us) / 1000);
    if (retry != 0)
        g_source_remove(retry);
    retry = g_timeout_add(
        guint(wait_ms),
        [](gpointer p) -> gboolean {
            static_cast<One *>(p)->Call();
            return G_SOURCE_REMOVE;
        },
        this);
    backoff_s = std::min(backoff_s * 2, kMaxBackoffS);
}

void Pushes::One::Tick()
{
    if (key_asked.exchange(false) && tap_sink != nullptr) {
        GstPad *pad = gst_element_get_static_pad(tap_sink, "sink");
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(pad);
    }
    if (!up && sender_sink != nullptr && target.kind == PushTarget::Kind::Srt &&
        GST_STATE(sender) == GST_STATE_PLAYING) {
        // srtsink plays while its call is still out: the relay takes the stream
        // once the connection has its statistics (the latency both sides agreed on).
        GstStructure *stats = nullptr;
        g_object_get(sender_sink, "stats", &stats, nullptr);
        const bool connected = stats != nullptr && gst_structure_has_field(stats, "negotiated-latency-ms");
        if (stats != nullptr)
            gst_structure_free(stats);
        if (connected)
            Up();
    }
    if (!up)
        return;
    guint64 queued = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (sender_src != nullptr)
            queued = gst_app_src_get_current_level_buffers(sender_src);
    }
    const gint64 now = g_get_monotonic_time();
    if (queued < kMaxQueued)
        stalled_since_us = 0;
    else if (stalled_since_us == 0)
        stalled_since_us = now;
    else if (now - stalled_since_us >= kStalledUs)
        Lost("the relay took nothing for " + std::to_string(kStalledUs / G_USEC_PER_SEC) + " s");
}

void Pushes::One::Stop()
{
    stopping = true;
    for (guint *id : {&tick, &retry, &tap_retry})
        if (*id != 0)
            g_source_remove(*id);
    tick = retry = tap_retry = 0;
    CloseTap();
    EndSender(true);
    gst_caps_replace(&caps, nullptr);
}

Pushes::Pushes(std::vector<PushTarget> targets, std::string secret, PushFeed feed)
    : secret_(std::move(secret)), feed_(std::move(feed))
{
    for (const PushTarget &t : targets)
        pushes_.push_back(std::make_unique<One>(t, secret_, feed_));
}

Pushes::~Pushes()
{
    Stop();
}

void Pushes::Start()
{
    for (auto &p : pushes_)
        p->Start();
}

void Pushes::Stop()
{
    for (auto &p : pushes_)
        if (!p->stopping)
            p->Stop();
}

uint64_t Pushes::Sent() const
{
    uint64_t n = 0;
    for (auto &p : pushes_)
        n += p->sent.load();
    return n;
}

uint64_t Pushes::Dropped() const
{
    uint64_t n = 0;
    for (auto &p : pushes_)
        n += p->dropped.load();
    return n;
}

} // namespace zkserve
