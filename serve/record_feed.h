/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The recording's tap on each camera's shared H.264 encode: an appsrc that
 * the encode feeds like any other consumer, its access units handed to the
 * recorder, and the recorder's requests for a key frame sent upstream on it,
 * as a muxer's would be.
 */
#ifndef ZK_SERVE_RECORD_FEED_H
#define ZK_SERVE_RECORD_FEED_H

#include <mutex>
#include <vector>

#include <gst/gst.h>

#include "encode.h"
#include "record.h"

namespace zkserve {

class RecordFeed {
public:
    /* Records each camera's main stream, or its sub-stream with `sub`. */
    RecordFeed(Encode &encode, Recorder &recorder, bool sub = false);
    ~RecordFeed();
    /* Attaches to each camera's encode; false after saying why. Main loop. */
    bool Start(const std::vector<int> &cameras);
    void Stop();
    /* Asks the camera's encode for a key frame; any thread. */
    void KeyFrame(int camera);

private:
    Encode &encode_;
    Recorder &recorder_;
    const Encode::Stream stream_;
    struct Pipe {
        int camera = -1;
        GstElement *pipeline = nullptr;
        GstAppSrc *feed = nullptr;
        GstPad *out = nullptr; // the appsink's pad, where key frames are asked for
        RecordFeed *owner = nullptr;
    };
    Pipe pipes_[ZK_CAMERA_COUNT];
    std::mutex lock_; // the pads, between the main loop and KeyFrame's callers
};

} // namespace zkserve

#endif
