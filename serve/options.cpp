/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zkcam-serve's command line: the --help text and the parsing. */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <zkfront/camera.h>

namespace zkserve {

// Holds the --help text and turns the command line into an Options. ParseOptions walks argv once:
// each word is offered to ParseRecordOption first and then matched in one long chain, where small
// lambdas fetch and check an option's value. Rules that compare options with each other wait until
// the loop is over, so the order on the command line does not matter to them. Errors travel as
// text, an empty string meaning success, and the first one ends the parse. Defaults and names are
// written out in the help text too, so a change in the parsing needs one here.
const char *const kUsage =
    "Usage: zkcam-serve [OPTIONS] [CAMERA...]\n"
    "       zkcam serve [OPTIONS] [CAMERA...]\n"
    "       zkcam record DIR [OPTIONS] [CAMERA...]\n"
    "\n"
    "Serves the cameras of the slave media chip over RTSP (rtsp://HOST:8554/camN)\n"
    "and HTTP (a page with each camera's live view at http://HOST:8080/). CAMERA\n"
    "is 0 or 1; without one, both. Every client of a camera shares one capture and\n"
    "one encode. Nobody watching, the capture stops and the chip is free for\n"
    "another program; the first client starts it again.\n"
    "\n"
    "  --size WxH         picture size (default 1280x720)\n"
    "  --fps N            pictures per second (default 30)\n"
    "  --codec C          RTSP video: h264 (default) or mjpeg\n"
    "  --bitrate KBPS     H.264 bit rate in kbit/s (default 4000)\n"
    "  --quality Q        JPEG quality, 1..100 (default 85)\n"
    "  --port N           RTSP port (default 8554; 0 picks a free one)\n"
    "  --http-port N      HTTP port (default 8080; 0 picks a free one)\n"
    "  --no-http          no HTTP server\n"
    "  --no-webrtc        no WebRTC viewers (WHEP at /camN/whep on the HTTP side,\n"
    "                     with --codec h264)\n"
    "  --stun URL         a STUN server for WebRTC's ICE (stun://HOST:PORT); none\n"
    "                     by default: ICE offers the bound address only\n"
    "  --bind ADDR        the address to listen on (default 127.0.0.1); any other\n"
    "                     than a loopback address needs --users (or --no-auth)\n"
    "  --users FILE       clients log in as one of the users in FILE, one\n"
    "                     user:password per line; FILE must be a regular file\n"
    "                     (not a link) of the server's user or root, readable by\n"
    "                     its owner only (chmod 600). RTSP and HTTP use digest\n"
    "                     authentication, HTTP also basic inside TLS, and a\n"
    "                     bearer token USER:PASSWORD (WHEP clients) inside TLS\n"
    "  --no-auth          serve anyone who can reach the address\n"
    "  --tls-cert FILE    serve RTSPS and HTTPS with this PEM certificate...\n"
    "  --tls-key FILE     ...and its PEM private key, the server's user's or root's\n"
    "                     and not readable by others (chmod 600, or 640 for a group)\n"
    "  --max-clients N    RTSP and HTTP clients at once (default 32); the server\n"
    "                     takes 64 open files and 8 a client within its hard limit\n"
    "  --session-timeout S  end an RTSP session silent for S seconds (default 60)\n"
    "  --sub-size WxH     each camera's sub-stream, rtsp://HOST:8554/camN/sub, at\n"
    "                     this size (default 640x360), scaled from the same capture\n"
    "  --sub-fps N        the sub-stream's pictures per second (default 5, at most\n"
    "                     --fps)\n"
    "  --sub-bitrate KBPS the sub-stream's H.264 bit rate in kbit/s (default 600)\n"
    "  --onvif            be an ONVIF Profile S device (http://HOST:8080/onvif/\n"
    "                     device_service) found by WS-Discovery; the default when\n"
    "                     bound beyond loopback with --users. On a loopback address\n"
    "                     it answers only probes sent to that address\n"
    "  --no-onvif         no ONVIF device and no WS-Discovery\n"
    "  --discovery-port N the UDP port of directed WS-Discovery probes (default\n"
    "                     3702; 0 picks a free one); the multicast group's is 3702\n"
    "  --metrics-open     serve /metrics (Prometheus) without a login\n"

    "  --keep-open        hold the chip and capture even when nobody watches\n"
    "  --idle-release     stop the capture and free the chip when nobody watches\n"
    "                     (the default)\n"
    "  --restart          start the capture again, with a back-off, when it fails\n"
    "                     (the default)\n"
    "  --no-restart       exit with status 1 when the capture fails\n"
    "  --stats [S]        a status line every S seconds (default 5)\n"
    "  --timeout S        wait at most S seconds for each answer of the slave chip\n"
    "                     (default 5)\n"
    "  --push URL         push each camera's H.264 to a relay (MediaMTX, a recorder),\n"
    "                     calling it again with a back-off when it is lost; the chip\n"
    "                     is held while the server runs. URL is srt://HOST:PORT?\n"
    "                     streamid=... (MPEG-TS over SRT) or rtsp://HOST[:PORT]/PATH\n"
    "                     (RTSP ANNOUNCE and RECORD over TCP; rtsps:// with TLS);\n"
    "                     {cam} in it becomes the camera's number, and is needed\n"
    "                     when several cameras are served, e.g.\n"
    "                     --push 'rtsp://relay:8554/box1/cam{cam}'. CAM=URL pushes\n"
    "                     camera CAM only. May be given more than once\n"
    "  --push-secret FILE the relay's SRT passphrase, or RTSP user:password, on the\n"
    "                     first line of FILE (as --users: the server's user's or\n"
    "                     root's, chmod 600); never in the URL\n"
    "  --record DIR       record each camera into DIR/camN/, a new directory (0700)\n"
    "                     or one of the server's user that no one else may write:\n"
    "                     fragmented MP4 segments named by the UTC time of their\n"
    "                     first picture (cam0/2027-01-04T10-42-00Z.mp4), a fragment\n"
    "                     written every half second; the chip stays held while it\n"
    "                     records. Over HTTP: /recordings.json, each segment at\n"
    "                     /recordings/camN/FILE, a span of camera N at\n"
    "                     /camN/export.mp4?start=2027-01-04T10:42:00Z&end=...\n"
    "  --record-stream S  record the main stream (default) or the sub-stream (sub)\n"
    "  --segment T        the length of a segment (default 5min; s, min, h)\n"
    "  --keep T           remove segments older than T (e.g. 7d; s, min, h, d)\n"
    "  --min-free P%      remove the oldest segments while less than P% of the\n"
    "                     recording's file system is free\n"
    "  --on-segment PROGRAM  run PROGRAM with each closed segment's path as its one\n"
    "                     argument (no shell), one at a time\n"
    "  --on-segment-timeout S  end PROGRAM after S seconds (default 300)\n"
    "  -v, --verbose      show the chip library's lines (without, the last of them\n"
    "                     show when a capture fails)\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n"
    "\n"
    "Signals: SIGTERM and SIGINT end every session and the server; SIGHUP reads the\n"
    "users file again (systemctl reload zkpciv-rtsp): the new users log in from then\n"
    "on, sessions already open stay, a file refused leaves the users as they were.\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 a run-time failure, 2 a bad command\n"
    "line, a refused setting (the users file, the TLS certificate and key, the\n"
    "push secret file), or something the server needs missing at its start (the\n"
    "element zkpcivsrc, an encoder, an element of a push, the slave chip's\n"
    "devices).\n"
    "\n"
    "On a development machine the cameras are on the virtual board:\n"
    "  zkboard run -- zkcam serve\n";

// Returns the exit status that the help text gives for a bad command line, so that a caller can
// hand it straight on.
int UsageError(const std::string &why)
{
    std::fprintf(stderr, "zkcam-serve: %s\nTry 'zkcam-serve --help'.\n", why.c_str());
    return 2;
}

// No value means the text was refused. ParseOptions narrows the result to int, so the bounds it
// passes must fit one.
std::optional<long> Number(const std::string &text, long lo, long hi)
{
    return zkfront::ParseNumber(text, lo, hi);
}

std::string ParseOptions(int argc, char **argv, Options &o)
{
    // Reads both spellings, --fps=30 and --fps 30. The second moves i on, so the main loop does
    // not see the value as a word of its own. Nothing after the option gives nullopt, while --fps=
    // gives an empty string. The next word is taken as it is, even when it begins with a dash.
    auto value = [&](int &i, const std::string &name) -> std::optional<std::string> {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq != std::string::npos)
            return a.substr(eq + 1);
        if (i + 1 >= argc)
            return std::nullopt;
        (void)name;
        return std::string(argv[++i]);
    };
    // Marks the cameras already named, so that 1 0 1 gives the list 1, 0: the order is kept and
    // the repeat dropped.
    bool cameras[ZK_CAMERA_COUNT] = {};
    // Whether --sub-size was given: after the loop a size that was asked for is refused when too
    // large, while the default is shrunk.
    bool sub_size = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options with a value are compared by name, without the part from '='. Plain flags are
        // compared by the whole word a, so --no-http=1 matches none of them and ends as an unknown
        // option.
        std::string name = a.substr(0, a.find('='));
        // Returns the error text, or empty after storing the number. On an error the setting keeps
        // its old value.
        auto need = [&](long lo, long hi, int &into) -> std::string {
            auto v = value(i, name);
            if (!v)
                return name + " needs a value";
            auto n = Number(*v, lo, hi);
            if (!n)
                return "bad " + name + " '" + *v + "': a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi);
            into = int(*n);
            return "";
        };
        // The same contract as need, for text: an empty value is refused like a missing one.
        auto text = [&](std::string &into) -> std::string {
            auto v = value(i, name);
            if (!v || v->empty())
                return name + " needs a value";
            into = *v;
            return "";
        };
        std::string why;
        // True means the word was a recording option, whether its value was good or not; why tells
        // the two apart. Either way the chain below must not see it.
        if (ParseRecordOption(argc, argv, i, o.record, why)) {
            if (!why.empty())
                return why;
            continue;
        }
        if (name == "--size") {
            std::string s;
            why = text(s);
            if (why.empty()) {
                // Two steps, the form of the text and then the limits on the size itself. Width
                // and height are stored only when both pass, so they stay a pair.
                const auto size = zkfront::ParseSize(s);
                if (!size)
                    why = "bad size '" + s + "': WIDTHxHEIGHT, e.g. 1280x720";
                else if (const std::string problem = zkfront::SizeProblem(*size); !problem.empty())
                    why = "bad size '" + s + "': " + problem;
                else {
                    o.width = size->width;
                    o.height = size->height;
                }
            }
        } else if (name == "--fps") {
            why = need(1, 120, o.fps);
        } else if (name == "--codec") {
            std::string c;
            why = text(c);
            if (why.empty() && c == "h264")
                o.codec = Codec::H264;
            else if (why.empty() && c == "mjpeg")
                o.codec = Codec::Mjpeg;
            else if (why.empty())
                why = "bad codec '" + c + "': h264 or mjpeg";
        } else if (name == "--bitrate") {
            why = need(100, 100000, o.bitrate_kbps);
        } else if (name == "--quality") {
            why = need(1, 100, o.jpeg_quality);
        } else if (name == "--port") {
            // 0 is allowed and means any free port; the check for equal ports after the loop
            // leaves it out for that reason.
            why = need(0, 65535, o.rtsp_port);
        } else if (name == "--http-port") {
            why = need(0, 65535, o.http_port);
        } else if (a == "--no-http") {
            o.http = false;
        } else if (a == "--no-webrtc") {
            o.webrtc = false;
        } else if (name == "--stun") {
            why = text(o.stun);
            const size_t colon = o.stun.rfind(':');
            if (why.empty() &&
                (o.stun.rfind("stun://", 0) != 0 || colon <= 7 || !Number(o.stun.substr(colon + 1), 1, 65535) ||
                 o.stun.find_first_of("@/?# ", 7) != std::string::npos))
                why = "bad STUN server '" + o.stun + "': stun://HOST:PORT";
        } else if (name == "--bind") {
            why = text(o.bind);
        } else if (name == "--users") {
            why = text(o.users_file);
        } else if (a == "--no-auth") {
            o.no_auth = true;
        } else if (name == "--tls-cert") {
            why = text(o.tls_cert);
        } else if (name == "--tls-key") {
            why = text(o.tls_key);
        } else if (name == "--max-clients") {
            why = need(1, 10000, o.max_clients);
        } else if (name == "--session-timeout") {
            why = need(5, 86400, o.session_timeout_s);
        } else if (a == "--keep-open") {
            // --keep-open and --idle-release write the same field, so the last one given wins;
            // --restart and --no-restart work alike.
            o.idle_release = false;
        } else if (a == "--idle-release") {
            o.idle_release = true;
        } else if (a == "--restart") {
            o.restart = true;
        } else if (a == "--no-restart") {
            o.restart = false;
        } else if (name == "--stats") {
            o.stats_interval_s = 5;
            // The value is optional, so the next word is taken only if it is a number from 1 to
            // 3600. --stats 10 sets 10 seconds and --stats --fps leaves 5. --stats 0 leaves the 0
            // to be read as a camera, but --stats 1 takes the 1 as the interval. After '=' a value
            // is required and checked.
            if (a.find('=') != std::string::npos || (i + 1 < argc && Number(argv[i + 1], 1, 3600)))
                why = need(1, 3600, o.stats_interval_s);
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (name == "--sub-size") {
            std::string s;
            why = text(s);
            if (why.empty()) {
                int w = 0, h = 0;
                char x = 0, rest = 0;
                // Exactly three conversions are wanted: 640x stops at two, and 640x360p reaches a
                // fourth through the trailing character. The zero starting values keep w and h
                // defined when the scan stops early.
                if (std::sscanf(s.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || x != 'x' || w % 2 || h % 2 ||
                    w < 64 || h < 64)
                    why = "bad sub-stream size '" + s + "': WIDTHxHEIGHT, even, at least 64x64, e.g. 640x360";
                o.sub_width = w;
                o.sub_height = h;
                // Only the lower limits are checked here, as a later --size may still change the
                // upper one.
                sub_size = true;
            }
        } else if (name == "--sub-fps") {
            why = need(1, 120, o.sub_fps);
        } else if (name == "--sub-bitrate") {
            why = need(100, 100000, o.sub_bitrate_kbps);
        } else if (a == "--onvif") {
            // The field stays unset when neither --onvif nor --no-onvif is given, which keeps a
            // default apart from a choice.
            o.onvif = true;
        } else if (a == "--no-onvif") {
            o.onvif = false;
        } else if (name == "--discovery-port") {
            why = need(0, 65535, o.discovery_port);
        } else if (a == "--metrics-open") {
            o.metrics_open = true;
        } else if (name == "--push") {
            std::string url;
            why = text(url);
            // Each --push adds to the list, unlike --bind, where the last one replaces those
            // before.
            if (why.empty())
                o.push.push_back(url);
        } else if (name == "--push-secret") {
            why = text(o.push_secret);
        } else if (name == "--timeout") {
            // A wait of at least one second; 0 is refused rather than read as no limit.
            why = need(1, 3600, o.slave_timeout_s);
        } else if (a.size() > 1 && a[0] == '-') {
            why = "unknown option '" + a + "'";
        } else {
            // The range given here is what keeps the index into cameras within the array.
            auto n = Number(a, 0, ZK_CAMERA_COUNT - 1);
            if (!n)
                why = "camera '" + a + "' does not exist: cameras are 0 and 1";
            else if (!cameras[*n])
                o.cameras.push_back(int(*n));
            if (n)
                cameras[*n] = true;
        }
        // What was parsed before the error is already in o, so a caller should not use o after a
        // non-empty result.
        if (!why.empty())
            return why;
    }
    // No camera named means all of them. This counts on o.cameras being empty on entry, since
    // names are appended to it.
    if (o.cameras.empty())
        for (int c = 0; c < ZK_CAMERA_COUNT; c++)
            o.cameras.push_back(c);
    // True when just one of the two is set; both or neither pass.
    if (o.tls_cert.empty() != o.tls_key.empty())
        return "--tls-cert and --tls-key go together";
    if (o.no_auth && !o.users_file.empty())
        return "--no-auth and --users: one of them";
    // These settings act only on recordings, so without a directory they are refused instead of
    // being silently ignored. Zero and empty count as not given.
    if (o.record.dir.empty() && (o.record.keep_s > 0 || o.record.min_free_percent > 0 || !o.record.on_segment.empty()))
        return "--keep, --min-free and --on-segment go with --record DIR";
    // Two zeros are no clash, since each server then gets its own free port, and without HTTP its
    // port is not used.
    if (o.http && o.rtsp_port != 0 && o.rtsp_port == o.http_port)
        return "the RTSP and HTTP ports are the same";
    // One side being larger is enough: 640x360 does not fit in 480x640. This runs after the loop,
    // so --size may stand before or after --sub-size.
    if (sub_size && (o.sub_width > o.width || o.sub_height > o.height))
        return "the sub-stream (--sub-size) is larger than the pictures (--size)";
    // The default sub-stream size gives way without an error, taking both sides of the main size
    // and so its shape: --size 320x240 gives a sub-stream of 320x240.
    if (!sub_size && (o.sub_width > o.width || o.sub_height > o.height)) {
        o.sub_width = o.width;
        o.sub_height = o.height;
    }
    // Lowered silently, even when --sub-fps was given: --fps 3 with --sub-fps 5 gives 3.
    o.sub_fps = std::min(o.sub_fps, o.fps);
    // Only an explicit --onvif conflicts with --no-http; the unset default counts as false here
    // and passes.
    if (o.onvif.value_or(false) && !o.http)
        return "--onvif needs the HTTP server: its services are on the HTTP port";
    return "";
}

} // namespace zkserve
