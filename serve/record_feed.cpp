/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The recording's own encode of each camera, into the recorder. */
#include "record_feed.h"

#include <cstdio>
#include <string>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

namespace zkserve {

RecordFeed::RecordFeed(const Encoders &encoders, Capture &capture, Recorder &recorder)
    : encoders_(encoders), capture_(capture), recorder_(recorder)
{
}

RecordFeed::~RecordFeed()
{
    Stop();
}

bool RecordFeed::Start(const std::vector<int> &cameras)
{
    for (int camera : cameras) {
        Pipe &p = pipes_[camera];
        p.camera = camera;
        p.owner = this;
        const std::string launch = "appsrc name=feed ! " + encoders_.h264 +
            " name=enc ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out "
            "sync=false max-buffers=64";
        GError *err = nullptr;
        p.pipeline = gst_parse_launch(launch.c_str(), &err);
        if (p.pipeline == nullptr || err != nullptr) {
            std::fprintf(stderr, "zkcam-serve: the recording's encode of camera %d: %s\n", camera,
                         err != nullptr ? err->message : "?");
            g_clear_error(&err);
            if (p.pipeline != nullptr)
                gst_object_unref(p.pipeline);
            p.pipeline = nullptr;
            return false;
        }
        p.feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(p.pipeline), "feed"));
        {
            std::lock_guard<std::mutex> hold(lock_);
            p.encoder = gst_bin_get_by_name(GST_BIN(p.pipeline), "enc");
        }
        GstElement *out = gst_bin_get_by_name(GST_BIN(p.pipeline), "out");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink *sink, gpointer data) -> GstFlowReturn {
            auto &pipe = *static_cast<Pipe *>(data);
            GstSample *sample = gst_app_sink_pull_sample(sink);
            if (sample == nullptr)
                return GST_FLOW_EOS;
            pipe.owner->recorder_.Push(pipe.camera, gst_sample_get_buffer(sample));
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &p, nullptr);
        gst_object_unref(out);
        capture_.Configure(p.feed, Capture::Range::Video);
        capture_.AddConsumer(camera, p.feed);
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
    }
    return true;
}

void RecordFeed::Stop()
{
    for (Pipe &p : pipes_) {
        if (p.pipeline == nullptr)
            continue;
        capture_.RemoveConsumer(p.camera, p.feed);
        gst_element_set_state(p.pipeline, GST_STATE_NULL);
        gst_object_unref(p.feed);
        {
            std::lock_guard<std::mutex> hold(lock_);
            gst_object_unref(p.encoder);
            p.encoder = nullptr;
        }
        gst_object_unref(p.pipeline);
        p.pipeline = nullptr;
    }
}

void RecordFeed::KeyFrame(int camera)
{
    std::lock_guard<std::mutex> hold(lock_);
    Pipe &p = pipes_[camera];
    if (p.encoder == nullptr)
        return;
    GstPad *pad = gst_element_get_static_pad(p.encoder, "src");
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

} // namespace zkserve
