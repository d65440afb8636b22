/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The state: the rates, /state.json and the status lines. */
#include "state.h"

#include <cstdio>

namespace zkserve {
namespace {

// Puts the string in double quotes for JSON: a quote or a backslash gets a backslash before it,
// and control bytes below 0x20, which a JSON string may not hold raw, are dropped. So a"b comes
// out as "a\"b".
std::string Json(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be lost.
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

} // namespace

void Measure(Rates &r, const std::vector<int> &cameras, const uint64_t (&pictures)[ZK_CAMERA_COUNT], uint64_t bytes,
             int64_t now_us)
{
    double dt = (now_us - r.last_time_us) / 1e6;
    // Returns before anything is stored, so the next measure still counts from the last one that
    // had an effect, and nothing is divided by zero.
    if (dt <= 0)
        return;
    for (int c : cameras) {
        uint64_t p = pictures[c];
        // With 100 pictures at the last measure, 150 now and 2 s between, this gives 25.0. The
        // counts are unsigned totals and must not go down, or the difference wraps.
        r.pictures_per_s[c] = (p - r.last_pictures[c]) / dt;
        r.last_pictures[c] = p;
    }
    // 250000 bytes more over 2 s give 1000000 bit/s.
    r.bits_per_s = (bytes - r.last_bytes) * 8 / dt;
    r.last_bytes = bytes;
    r.last_time_us = now_us;
}

std::string StateJson(const Options &o, const Encoders &e, const ClientCount &clients, const Rates &rates,
                      const std::vector<CameraState> &cameras)
{
    std::string j = "{\"cameras\": [";
    bool first = true;
    for (const CameraState &c : cameras) {
        // Pictures per second read from the camera over the last measure, or 0
        // while it is not captured.
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", c.capturing ? rates.pictures_per_s[c.camera] : 0.0);
        j += std::string(first ? "" : ", ") + "{\"camera\": " + std::to_string(c.camera) +
            ", \"width\": " + std::to_string(o.width) + ", \"height\": " + std::to_string(o.height) +
            ", \"fps\": " + std::to_string(o.fps) + ", \"measured_fps\": " + rate +
            ", \"capturing\": " + (c.capturing ? "true" : "false") + ", \"pictures\": " + std::to_string(c.pictures) +
            ", \"jpeg_pictures\": " + std::to_string(c.jpeg_pictures) + ", \"rtsp_url\": " + Json(c.rtsp_url) +
            ", \"mjpeg_path\": \"/cam" + std::to_string(c.camera) + ".mjpeg\"";
        // The recording object is there only when a recording directory is set, so a reader of the
        // JSON must expect it to be missing.
        if (!o.record.dir.empty())
            j += ", \"recording\": {\"writing\": " + std::string(c.recording ? "true" : "false") +
                ", \"segments\": " + std::to_string(c.segments) + "}";
        j += "}";
        first = false;
    }
    char bitrate[64];
    // In units of 1000 bits: 1500000 bit/s reads 1500.0.
    std::snprintf(bitrate, sizeof bitrate, "%.1f", rates.bits_per_s / 1000);
    j += "], \"clients\": {\"rtsp\": " + std::to_string(clients.rtsp) + ", \"http\": " + std::to_string(clients.http) +
        ", \"webrtc\": " + std::to_string(clients.webrtc) + ", \"max\": " + std::to_string(clients.max) +
        "}, \"encoders\": {\"rtsp\": " + Json(o.codec == Codec::H264 ? e.h264_name : e.jpeg_name) +
        ", \"jpeg\": " + Json(e.jpeg_name) + "}, \"rtsp_kbit_per_s\": " + bitrate + "}";
    return j;
}

std::string StatsLine(const Options &o, const ClientCount &clients, const Rates &rates, bool capturing)
{
    std::string line = "zkcam-serve: " + std::to_string(clients.All()) + " clients (" + std::to_string(clients.rtsp) +
        " rtsp, " + std::to_string(clients.http) + " http, " + std::to_string(clients.webrtc) + " webrtc)";
    for (int c : o.cameras) {
        char part[64];
        std::snprintf(part, sizeof part, ", camera %d %.1f pictures/s", c, rates.pictures_per_s[c]);
        line += part;
    }
    char part[64];
    // Mbit here, against kbit in StateJson: 1500000 bit/s reads 1.50.
    std::snprintf(part, sizeof part, ", rtsp %.2f Mbit/s%s", rates.bits_per_s / 1e6,
                  capturing ? "" : ", not capturing");
    return line + part;
}

} // namespace zkserve
