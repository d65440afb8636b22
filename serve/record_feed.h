/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The recording's own H.264 stream of each camera: the capture's pictures
 * through the server's H.264 encoder into the recorder. Used where no encode
 * the other clients share is there to take the stream from.
 */
#ifndef ZK_SERVE_RECORD_FEED_H
#define ZK_SERVE_RECORD_FEED_H

#include <mutex>
#include <vector>

#include <gst/gst.h>

#include "capture.h"
#include "record.h"
#include "encoders.h"

namespace zkserve {

class RecordFeed {
public:
    RecordFeed(const Encoders &encoders, Capture &capture, Recorder &recorder);
    ~RecordFeed();
    /* Starts each camera's encode; false after saying why. Main loop. */
    bool Start(const std::vector<int> &cameras);
    void Stop();
    /* Asks the camera's encoder for a key frame; any thread. */
    void KeyFrame(int camera);

private:
    const Encoders &encoders_;
    Capture &capture_;
    Recorder &recorder_;
    struct Pipe {
        int camera = -1;
        GstElement *pipeline = nullptr;
        GstAppSrc *feed = nullptr;
        GstElement *encoder = nullptr;
        RecordFeed *owner = nullptr;
    };
    Pipe pipes_[ZK_CAMERA_COUNT];
    std::mutex lock_; // the encoders, between the main loop and KeyFrame's callers
};

} // namespace zkserve

#endif
