/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Recording: each camera's encoded stream into a directory of segments, one
 * fragmented MP4 file per segment, named by the UTC time of its first picture:
 * DIR/cam0/2027-01-04T10-42-00Z.mp4. Each segment is a pipeline of its own
 * (appsrc, h264parse, mp4mux with a fragment every half second, filesink
 * writing each buffer through to the disk). A segment ends at the first key
 * frame once it is as long as asked, and that key frame starts the next, so
 * no picture is lost or repeated between two; a key frame is asked for at
 * each segment's end and every few seconds. A killed server (or a power cut)
 * leaves every segment playable up to its last half second or so.
 * (splitmuxsink would hold a whole group of pictures before writing any of
 * it, and the shared stream has a key frame only when one is asked for.)
 *
 * The recording takes the stream the other clients share (H.264, byte stream,
 * a picture per buffer) and adds no encode. A recording that cannot write (the
 * disk full, its directory gone, an I/O error) says so once, keeps what it
 * wrote whole, drops the pictures meanwhile, and tries again every few
 * seconds; it says when it goes on.
 *
 * After each segment the oldest segments go while they are older than --keep or
 * the file system has less than --min-free free, never the one being written;
 * and --on-segment's program runs with the closed segment's path, one at a time.
 *
 * The directory is the user's: a new one (0700) or one of the server's user
 * that nobody else may write, each camera's directory the same, each file new
 * (O_EXCL, O_NOFOLLOW, 0600), everything made relative to a directory opened
 * once, so that nothing another user planted on the way steers what is written.
 */
#ifndef ZK_SERVE_RECORD_H
#define ZK_SERVE_RECORD_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "record_options.h"
#include <zkfront/camera_rules.h>

namespace zkserve {

/* A segment as listed. */
struct Segment {
    int camera = 0;
    std::string name;    // its file's name in camN/
    int64_t start_s = 0; // the UTC time of its first picture (Unix seconds)
    int64_t end_us = 0;  // its last write (Unix microseconds)
    uint64_t size = 0;
    bool writing = false; // the one being written
};

class Recorder {
public:
    explicit Recorder(const RecordOptions &options, const std::vector<int> &cameras);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    /* Opens the directory (made when it is not there) and each camera's, and
     * makes the recording pipelines; false after a line that says why. Main loop. */
    bool Start();
    /* Ends each segment being written (it is completed) and the pipelines;
     * bounded. Main loop. */
    void Stop();

    /* The camera's encoded stream: H.264, byte stream, one picture a buffer, time
     * stamps rising. Any thread; the buffer is borrowed. */
    void Push(int camera, GstBuffer *buffer);
    /* Ends the camera's segment being written (the stream breaks off); the
     * next key frame starts the next. Main loop. */
    void Cut(int camera);
    /* Called (any thread) when the recording needs a key frame of the camera
     * soon: at its start, at a segment's end, after a failure. */
    std::function<void(int camera)> want_key_frame;

    /* The segments there are, each camera's oldest first. Main loop. */
    std::vector<Segment> List() const;
    /* A segment's file of the camera, opened for reading (never through a link),
     * or -1 (errno ENOENT for a name that is not a segment's). Main loop. */
    int OpenSegment(int camera, const std::string &name) const;
    /* A new file of the camera's without a name (0600), for an export, or -1. */
    int NewUnnamed(int camera) const;
    /* The path of the camera's directory, as it is announced. */
    std::string CameraPath(int camera) const;

    /* Segments announced so far (closed), and pictures recorded; any thread. */
    uint64_t Closed(int camera) const { return cams_[camera].closed.load(); }
    /* Whether a segment of the camera is being written and no failure is
     * waiting to be overcome; main loop. */
    bool Writing(int camera) const;
    uint64_t Pictures(int camera) const { return cams_[camera].pictures.load(); }

    struct Cam;
    struct Seg;

private:
    bool OpenDirectories(std::string &why);
    Seg *Open(Cam &cam, std::string &why);
    void Close(Seg *seg, bool announce);
    void Failed(int camera, const std::string &why);
    static gboolean OnBus(GstBus *, GstMessage *message, gpointer seg);
    static gboolean OnRetry(gpointer self);
    void SegmentClosed(int camera, const std::string &name);
    void Prune();
    void Announce(const std::string &path);
    void RunNext();
    static gboolean OnProgramTimeout(gpointer self);

public:
    /* One segment's pipeline: its own appsrc, parser, muxer and file. */
    struct Seg {
        Recorder *owner = nullptr;
        int camera = -1;
        std::string name;
        GstElement *pipeline = nullptr;
        GstAppSrc *src = nullptr;
        guint bus_watch = 0;
        GstClockTime first_pts = GST_CLOCK_TIME_NONE;
        // Toward the file: bytes, fragments, where the last fragment starts.
        std::atomic<uint64_t> offset{0}, fragment_at{0};
        std::atomic<int> fragments{0};
        bool cut_short = false; // a write failed (main loop)
    };
    struct Cam {
        int camera = -1;
        mutable std::mutex lock; // everything here, between the main loop and the pushing thread
        int dir = -1;            // camN/, or -1 while it cannot be written
        bool enabled = false;
        Seg *current = nullptr;                      // the segment being written
        std::vector<Seg *> closing;                  // ended, their files completing
        GstClockTime last_key = GST_CLOCK_TIME_NONE; // the last key frame that came
        gint64 asked_us = 0;                         // when one was last asked for (monotonic)
        bool failing = false;                        // cannot write: nothing pushed until it tries again
        bool failing_said = false;                   // said so, until a segment starts again
        std::atomic<uint64_t> closed{0};
        std::atomic<uint64_t> pictures{0};
    };

private:
    const RecordOptions &options_;
    std::vector<int> cameras_;
    std::string dir_path_; // absolute, for the announced paths
    int dir_ = -1;
    Cam cams_[ZK_CAMERA_COUNT];
    guint retry_ = 0;
    bool stopping_ = false;
    // --on-segment: the paths waiting, the program running.
    std::deque<std::string> announce_;
    GPid program_ = 0;
    std::string program_path_;
    std::string program_segment_; // the path it runs for
    guint program_timeout_ = 0;
    bool program_killed_ = false;
};

} // namespace zkserve

#endif
