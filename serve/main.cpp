/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam-serve (also run as `zkcam serve`): the cameras of the slave chip over
 * RTSP and HTTP. The wiring: the start in its order, the main loop that the
 * RTSP server, the HTTP server and the capture share, its signals and timers,
 * and glibc's allocator tuned for threads that come and go with clients.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gst/gst.h>
#include <malloc.h>
#include <unistd.h>

#include "auth.h"
#include "capture.h"
#include "capture_main.h"
#include "capture_wire.h"
#include "encode.h"
#include "encoders.h"
#include "http.h"
#include "metrics.h"
#include "onvif_http.h"
#include "refusals.h"
#include "options.h"
#include "push.h"
#include "record.h"
#include "record_feed.h"
#include "record_http.h"
#include "rtsp.h"
#include "startup.h"
#include "state.h"
#include "whep.h"
#include "zk_version.h"

namespace zkserve {
namespace {

// How often the memory the clients' streams freed is given back to the system.
constexpr guint kTrimS = 5;

/* What the running server is made of, for the main loop's callbacks. */
struct Server {
    int argc = 0;
    char **argv = nullptr;
    Options options;
    Users users;
    Encoders encoders;
    ClientCount clients;
    Capture *capture = nullptr;
    Encode *encode = nullptr;
    RtspSide *rtsp = nullptr;
    HttpSide *http = nullptr;
    OnvifSide *onvif = nullptr;
    Recorder *recorder = nullptr;
    RecordFeed *record_feed = nullptr;
    WhepSide *whep = nullptr;
    GMainLoop *loop = nullptr;
    int status = 0;
    Rates rates;
};

void Measure(Server &s)
{
    uint64_t pictures[ZK_CAMERA_COUNT] = {};
    for (int c : s.options.cameras)
        pictures[c] = s.capture->Pictures(c);
    // The H.264 bit rate is the shared encode's, whoever takes it.
    const uint64_t bytes = s.options.codec == Codec::H264 ? s.encode->Bytes() : s.rtsp->EncodedBytes();
    Measure(s.rates, s.options.cameras, pictures, bytes, g_get_monotonic_time());
}

std::string StateOf(Server &s, const std::string &host)
{
    std::vector<CameraState> cameras;
    for (int c : s.options.cameras)
        cameras.push_back({c, s.capture->Capturing(c), s.capture->Pictures(c), s.http ? s.http->Encoded(c) : 0,
                           s.rtsp->Url(host, c), s.recorder ? s.recorder->Closed(c) : 0,
                           s.recorder != nullptr && s.recorder->Writing(c)});
    return StateJson(s.options, s.encoders, s.clients, s.rates, cameras);
}

/* The server's counters for /metrics, in Prometheus' text format. */
std::string MetricsOf(Server &s)
{
    using metrics::Type;
    metrics::Exposition e;
    e.Family("zkcam_clients", Type::Gauge, "Clients connected now, per protocol");
    e.Sample({{"protocol", "rtsp"}}, s.clients.rtsp);
    e.Sample({{"protocol", "http"}}, s.clients.http);
    e.Sample({{"protocol", "webrtc"}}, s.clients.webrtc);
    e.Family("zkcam_clients_max", Type::Gauge, "Clients at most at once (--max-clients)");
    e.Sample({}, s.clients.max);
    e.Family("zkcam_pictures_read_total", Type::Counter, "Pictures read from the camera");
    for (int c : s.options.cameras)
        e.Sample({{"camera", std::to_string(c)}}, double(s.capture->Pictures(c)));
    // The streams: H.264 main and sub (the shared encodes; with --codec mjpeg
    // the RTSP medias encode for themselves and are not counted here), and the
    // HTTP side's JPEG.
    const std::pair<const char *, Encode::Stream> streams[] = {{"main", Encode::Stream::Main},
                                                               {"sub", Encode::Stream::Sub}};
    e.Family("zkcam_pictures_encoded_total", Type::Counter, "Pictures encoded, per camera and stream");
    for (int c : s.options.cameras) {
        for (const auto &[name, stream] : streams)
            e.Sample({{"camera", std::to_string(c)}, {"stream", name}}, double(s.encode->Units(c, stream)));
        e.Sample({{"camera", std::to_string(c)}, {"stream", "jpeg"}}, double(s.http ? s.http->Encoded(c) : 0));
    }
    e.Family("zkcam_pictures_dropped_total", Type::Counter,
             "Encoded pictures a consumer missed for being behind, per camera and stream");
    for (int c : s.options.cameras)
        for (const auto &[name, stream] : streams)
            e.Sample({{"camera", std::to_string(c)}, {"stream", name}}, double(s.encode->Dropped(c, stream)));
    e.Family("zkcam_encode_seconds", Type::Summary, "The encoder's time per picture, per camera and stream");
    for (int c : s.options.cameras)
        for (const auto &[name, stream] : streams) {
            const EncoderTime &t = s.encode->Time(c, stream);
            e.Sample({{"camera", std::to_string(c)}, {"stream", name}}, t.Seconds(), "_sum");
            e.Sample({{"camera", std::to_string(c)}, {"stream", name}}, double(t.Count()), "_count");
        }
    e.Family("zkcam_capturing", Type::Gauge, "1 while the camera's pictures are read");
    for (int c : s.options.cameras)
        e.Sample({{"camera", std::to_string(c)}}, s.capture->Capturing(c) ? 1 : 0);
    e.Family("zkcam_capture_restarts_total", Type::Counter, "Captures started again after one that ended");
    e.Sample({}, double(s.capture->Restarts()));
    e.Family("zkcam_slave_deaths_total", Type::Counter,
             "Captures ended by the slave chip (it died, stopped answering, or the link broke)");
    e.Sample({}, double(s.capture->Faults()));
    e.Family("zkcam_refused_logins_total", Type::Counter, "Logins refused, per protocol");
    const auto refused = RefusedLogins();
    for (const char *p : {"RTSP", "HTTP", "ONVIF"}) {
        auto it = refused.find(p);
        std::string label = p;
        for (char &ch : label)
            ch = char(g_ascii_tolower(ch));
        e.Sample({{"protocol", label}}, double(it == refused.end() ? 0 : it->second));
    }
    e.Family("zkcam_sent_bytes_total", Type::Counter,
             "Bytes of video sent, per protocol (RTSP: into each media's packets, once for all its clients)");
    e.Sample({{"protocol", "rtsp"}}, double(s.rtsp->EncodedBytes()));
    e.Sample({{"protocol", "http"}}, double(s.http ? s.http->SentBytes() : 0));
    return e.Text();
}

gboolean OnStats(gpointer data)
{
    auto &s = *static_cast<Server *>(data);
    Measure(s);
    std::printf("%s\n", StatsLine(s.options, s.clients, s.rates, s.capture->Running()).c_str());
    return G_SOURCE_CONTINUE;
}

gboolean OnQuit(gpointer data)
{
    auto &s = *static_cast<Server *>(data);
    std::printf("zkcam-serve: ending every session\n");
    g_main_loop_quit(s.loop);
    return G_SOURCE_CONTINUE;
}

/* SIGHUP: the users file read again; a file refused leaves the users as they were. */
gboolean OnReload(gpointer data)
{
    auto &s = *static_cast<Server *>(data);
    ReloadUsers(s.options.users_file, s.users, [&s](const Users &before, const Users &now) {
        if (s.rtsp != nullptr)
            s.rtsp->ReplaceUsers(before, now);
    });
    return G_SOURCE_CONTINUE;
}

int Run(Server &s)
{
    Options &o = s.options;
    // From the start on, so that a reload while it starts (systemctl reload right
    // after start) cannot end it: read once the main loop runs.
    g_unix_signal_add(SIGHUP, OnReload, &s);
    if (auto why = CheckBind(o); !why.empty())
        return UsageError(why);
    if (!o.users_file.empty() && !ReadUsers(o.users_file, s.users))
        return 2;
    std::vector<PushTarget> pushed;
    if (auto why = PlanPushes(o, pushed); !why.empty())
        return UsageError(why);
    std::string push_secret;
    if (!o.push_secret.empty() && !ReadPushSecret(o.push_secret, pushed, push_secret))
        return 2;
    GTlsCertificate *tls = nullptr;
    if (!o.tls_cert.empty() && (tls = LoadTls(o)) == nullptr)
        return 2;
    if (!EnoughDescriptors(o))
        return 2;
    // What it serves from, checked now rather than client by client.
    UseOwnElement();
    gst_init(nullptr, nullptr);
    const bool push_elements = PushElementsPresent(pushed);
    const bool elements = ElementsPresent(o) && push_elements;
    if (!ChooseEncoders(o, s.encoders) || !elements || !ChipPresent(s.argc, s.argv)) {
        if (tls != nullptr)
            g_object_unref(tls);
        return 2;
    }
    s.clients.max = o.max_clients;
    s.loop = g_main_loop_new(nullptr, FALSE);
    Capture capture(o);
    Encode encode(o, s.encoders, capture);
    RtspSide rtsp(o, s.users, s.encoders, capture, encode, s.clients);
    std::optional<HttpSide> http;
    std::optional<WhepSide> whep;
    s.capture = &capture;
    s.encode = &encode;
    s.rtsp = &rtsp;
    // The recording's directory is checked before anything listens.
    std::optional<Recorder> recorder;
    std::optional<RecordFeed> recording_feed;
    if (!o.record.dir.empty()) {
        recorder.emplace(o.record, o.cameras);
        if (!recorder->Start())
            return 2;
        s.recorder = &*recorder;
    }
    if (!rtsp.Start(tls))
        return 1;
    if (o.http) {
        http.emplace(o, s.users, s.encoders, capture, s.clients);
        http->state_json = [&s](const std::string &host) { return StateOf(s, host); };
        http->rtsp_url = [&rtsp](const std::string &host, int camera) { return rtsp.Url(host, camera); };
        http->metrics = [&s] { return MetricsOf(s); };
        if (recorder)
            http->recordings = [&s](SoupServerMessage *msg, const std::string &path, GHashTable *query) {
                return RecordingRequest(msg, path, query, *s.recorder);
            };
        if (WebrtcServed(o)) {
            whep.emplace(o, encode, s.clients);
            http->whep = &*whep;
            s.whep = &*whep;
        }
        if (!http->Start(tls))
            return 1;
        s.http = &*http;
    }
    std::optional<OnvifSide> onvif;
    if (http && o.onvif.value_or(false)) {
        onvif.emplace(o, s.users);
        onvif->rtsp_url = [&rtsp](const std::string &host, int camera, bool sub) {
            return rtsp.Url(host, camera) + (sub ? "/sub" : "");
        };
        onvif->snapshot_url = [&http](const std::string &host, int camera) {
            return http->Url(host) + "cam" + std::to_string(camera) + ".jpg";
        };
        onvif->device_url = [&http](const std::string &host) { return http->Url(host) + "onvif/device_service"; };
        std::string why;
        if (!onvif->StartDiscovery(why)) {
            std::fprintf(stderr, "zkcam-serve: %s\n", why.c_str());
            return 1;
        }
        http->onvif = &*onvif;
        s.onvif = &*onvif;
    }
    if (tls != nullptr)
        g_object_unref(tls);
    capture.on_fault = [&s](const std::string &why) {
        std::fprintf(stderr, "zkcam-serve: %s: every client of it gets the end of stream\n", why.c_str());
        if (s.http)
            s.http->CloseClients(why);
        if (s.whep)
            s.whep->CloseAll(why.c_str());
        // The shared encodes end with the capture: their consumers get the end
        // of stream now, the next consumer a new encode.
        s.encode->EndAll();
        s.rtsp->EndMedias();
        // The recording's segments end with the capture; the next capture's
        // first key frame starts the next.
        if (s.recorder != nullptr) {
            for (int c : s.options.cameras)
                s.recorder->Cut(c);
            s.record_feed->Stop();
            s.record_feed->Start(s.options.cameras);
        }
        // The end of stream first, then the connections: of the clients of the
        // capture that failed, not of those who come meanwhile for the next.
        struct Fault {
            Server *s;
            gint64 at_us;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 500,
            [](gpointer p) -> gboolean {
                auto *f = static_cast<Fault *>(p);
                f->s->rtsp->CloseClients(f->at_us);
                return G_SOURCE_REMOVE;
            },
            new Fault{&s, g_get_monotonic_time()}, [](gpointer p) { delete static_cast<Fault *>(p); });
        if (!s.options.restart) {
            s.status = 1;
            g_timeout_add(
                1000,
                [](gpointer p) -> gboolean {
                    g_main_loop_quit(static_cast<Server *>(p)->loop);
                    return G_SOURCE_REMOVE;
                },
                &s);
        }
    };

    // The pushes take the cameras' one H.264 encode, as RTSP and WebRTC do.
    PushFeed feed;
    feed.configure = [&encode](GstAppSrc *src) { encode.Configure(src); };
    feed.add = [&encode](int camera, GstAppSrc *src) { return encode.AddConsumer(camera, src); };
    feed.remove = [&encode](int camera, GstAppSrc *src) { encode.RemoveConsumer(camera, src); };
    Pushes pushes(pushed, std::move(push_secret), feed);

    std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string host = ReachableHost(o.bind);
    for (int c : o.cameras)
        std::printf("zkcam-serve: camera %d at %s, %d pictures/s: %s\n", c, size.c_str(), o.fps,
                    rtsp.Url(host, c).c_str());
    if (http)
        std::printf("zkcam-serve: live view in a browser: %s\n", http->Url(host).c_str());
    if (onvif) {
        const std::string group = onvif->DiscoveryMulticast()
            ? ", multicast 239.255.255.250 port 3702 on " + onvif->DiscoveryInterfaces()
            : " (no multicast on this address)";
        std::printf(
            "zkcam-serve: ONVIF device: %sonvif/device_service; WS-Discovery: directed probes on %s port %d%s\n",
            http->Url(host).c_str(), host == o.bind ? o.bind.c_str() : "every address", onvif->DiscoveryPort(),
            group.c_str());
    }
    if (whep)
        std::printf("zkcam-serve: WebRTC viewers by WHEP at %scamN/whep; ICE on %s, %s\n", http->Url(host).c_str(),
                    o.bind == "0.0.0.0" || o.bind == "::" ? "every interface" : o.bind.c_str(),
                    o.stun.empty() ? "no STUN server" : ("STUN server " + o.stun).c_str());
    std::printf("zkcam-serve: %s, %s; at most %d clients; %s\n",
                s.users.empty() ? "no authentication" : (std::to_string(s.users.size()) + " users").c_str(),
                o.tls_cert.empty() ? "no TLS" : "TLS", o.max_clients,
                !o.idle_release             ? "capturing all the time"
                    : !o.record.dir.empty() ? "capturing all the time (recording)"
                    : pushed.empty()        ? "capturing only while watched"
                                            : "capturing all the time for the pushes");
    pushes.Start();

    if (recorder) {
        recording_feed.emplace(encode, *recorder, o.record.sub_stream);
        s.record_feed = &*recording_feed;
        recorder->want_key_frame = [&recording_feed](int camera) { recording_feed->KeyFrame(camera); };
        if (!recording_feed->Start(o.cameras))
            return 1;
    }
    // While recording, the chip is held: the capture runs, and starts again by
    // itself after a failure.
    if (!o.idle_release || recorder)
        capture.KeepOpen();
    g_unix_signal_add(SIGTERM, OnQuit, &s);
    g_unix_signal_add(SIGINT, OnQuit, &s);
    s.rates.last_time_us = g_get_monotonic_time();
    // The rates for /state.json even without status lines.
    g_timeout_add_seconds(
        guint(o.stats_interval_s ? o.stats_interval_s : 2),
        o.stats_interval_s ? OnStats : +[](gpointer p) -> gboolean {
            Measure(*static_cast<Server *>(p));
            return G_SOURCE_CONTINUE;
        },
        &s);
    g_timeout_add_seconds(
        kTrimS,
        [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    g_main_loop_run(s.loop);

    // Bye to the recorders first, while the network is still there.
    if (onvif) {
        http->onvif = nullptr;
        onvif->StopDiscovery();
    }
    if (recording_feed)
        recording_feed->Stop();
    if (recorder)
        recorder->Stop();
    if (whep)
        whep->CloseAll("the server ends");
    rtsp.CloseClients();
    if (http)
        http->CloseClients();
    pushes.Stop();
    encode.EndAll();
    capture.on_fault = nullptr;
    capture.Shutdown();
    // Let the closing connections say goodbye.
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); i++) {}
    return s.status;
}

} // namespace
} // namespace zkserve

int main(int argc, char **argv)
{
    using namespace zkserve;
    if (argc >= 2 && std::strcmp(argv[1], kCaptureArg) == 0)
        return CaptureMain(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs(ZK_VERSION_TEXT("zkcam-serve"), stdout);
            return 0;
        }
    }
    // Every client's stream and encoder run on threads of their own that end
    // with it, and glibc gave each such thread an arena of its own that kept
    // what it had freed: the server grew by about a picture for every client
    // that came and went. Two arenas, and what is free given back every few
    // seconds, keep it flat. MALLOC_ARENA_MAX, when set, still decides.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 2);
    Server s;
    s.argc = argc;
    s.argv = argv;
    if (auto why = ParseOptions(argc, argv, s.options); !why.empty())
        return UsageError(why);
    return Run(s);
}
