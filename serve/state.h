/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The server's state as its users see it: the clients of both kinds counted
 * against the one --max-clients limit, the rates measured over time, the state
 * for /state.json and the status lines of --stats.
 */
#ifndef ZK_SERVE_STATE_H
#define ZK_SERVE_STATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "encoders.h"
#include "options.h"
#include <zkfront/camera_rules.h>

namespace zkserve {

/* Clients of every kind against the one --max-clients limit; main loop only. */
struct ClientCount {
    int rtsp = 0, http = 0, max = 0, webrtc = 0;
    int All() const { return rtsp + http + webrtc; }
    bool Full() const { return All() >= max; }
};

/* Pictures per second of each camera and the RTSP bit rate, each over the time
 * between two measures. */
struct Rates {
    // Pictures and bytes at the previous measure, and its time (microseconds).
    uint64_t last_pictures[ZK_CAMERA_COUNT] = {};
    uint64_t last_bytes = 0;
    int64_t last_time_us = 0;
    double pictures_per_s[ZK_CAMERA_COUNT] = {};
    double bits_per_s = 0;
};

/* The rates from the counts now: pictures[c] for each camera served, the RTSP
 * side's encoded bytes. Nothing at a time not after the last. */
void Measure(Rates &r, const std::vector<int> &cameras, const uint64_t (&pictures)[ZK_CAMERA_COUNT], uint64_t bytes,
             int64_t now_us);

/* One camera as /state.json shows it. */
struct CameraState {
    int camera = 0;
    bool capturing = false;
    uint64_t pictures = 0, jpeg_pictures = 0;
    std::string rtsp_url;
    // While recording (--record): segments closed, and whether it writes now.
    uint64_t segments = 0;
    bool recording = false;
};

/* The state for /state.json: the cameras in the order given, the measured rates
 * (0 for a camera not captured), the clients and the encoders. */
std::string StateJson(const Options &o, const Encoders &e, const ClientCount &clients, const Rates &rates,
                      const std::vector<CameraState> &cameras);

/* The status line of --stats, without its newline. */
std::string StatsLine(const Options &o, const ClientCount &clients, const Rates &rates, bool capturing);

} // namespace zkserve

#endif
