/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam-serve's command line: the settings every part of the server reads,
 * the --help text, and the parsing with its error lines.
 */
#ifndef ZK_SERVE_OPTIONS_H
#define ZK_SERVE_OPTIONS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record_options.h"

namespace zkserve {

enum class Codec { H264, Mjpeg };

struct Options {
    std::string bind = "127.0.0.1";
    int rtsp_port = 8554;
    int http_port = 8080;
    bool http = true;
    bool webrtc = true;       // WHEP on the HTTP side
    std::string stun;         // stun://HOST:PORT for WebRTC's ICE; none by default
    std::vector<int> cameras; // in order, no repeats
    int width = 1280, height = 720, fps = 30;
    Codec codec = Codec::H264;
    int bitrate_kbps = 4000;
    int jpeg_quality = 85;
    bool idle_release = true;
    bool restart = true;
    bool no_auth = false;
    std::string users_file, tls_cert, tls_key;
    int max_clients = 32;
    int session_timeout_s = 60;
    int stats_interval_s = 0; // 0: no status lines
    int slave_timeout_s = 5;
    bool verbose = false;          // the library's lines as they come
    std::vector<std::string> push; // --push, as given
    std::string push_secret;       // --push-secret FILE
    // Each camera's sub-stream (rtsp://HOST:PORT/camN/sub).
    int sub_width = 640, sub_height = 360, sub_fps = 5;
    int sub_bitrate_kbps = 600;
    // The ONVIF device: on, off, or unset (on when bound beyond loopback with
    // users; decided by CheckBind).
    std::optional<bool> onvif;
    int discovery_port = 3702;
    bool metrics_open = false; // /metrics without a login
    RecordOptions record;
};

/* Whether WebRTC viewers are served: on the HTTP side, from the H.264 encode. */
inline bool WebrtcServed(const Options &o)
{
    return o.webrtc && o.http && o.codec == Codec::H264;
}

/* The --help text. */
extern const char *const kUsage;

/* Says why the command line is refused and how to get help; the exit status 2. */
int UsageError(const std::string &why);

/* A decimal number from lo to hi, the whole text, as every front end reads one
 * (zkfront::ParseNumber: no sign but a '-' where lo is negative, no blanks);
 * none otherwise. */
std::optional<long> Number(const std::string &text, long lo, long hi);

/* The command line into options; an error line, or empty. */
std::string ParseOptions(int argc, char **argv, Options &o);

} // namespace zkserve

#endif
