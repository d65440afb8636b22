/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The RTSP side: mounts, shared media, users, TLS, the client limit and lines. */
#include "rtsp.h"

#include "join.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <gst/video/video.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zkserve {
namespace {

constexpr char kRole[] = "viewer";
constexpr guint kCleanupS = 2;
// A client over TCP that acknowledges nothing for this many seconds while its
// pictures wait is dropped: it holds no picture of the others, but a connection.
constexpr int kStalledS = 5;

struct Feed {
    Capture *capture;
    int camera;
    GstAppSrc *src;
    GstRTSPMedia *media; // held in medias from its start to its "unprepared"
    std::set<GstRTSPMedia *> *medias;
};

/* Ends a client's connection as a hang-up of the peer would (both sockets of a
 * tunnelled one); the client's own thread sees it and closes the client. */
void HangUp(GstRTSPClient *client)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    if (conn == nullptr)
        return;
    GSocket *read = gst_rtsp_connection_get_read_socket(conn);
    GSocket *write = gst_rtsp_connection_get_write_socket(conn);
    if (read != nullptr)
        g_socket_shutdown(read, TRUE, TRUE, nullptr);
    if (write != nullptr && write != read)
        g_socket_shutdown(write, TRUE, TRUE, nullptr);
}

std::string Peer(GstRTSPClient *client)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    if (conn == nullptr)
        return "?";
    std::string text = gst_rtsp_connection_get_ip(conn);
    GSocket *sock = gst_rtsp_connection_get_read_socket(conn);
    GSocketAddress *addr = sock ? g_socket_get_remote_address(sock, nullptr) : nullptr;
    if (addr != nullptr) {
        text += ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addr)));
        g_object_unref(addr);
    }
    return text;
}

void OnUnprepared(GstRTSPMedia *, gpointer data)
{
    // The media's own thread may say so: the consumers are the main loop's.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto *feed = static_cast<Feed *>(p);
            feed->capture->RemoveConsumer(feed->camera, feed->src);
            if (feed->medias->erase(feed->media) > 0)
                g_object_unref(feed->media);
            gst_object_unref(feed->src);
            delete feed;
            return G_SOURCE_REMOVE;
        },
        data);
}

GstPadProbeReturn CountBytes(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *bytes = static_cast<std::atomic<uint64_t> *>(data);
    if (GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info))
        *bytes += gst_buffer_get_size(buf);
    return GST_PAD_PROBE_OK;
}

} // namespace

RtspSide::RtspSide(const Options &options, const Users &users, const Encoders &encoders, Capture &capture,
                   ClientCount &clients)
    : options_(options), users_(users), encoders_(encoders), capture_(capture), clients_(clients)
{
}

RtspSide::~RtspSide()
{
    if (cleanup_ != 0)
        g_source_remove(cleanup_);
    if (watch_ != 0)
        g_source_remove(watch_);
    if (source_ != 0)
        g_source_remove(source_);
    if (server_ != nullptr)
        g_object_unref(server_);
}

std::string RtspSide::Url(const std::string &host, int camera) const
{
    const bool tls = !options_.tls_cert.empty();
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    int port = server_ ? gst_rtsp_server_get_bound_port(server_) : options_.rtsp_port;
    return std::string(tls ? "rtsps://" : "rtsp://") + h + ":" + std::to_string(port) + "/cam" + std::to_string(camera);
}

bool RtspSide::Start(GTlsCertificate *tls)
{
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, options_.bind.c_str());
    gst_rtsp_server_set_service(server_, std::to_string(options_.rtsp_port).c_str());

    GstRTSPAuth *auth = gst_rtsp_auth_new();
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
    if (users_.empty()) {
        gst_rtsp_auth_set_default_token(auth, token);
    } else {
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        for (const auto &[user, password] : users_)
            gst_rtsp_auth_add_digest(auth, user.c_str(), password.c_str(), token);
    }
    gst_rtsp_token_unref(token);
    if (tls != nullptr)
        gst_rtsp_auth_set_tls_certificate(auth, tls);
    gst_rtsp_server_set_auth(server_, auth);
    g_object_unref(auth);

    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server_);
    gst_rtsp_session_pool_set_max_sessions(pool, guint(options_.max_clients));
    g_object_unref(pool);

    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server_);
    for (int camera : options_.cameras) {
        std::string launch = "( appsrc name=feed ! ";
        // The parameter sets go out once a second (and in the SDP): inserted before
        // every key frame (config-interval=-1) they left decoders with damaged
        // pictures after each one.
        if (options_.codec == Codec::H264)
            launch += encoders_.h264 + " name=enc ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 )";
        else
            launch += encoders_.jpeg + " name=enc ! rtpjpegpay name=pay0 pt=26 )";
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        // One pipeline, one encode, for every client of the camera.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        g_object_set_data(G_OBJECT(factory), "zk-camera", GINT_TO_POINTER(camera));
        g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), this);
        gst_rtsp_mount_points_add_factory(mounts, ("/cam" + std::to_string(camera)).c_str(), factory);
    }
    g_object_unref(mounts);
    g_signal_connect(server_, "client-connected", G_CALLBACK(OnClientConnected), this);

    GError *err = nullptr;
    GSource *source = gst_rtsp_server_create_source(server_, nullptr, &err);
    if (source == nullptr) {
        std::fprintf(stderr, "zkcam-serve: cannot listen for RTSP on %s port %d: %s\n", options_.bind.c_str(),
                     options_.rtsp_port, err ? err->message : "unknown reason");
        g_clear_error(&err);
        return false;
    }
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
    cleanup_ = g_timeout_add_seconds(kCleanupS, OnCleanup, this);
    watch_ = g_timeout_add_seconds(1, OnWatch, this);
    return true;
}

gboolean RtspSide::OnCleanup(gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(self->server_);
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

gboolean RtspSide::OnWatch(gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    std::vector<GstRTSPClient *> stalled;
    for (auto &[client, progress] : self->progress_) {
        GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
        GSocket *sock = conn ? gst_rtsp_connection_get_write_socket(conn) : nullptr;
        if (sock == nullptr)
            continue;
        const int fd = g_socket_get_fd(sock);
        struct tcp_info info = {};
        socklen_t len = sizeof info;
        int queued = 0;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0)
            continue;
        if (queued > 0 && info.tcpi_bytes_acked == progress.acked) {
            if (++progress.still >= kStalledS)
                stalled.push_back(client);
        } else {
            progress.still = 0;
        }
        progress.acked = info.tcpi_bytes_acked;
    }
    for (GstRTSPClient *client : stalled) {
        auto *peer = static_cast<const char *>(g_object_get_data(G_OBJECT(client), "zk-peer"));
        std::printf("zkcam-serve: rtsp client %s dropped: it read nothing for %d s\n", peer ? peer : "?", kStalledS);
        self->progress_.erase(client);
        // Its sessions go first, as a TEARDOWN would end them: the shared media
        // then carries on for the others without it.
        GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(self->server_);
        GList *sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
        for (GList *l = sessions; l != nullptr; l = l->next)
            gst_rtsp_session_pool_remove(pool, GST_RTSP_SESSION(l->data));
        g_list_free_full(sessions, g_object_unref);
        g_object_unref(pool);
        // Then its connection ends as a hang-up would: a stream thread blocked in
        // a send to it returns, and the client's own thread closes it. Closed
        // from here, the client could be finalized under that blocked send.
        HangUp(client);
    }
    return G_SOURCE_CONTINUE;
}

void RtspSide::OnMediaConfigure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    const int camera = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(factory), "zk-camera"));
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *feed = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "feed");
    GstElement *enc = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "enc");
    if (GstElement *pay = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "pay0")) {
        WatchPictures(pay);
        gst_object_unref(pay);
    }
    if (enc != nullptr) {
        GstPad *pad = gst_element_get_static_pad(enc, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBytes, &self->encoded_bytes_, nullptr);
        gst_object_unref(pad);
        gst_object_unref(enc);
    }
    gst_object_unref(bin);
    if (feed == nullptr)
        return;
    // This is the client's thread of the server's pool; the consumers are the
    // main loop's, and it takes this one before the media's "unprepared".
    self->capture_.Configure(GST_APP_SRC(feed),
                             self->options_.codec == Codec::Mjpeg ? Capture::Range::Full : Capture::Range::Video);
    auto *watch = new Feed{&self->capture_, camera, GST_APP_SRC(feed), media, &self->medias_};
    g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), watch);
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto *f = static_cast<Feed *>(p);
            if (f->medias->insert(f->media).second)
                g_object_ref(f->media);
            f->capture->AddConsumer(f->camera, f->src);
            return G_SOURCE_REMOVE;
        },
        watch);
}

void RtspSide::OnClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    const std::string peer = Peer(client);
    if (self->clients_.Full()) {
        std::printf("zkcam-serve: rtsp client %s refused: %d clients already (--max-clients)\n", peer.c_str(),
                    self->clients_.max);
        // Closed once it is attached to the main loop.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer c) -> gboolean {
                gst_rtsp_client_close(GST_RTSP_CLIENT(c));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(client), g_object_unref);
        return;
    }
    self->clients_.rtsp++;
    self->progress_[client] = {};
    g_object_set_data(G_OBJECT(client), "zk-since", GSIZE_TO_POINTER(gsize(g_get_monotonic_time())));
    g_object_set_data_full(G_OBJECT(client), "zk-peer", g_strdup(peer.c_str()), g_free);
    std::printf("zkcam-serve: rtsp client %s connected (%d clients)\n", peer.c_str(),
                self->clients_.rtsp + self->clients_.http);
    g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), self);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(OnPrePlayRequest), self);
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlayRequest), self);
    g_signal_connect(client, "new-session", G_CALLBACK(+[](GstRTSPClient *, GstRTSPSession *session, gpointer t) {
                         gst_rtsp_session_set_timeout(session, guint(GPOINTER_TO_INT(t)));
                     }),
                     GINT_TO_POINTER(self->options_.session_timeout_s));
}

void RtspSide::OnClientClosed(GstRTSPClient *client, gpointer data)
{
    // Said on the client's thread when it hung up; the count and the stall
    // watch are the main loop's. The reference keeps the client's address from
    // being taken by a new client before then.
    struct Closed {
        RtspSide *self;
        GstRTSPClient *client;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto *c = static_cast<Closed *>(p);
            RtspSide *self = c->self;
            self->clients_.rtsp--;
            self->progress_.erase(c->client);
            auto *peer = static_cast<const char *>(g_object_get_data(G_OBJECT(c->client), "zk-peer"));
            std::printf("zkcam-serve: rtsp client %s left (%d clients)\n", peer ? peer : "?",
                        self->clients_.rtsp + self->clients_.http);
            return G_SOURCE_REMOVE;
        },
        new Closed{static_cast<RtspSide *>(data), GST_RTSP_CLIENT(g_object_ref(client))},
        [](gpointer p) {
            auto *c = static_cast<Closed *>(p);
            g_object_unref(c->client);
            delete c;
        });
}

/* A client's transport is added between two pictures (join.h). */
GstRTSPStatusCode RtspSide::OnPrePlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer)
{
    if (ctx == nullptr || ctx->media == nullptr)
        return GST_RTSP_STS_OK;
    // The media's first PLAY: its first picture waits at the media's own block,
    // and goes out whole to the clients it finds there.
    GstRTSPStream *stream =
        gst_rtsp_media_n_streams(ctx->media) > 0 ? gst_rtsp_media_get_stream(ctx->media, 0) : nullptr;
    if (stream == nullptr || gst_rtsp_stream_is_blocking(stream))
        return GST_RTSP_STS_OK;
    GstElement *bin = gst_rtsp_media_get_element(ctx->media);
    if (GstElement *pay = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "pay0")) {
        HoldBetweenPictures(G_OBJECT(client), pay);
        gst_object_unref(pay);
    }
    gst_object_unref(bin);
    return GST_RTSP_STS_OK;
}

/* A client joining a running media gets a key frame now, not at the next interval. */
void RtspSide::OnPlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer)
{
    ReleaseHold(G_OBJECT(client));
    if (ctx == nullptr || ctx->media == nullptr)
        return;
    GstElement *bin = gst_rtsp_media_get_element(ctx->media);
    if (GstElement *enc = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "enc")) {
        GstPad *pad = gst_element_get_static_pad(enc, "src");
        gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(pad);
        gst_object_unref(enc);
    }
    gst_object_unref(bin);
}

void RtspSide::EndMedias()
{
    // Unprepared, a media leaves its factory: the next client's is a new one,
    // not one whose pictures have ended.
    const std::set<GstRTSPMedia *> ended = medias_;
    for (GstRTSPMedia *media : ended)
        gst_rtsp_media_unprepare(media);
}

void RtspSide::CloseClients(gint64 connected_before_us)
{
    if (server_ == nullptr)
        return;
    // The clients connected before then: those of a failed capture, not the
    // ones that came since for the next.
    std::vector<GstRTSPClient *> ending;
    GList *all = gst_rtsp_server_client_filter(server_, nullptr, nullptr);
    for (GList *l = all; l != nullptr; l = l->next) {
        auto *client = GST_RTSP_CLIENT(l->data);
        const auto since = gint64(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(client), "zk-since")));
        if (since < connected_before_us)
            ending.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
    }
    g_list_free_full(all, g_object_unref);
    // A closed client's connection has no socket left to look at.
    for (GstRTSPClient *client : ending)
        progress_.erase(client);
    // Every connection ends first, so that no stream thread stays blocked in a
    // send to a client that is finalized below.
    for (GstRTSPClient *client : ending)
        HangUp(client);
    // The sessions first: their media, and so the camera's consumer, go with them
    // now, not at their timeout.
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server_);
    for (GstRTSPClient *client : ending) {
        GList *sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
        for (GList *l = sessions; l != nullptr; l = l->next)
            gst_rtsp_session_pool_remove(pool, GST_RTSP_SESSION(l->data));
        g_list_free_full(sessions, g_object_unref);
    }
    g_object_unref(pool);
    GList *none = gst_rtsp_server_client_filter(
        server_,
        [](GstRTSPServer *, GstRTSPClient *client, gpointer data) -> GstRTSPFilterResult {
            const auto &ending = *static_cast<std::vector<GstRTSPClient *> *>(data);
            return std::find(ending.begin(), ending.end(), client) != ending.end() ? GST_RTSP_FILTER_REMOVE
                                                                                   : GST_RTSP_FILTER_KEEP;
        },
        &ending);
    g_list_free(none);
    for (GstRTSPClient *client : ending)
        g_object_unref(client);
}

} // namespace zkserve
