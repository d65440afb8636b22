/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The server's side of the capture: one capture process for the chip
 * (capture_process.cpp), started when the first consumer of a camera comes and
 * ended when the last one leaves (unless the chip is to be kept open), and the
 * fan-out of each picture it reads to every consumer of its camera.
 *
 * A consumer is an appsrc: the RTSP media's encoder pipeline, the HTTP side's
 * JPEG pipeline. Each gets a reference to the same picture, never a copy, and
 * drops its oldest picture when it falls behind, so a slow consumer never holds
 * the capture or the others. When the capture fails, every consumer gets an end
 * of stream and is let go, and the fault handler is called on the main loop. The
 * next consumer starts a new capture; a capture kept open starts again by itself.
 * Either waits for a back-off (1 s, doubling to 30 s while no picture comes).
 *
 * The chip library says what it does on its standard output, some ten lines
 * for each start; the capture process shows them with --verbose, or the last of
 * them when it fails, as zkcam does.
 */
#ifndef ZK_SERVE_CAPTURE_H
#define ZK_SERVE_CAPTURE_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "options.h"
#include <zkfront/camera_rules.h>

namespace zkserve {

class Capture {
public:
    explicit Capture(const Options &options);
    ~Capture();

    /* The samples a consumer takes. The camera's are BT.601 with the video
     * range (16..235, chroma 16..240), which H.264 states in its stream; JPEG
     * (JFIF) has no such field and means the full range 0..255, so a JPEG
     * encoder's samples are stretched to it as they enter its pipeline. */
    enum class Range { Video, Full };
    /* The caps of a consumer's appsrc. */
    GstCaps *Caps(Range range) const;
    /* Sets a consumer's appsrc up (caps, live, leaky, and the stretch to the
     * full range); any thread, once, before its pipeline starts and before
     * AddConsumer. */
    void Configure(GstAppSrc *src, Range range) const;
    /* Main loop only. A consumer gets the pictures of its camera from the next one on. */
    void AddConsumer(int camera, GstAppSrc *src);
    void RemoveConsumer(int camera, GstAppSrc *src);
    /* Starts the capture now (--keep-open) and keeps it running. */
    void KeepOpen();
    /* Ends the capture process, at once. */
    void Shutdown();

    /* Called on the main loop when a running capture failed: why, in a line. */
    std::function<void(const std::string &)> on_fault;

    /* Why the last capture that failed did, in a line; main loop only. */
    const std::string &LastFault() const { return last_fault_; }

    /* Pictures read per camera since the server started; any thread. */
    uint64_t Pictures(int camera) const { return pictures_[camera].load(); }
    bool Running() const { return pid_ > 0; }
    /* Whether the capture reads the camera's pictures now: asked for, and not
     * stopped since; main loop only. */
    bool Capturing(int camera) const { return pid_ > 0 && started_[camera]; }

private:
    void Spawn();
    void EndProcess();
    void SendStart(int camera);
    void SendLine(const std::string &line);
    void ReadPictures(int fd, GPid pid);
    static gboolean OnEnded(gpointer self);
    static gboolean OnRetry(gpointer self);
    bool Wanted() const;

    const Options &options_;
    mutable std::mutex lock_; // consumers_, between the main loop and the reader
    /* A consumer, and how its pictures are stamped (the reader's alone). */
    struct Consumer {
        GstAppSrc *src;
        GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    };
    std::vector<Consumer> consumers_[ZK_CAMERA_COUNT];
    std::atomic<uint64_t> pictures_[ZK_CAMERA_COUNT] = {};
    bool keep_open_ = false;
    bool stopping_ = false; // the end of the running process was asked for
    GPid pid_ = 0;
    int control_fd_ = -1;
    bool started_[ZK_CAMERA_COUNT] = {}; // the cameras the running capture was asked to start
    std::thread reader_;
    int ended_status_ = 0;
    std::atomic<bool> got_picture_{false};
    std::atomic<bool> reader_done_{false};
    std::string fault_;          // why the capture ended, as it said (the reader's until it ends)
    bool last_was_busy_ = false; // the last capture found the chip another program's
    std::string last_fault_;
    int backoff_s_ = 1;
    gint64 not_before_us_ = 0; // no new capture before this monotonic time
    guint retry_id_ = 0;
};

} // namespace zkserve

#endif
