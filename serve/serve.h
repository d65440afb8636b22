/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam-serve: the cameras of the slave chip over the network. What the parts of
 * the server share: the settings from the command line, the users, and the count
 * of clients that both the RTSP and the HTTP side hold against one limit.
 */
#ifndef ZK_SERVE_SERVE_H
#define ZK_SERVE_SERVE_H

#include <map>
#include <string>
#include <vector>

namespace zkserve {

enum class Codec { H264, Mjpeg };

struct Options {
    std::string bind = "127.0.0.1";
    int rtsp_port = 8554;
    int http_port = 8080;
    bool http = true;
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
    bool verbose = false; // the library's lines as they come
};

/* user -> password, from the users file. */
using Users = std::map<std::string, std::string>;

/* The encoder elements chosen at start, as launch-line fragments, and why. */
struct Encoders {
    std::string h264;      // e.g. "x264enc tune=zerolatency ..."
    std::string h264_name; // the element's name
    std::string jpeg;      // e.g. "jpegenc quality=85"
    std::string jpeg_name;
};

/* Clients of both kinds against the one --max-clients limit; main loop only. */
struct ClientCount {
    int rtsp = 0, http = 0, max = 0;
    bool Full() const { return rtsp + http >= max; }
};

} // namespace zkserve

#endif
