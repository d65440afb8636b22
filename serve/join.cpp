/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A client joins a shared media between two pictures (join.h). */
#include "join.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gst/rtp/gstrtpbuffer.h>

namespace zkserve {
namespace {

constexpr char kKey[] = "zk-join";
// How long a join waits for the picture on its way to go out.
constexpr auto kMaxWait = std::chrono::milliseconds(500);
// A hold the PLAY did not give back ends by itself.
constexpr guint kMaxHoldMs = 1000;

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool between = true; // no picture between the payloader's sink and its last packet
    bool held = false;   // the hold's probe has stopped a picture
    int holders = 0;
    gulong hold_probe = 0;
    GstPad *sink = nullptr;
};

bool Marked(GstBuffer *buf)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp))
        return false;
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return marker;
}

GstPadProbeReturn PictureIn(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *gate = static_cast<Gate *>(data);
    std::lock_guard<std::mutex> hold(gate->lock);
    gate->between = false;
    return GST_PAD_PROBE_OK;
}

/* The marker bit is on the last packet of a picture. */
GstPadProbeReturn PacketsOut(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *gate = static_cast<Gate *>(data);
    GstBuffer *last = nullptr;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint n = list ? gst_buffer_list_length(list) : 0;
        last = n > 0 ? gst_buffer_list_get(list, n - 1) : nullptr;
    } else {
        last = GST_PAD_PROBE_INFO_BUFFER(info);
    }
    if (last == nullptr)
        return GST_PAD_PROBE_OK;
    const bool marker = Marked(last);
    std::lock_guard<std::mutex> hold(gate->lock);
    gate->between = marker;
    if (marker)
        gate->changed.notify_all();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Held(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *gate = static_cast<Gate *>(data);
    std::lock_guard<std::mutex> hold(gate->lock);
    gate->held = true;
    gate->changed.notify_all();
    return GST_PAD_PROBE_OK; // stays here until the probe goes
}

Gate *GateOf(GstElement *payloader)
{
    return static_cast<Gate *>(g_object_get_data(G_OBJECT(payloader), kKey));
}

/* One hold, shared by its owner and the timer that ends it at the latest. */
struct Hold {
    GstElement *payloader;
    std::atomic<int> refs{2};
    std::atomic<bool> done{false};
};

void Unhold(gpointer p)
{
    auto *h = static_cast<Hold *>(p);
    if (!h->done.exchange(true)) {
        Gate *gate = GateOf(h->payloader);
        std::lock_guard<std::mutex> hold(gate->lock);
        if (--gate->holders == 0 && gate->hold_probe != 0) {
            gst_pad_remove_probe(gate->sink, gate->hold_probe);
            gate->hold_probe = 0;
        }
    }
    if (--h->refs == 0) {
        gst_object_unref(h->payloader);
        delete h;
    }
}

} // namespace

void WatchPictures(GstElement *payloader)
{
    auto *gate = new Gate;
    gate->sink = gst_element_get_static_pad(payloader, "sink");
    GstPad *src = gst_element_get_static_pad(payloader, "src");
    if (gate->sink == nullptr || src == nullptr) {
        if (gate->sink != nullptr)
            gst_object_unref(gate->sink);
        if (src != nullptr)
            gst_object_unref(src);
        delete gate;
        return;
    }
    gst_pad_add_probe(gate->sink, GST_PAD_PROBE_TYPE_BUFFER, PictureIn, gate, nullptr);
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), PacketsOut,
                      gate, nullptr);
    gst_object_unref(src);
    g_object_set_data_full(G_OBJECT(payloader), kKey, gate, [](gpointer p) {
        auto *gate = static_cast<Gate *>(p);
        gst_object_unref(gate->sink);
        delete gate;
    });
}

void HoldBetweenPictures(GObject *owner, GstElement *payloader)
{
    Gate *gate = GateOf(payloader);
    if (gate == nullptr)
        return;
    {
        std::unique_lock<std::mutex> hold(gate->lock);
        if (gate->holders++ == 0) {
            gate->held = false;
            gate->hold_probe = gst_pad_add_probe(gate->sink, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, Held, gate, nullptr);
        }
        // Nothing on its way (nothing comes while the media waits for its
        // first PLAY), or the next picture stopped: the join is clean.
        gate->changed.wait_for(hold, kMaxWait, [gate] { return gate->held || gate->between; });
    }
    auto *h = new Hold{GST_ELEMENT(gst_object_ref(payloader))};
    g_object_set_data_full(owner, kKey, h, Unhold);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kMaxHoldMs, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, h, Unhold);
}

void ReleaseHold(GObject *owner)
{
    g_object_set_data(owner, kKey, nullptr);
}

} // namespace zkserve
