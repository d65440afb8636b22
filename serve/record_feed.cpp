/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The recording's taps on the shared encodes, into the recorder. */
#include "record_feed.h"

#include <cstdio>
#include <string>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

namespace zkserve {

RecordFeed::RecordFeed(Encode &encode, Recorder &recorder, bool sub)
    : encode_(encode), recorder_(recorder), stream_(sub ? Encode::Stream::Sub : Encode::Stream::Main)
{
}

RecordFeed::~RecordFeed()
{
    Stop();
}

// Each camera's number indexes pipes_, so it must be below ZK_CAMERA_COUNT. On false, the cameras
// attached before stay attached until Stop() takes them off.
bool RecordFeed::Start(const std::vector<int> &cameras)
{
    for (int camera : cameras) {
        Pipe &p = pipes_[camera];
        p.camera = camera;
        p.owner = this;
        GError *err = nullptr;
        p.pipeline = gst_parse_launch("appsrc name=feed ! appsink name=out sync=false max-buffers=64", &err);
        // gst_parse_launch can return a pipeline and an error together, so either one counts as
        // failure and whatever was built is released. The null pipeline makes Stop() pass over
        // this camera.
        if (p.pipeline == nullptr || err != nullptr) {
            std::fprintf(stderr, "zkcam-serve: the recording's tap of camera %d: %s\n", camera,
                         err != nullptr ? err->message : "?");
            g_clear_error(&err);
            if (p.pipeline != nullptr)
                gst_object_unref(p.pipeline);
            p.pipeline = nullptr;
            return false;
        }
        p.feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(p.pipeline), "feed"));
        GstElement *out = gst_bin_get_by_name(GST_BIN(p.pipeline), "out");
        {
            std::lock_guard<std::mutex> hold(lock_);
            p.out = gst_element_get_static_pad(out, "sink");
        }
        GstAppSinkCallbacks callbacks{};
        // Runs on the appsink's streaming thread. Push() only borrows the buffer, so the sample is
        // held until it returns.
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
        encode_.Configure(p.feed, stream_);
        // Playing before the encode knows the appsrc, since an appsrc that has not started refuses
        // buffers.
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        if (!encode_.AddConsumer(camera, p.feed, stream_))
            return false;
    }
    return true;
}

void RecordFeed::Stop()
{
    for (Pipe &p : pipes_) {
        if (p.pipeline == nullptr)
            continue;
        // The order matters: the encode stops feeding first, then the change to NULL waits for the
        // streaming thread, after which no callback uses the pipe and its objects can go.
        encode_.RemoveConsumer(p.camera, p.feed, stream_);
        gst_element_set_state(p.pipeline, GST_STATE_NULL);
        {
            std::lock_guard<std::mutex> hold(lock_);
            gst_object_unref(p.out);
            p.out = nullptr;
        }
        gst_object_unref(p.feed);
        gst_object_unref(p.pipeline);
        p.pipeline = nullptr;
    }
}

void RecordFeed::KeyFrame(int camera)
{
    // Upstream, as a muxer asks: the shared encode takes it from the tap's appsrc.
    std::lock_guard<std::mutex> hold(lock_);
    Pipe &p = pipes_[camera];
    // No running time means as soon as possible. The lock is held over the push, so whatever
    // handles the event must not call KeyFrame() on the same thread.
    if (p.out != nullptr)
        gst_pad_push_event(p.out, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

} // namespace zkserve
