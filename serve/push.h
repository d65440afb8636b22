/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Each camera's stream pushed to a relay (MediaMTX, a recorder): SRT carrying
 * MPEG-TS (srtsink, caller) or RTSP ANNOUNCE/RECORD over TCP (rtspclientsink),
 * so that a box joins a site's relay without a port opened on the box.
 *
 * A push takes the camera's H.264 access units from a feed (the shared encode)
 * through a tap of its own that stays attached while the server runs: the
 * capture and the chip are held, and a relay coming back gets pictures at once,
 * from a key frame asked for when it connects. The sending pipeline is the
 * relay's alone: a relay that is slow or gone never holds the feed, the capture
 * or the other consumers; its access units are dropped, up to the next key
 * frame. A lost relay is called again after a back-off (1 s doubling to 30 s
 * between the starts of two calls, 1 s again after a run of 10 s or more); a
 * line says each loss and each recovery.
 *
 * The relay's SRT passphrase or RTSP user:password comes from a file of the
 * server's user, readable by its owner only, never from the command line; the
 * URLs the server prints carry none.
 */
#ifndef ZK_SERVE_PUSH_H
#define ZK_SERVE_PUSH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>

#include "options.h"

namespace zkserve {

/* One camera's push, as the command line asked for it. */
struct PushTarget {
    enum class Kind { Srt, Rtsp };
    int camera = 0;
    Kind kind = Kind::Srt;
    std::string url; // {cam} replaced, without credentials
};

/* The pushes of --push for the cameras served; empty, or the usage error. */
std::string PlanPushes(const Options &o, std::vector<PushTarget> &targets);

/* The secret of --push-secret for these pushes: the SRT passphrase, or the RTSP
 * user:password. False after saying why (a refused file, or a secret that does
 * not fit a push). */
bool ReadPushSecret(const std::string &path, const std::vector<PushTarget> &targets, std::string &secret);

/* The elements the pushes need; false after naming the missing ones and their packages. */
bool PushElementsPresent(const std::vector<PushTarget> &targets);

/* Where a push takes its camera's H.264 from (the shared encode): access units,
 * byte-stream, one a buffer, into an appsrc; a force-key-unit event sent up from
 * it asks for a key frame. */
struct PushFeed {
    std::function<void(GstAppSrc *)> configure;
    std::function<bool(int camera, GstAppSrc *)> add;
    std::function<void(int camera, GstAppSrc *)> remove;
};

class Pushes {
public:
    Pushes(std::vector<PushTarget> targets, std::string secret, PushFeed feed);
    ~Pushes();

    /* Main loop only: every push starts, and keeps calling its relay. */
    void Start();
    /* Ends every push (blocking until the relays are told). */
    void Stop();

    /* Access units sent to the relays and dropped for them, since the start. */
    uint64_t Sent() const;
    uint64_t Dropped() const;

    struct One;

private:
    std::string secret_;
    PushFeed feed_;
    std::vector<std::unique_ptr<One>> pushes_;
};

} // namespace zkserve

#endif
