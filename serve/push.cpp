/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "push.h"

#include <cstdio>
#include <cstring>

#include "zk_camera_rules.h"

namespace zkserve {
namespace {

// The back-off between two tries, doubling: a relay back again is fed again
// within the last of them.
constexpr guint kFirstRetryMs = 250, kMaxRetryMs = 1000;
constexpr guint kPollMs = 200;

std::string Shown(const std::string &url)
{
    return PushShown(url);
}

} // namespace

struct Pushes::One {
    Pushes *side;
    int camera;
    std::string url;
    GstElement *pipeline = nullptr;
    GstAppSrc *feed = nullptr;
    guint bus_watch = 0, retry = 0, poll = 0;
    guint backoff_ms = kFirstRetryMs;
    bool sending = false; // its first picture since the start went out
    bool said_lost = false;
};

Pushes::Pushes(const Options &options, Encode &encode, std::string secret)
    : options_(options), encode_(encode), secret_(std::move(secret))
{
}

Pushes::~Pushes()
{
    Stop();
    for (One *p : pushes_)
        delete p;
}

void Pushes::Start()
{
    for (const auto &[camera, url] : options_.pushes) {
        auto *p = new One{this, camera, url};
        pushes_.push_back(p);
        Open(p);
    }
}

void Pushes::Open(One *p)
{
    const bool srt = p->url.rfind("srt://", 0) == 0;
    std::string launch = "appsrc name=feed ! h264parse config-interval=-1 ! ";
    // srtsink's own reconnection off: a loss is said, and tried again here.
    launch += srt ? "mpegtsmux alignment=7 ! srtsink name=out wait-for-connection=false auto-reconnect=false sync=false"
                  : "rtspclientsink name=out protocols=tcp latency=0";
    GError *err = nullptr;
    p->pipeline = gst_parse_launch(launch.c_str(), &err);
    if (p->pipeline == nullptr || err != nullptr) {
        std::fprintf(stderr, "zkcam-serve: push of camera %d: %s\n", p->camera, err ? err->message : "?");
        g_clear_error(&err);
        if (p->pipeline != nullptr)
            gst_object_unref(p->pipeline);
        p->pipeline = nullptr;
        return;
    }
    GstElement *out = gst_bin_get_by_name(GST_BIN(p->pipeline), "out");
    if (srt) {
        g_object_set(out, "uri", p->url.c_str(), nullptr);
        if (!secret_.empty())
            g_object_set(out, "passphrase", secret_.c_str(), nullptr);
    } else {
        g_object_set(out, "location", p->url.c_str(), nullptr);
        const auto colon = secret_.find(':');
        if (colon != std::string::npos)
            g_object_set(out, "user-id", secret_.substr(0, colon).c_str(), "user-pw", secret_.substr(colon + 1).c_str(),
                         nullptr);
    }
    gst_object_unref(out);
    // Sending once the relay takes it: SRT acknowledgements from it, or the RTSP
    // publisher playing (its RECORD answered); looked at a few times a second.
    p->poll = g_timeout_add(
        kPollMs,
        [](gpointer data) -> gboolean {
            auto *p = static_cast<One *>(data);
            if (p->pipeline == nullptr || p->sending) {
                p->poll = 0;
                return G_SOURCE_REMOVE;
            }
            GstElement *out = gst_bin_get_by_name(GST_BIN(p->pipeline), "out");
            bool taken = false;
            if (p->url.rfind("srt://", 0) == 0) {
                GstStructure *stats = nullptr;
                g_object_get(out, "stats", &stats, nullptr);
                gint acks = 0;
                if (stats != nullptr && gst_structure_get_int(stats, "packet-ack-received", &acks))
                    taken = acks > 0;
                if (stats != nullptr)
                    gst_structure_free(stats);
            } else {
                GstState state = GST_STATE_NULL;
                gst_element_get_state(out, &state, nullptr, 0);
                taken = state == GST_STATE_PLAYING;
            }
            gst_object_unref(out);
            if (!taken)
                return G_SOURCE_CONTINUE;
            p->sending = true;
            p->backoff_ms = kFirstRetryMs;
            p->said_lost = false;
            p->poll = 0;
            std::printf("zkcam-serve: push of camera %d to %s: sending\n", p->camera, Shown(p->url).c_str());
            return G_SOURCE_REMOVE;
        },
        p);
    p->feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(p->pipeline), "feed"));
    encode_.Configure(p->feed);
    GstBus *bus = gst_element_get_bus(p->pipeline);
    p->bus_watch = gst_bus_add_watch(
        bus,
        [](GstBus *, GstMessage *m, gpointer data) -> gboolean {
            auto *p = static_cast<One *>(data);
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError *e = nullptr;
                gst_message_parse_error(m, &e, nullptr);
                const std::string why = e && e->message ? e->message : "an error";
                g_clear_error(&e);
                p->side->Lost(p, why);
                return G_SOURCE_REMOVE;
            }
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
                p->side->Lost(p, "the stream ended");
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        p);
    gst_object_unref(bus);
    p->sending = false;
    if (gst_element_set_state(p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Lost(p, "it does not start");
        return;
    }
    if (!encode_.AddConsumer(p->camera, p->feed))
        Lost(p, "no encode");
}

void Pushes::Lost(One *p, const std::string &why)
{
    if (p->pipeline == nullptr)
        return;
    encode_.RemoveConsumer(p->camera, p->feed);
    if (p->bus_watch != 0)
        g_source_remove(p->bus_watch);
    p->bus_watch = 0;
    if (p->poll != 0)
        g_source_remove(p->poll);
    p->poll = 0;
    gst_element_set_state(p->pipeline, GST_STATE_NULL);
    gst_object_unref(p->feed);
    gst_object_unref(p->pipeline);
    p->feed = nullptr;
    p->pipeline = nullptr;
    // Once per loss, not once per try while the relay stays away.
    if (p->sending || !p->said_lost)
        std::printf("zkcam-serve: push of camera %d to %s: %s (%s); trying again\n", p->camera, Shown(p->url).c_str(),
                    p->sending ? "lost" : "not sending", why.c_str());
    p->said_lost = true;
    p->sending = false;
    p->retry = g_timeout_add(
        p->backoff_ms,
        [](gpointer data) -> gboolean {
            auto *p = static_cast<One *>(data);
            p->retry = 0;
            p->side->Open(p);
            return G_SOURCE_REMOVE;
        },
        p);
    p->backoff_ms = std::min(kMaxRetryMs, p->backoff_ms * 2);
}

void Pushes::Stop()
{
    for (One *p : pushes_) {
        if (p->retry != 0)
            g_source_remove(p->retry);
        p->retry = 0;
        if (p->pipeline != nullptr) {
            encode_.RemoveConsumer(p->camera, p->feed);
            if (p->bus_watch != 0)
                g_source_remove(p->bus_watch);
            p->bus_watch = 0;
            if (p->poll != 0)
                g_source_remove(p->poll);
            p->poll = 0;
            gst_element_set_state(p->pipeline, GST_STATE_NULL);
            gst_object_unref(p->feed);
            gst_object_unref(p->pipeline);
            p->feed = nullptr;
            p->pipeline = nullptr;
        }
    }
}

} // namespace zkserve
