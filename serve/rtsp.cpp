/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The RTSP side: mounts, shared media, the logins that auth.cpp sets up, TLS, the client limit and lines. */
#include "rtsp.h"

#include "descriptors.h"
#include "join.h"
#include "refusals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <glib-unix.h>
#include <gst/video/video.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zkserve {
namespace {

constexpr guint kCleanupS = 2;
// A client over TCP that acknowledges nothing for this many seconds while its
// pictures wait is dropped: it holds no picture of the others, but a connection.
constexpr int kStalledS = 5;
// A connection has this long to send its first request; until then it is not a
// client and takes no slot.
constexpr guint kRequestWaitS = 5;
// Connections waiting for their first request at once; a new one beyond them
// ends the one that has waited longest.
constexpr size_t kMaxWaiting = 64;
// Connections taken from the listener in one turn of the main loop.
constexpr int kAcceptsPerTurn = 32;
// With no descriptor even for the reserve, the listener rests this long.
constexpr guint kRestMs = 250;
// A refused client is told to come back after this many seconds, as over HTTP.
constexpr int kRetryAfterS = 5;
// The head of a refused client's request is read up to this size for its CSeq,
// and its connection is kept this long for the answer to reach it.
constexpr size_t kMaxHead = 4096;
constexpr guint kRefusedLingerS = 2;
// RTSP sessions one client may hold at once (one per camera it watches, with
// room); a client that sets up more is dropped, so that none fills the pool.
constexpr guint kSessionsPerClient = 4;

/* The ids of the sessions a client set up, on the client itself: its own thread
 * adds them and reads them when it closes. */
constexpr char kSessionsKey[] = "zk-sessions";
using SessionIds = std::vector<std::string>;

// On the client, by its own thread: it was challenged for a login (401 to a
// request without one) and has not logged in since.
constexpr char kChallengedKey[] = "zk-challenged";
// The peer's address alone, for the lines about refused logins.
constexpr char kIpKey[] = "zk-ip";

/* The user name of a request's Authorization header (never its password), or empty. */
std::string UserOf(GstRTSPMessage *request)
{
    gchar *value = nullptr;
    if (request == nullptr ||
        gst_rtsp_message_get_header(request, GST_RTSP_HDR_AUTHORIZATION, &value, 0) != GST_RTSP_OK)
        return "";
    std::string text = value;
    if (g_ascii_strncasecmp(text.c_str(), "Basic ", 6) == 0) {
        gsize len = 0;
        guchar *plain = g_base64_decode(text.c_str() + 6, &len);
        std::string pair(reinterpret_cast<char *>(plain), len);
        g_free(plain);
        return pair.substr(0, pair.find(':'));
    }
    const size_t at = text.find("username=\"");
    if (at == std::string::npos)
        return "";
    const size_t from = at + 10, to = text.find('"', from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
}

bool HasLogin(GstRTSPMessage *request)
{
    gchar *value = nullptr;
    return request != nullptr &&
        gst_rtsp_message_get_header(request, GST_RTSP_HDR_AUTHORIZATION, &value, 0) == GST_RTSP_OK;
}

/* Said on the main loop. */
void SayRefused(const std::string &ip, const std::string &user)
{
    struct Refusal {
        std::string ip, user;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto *r = static_cast<Refusal *>(p);
            LogRefusedLogin("RTSP", r->ip, r->user);
            return G_SOURCE_REMOVE;
        },
        new Refusal{ip, user}, [](gpointer p) { delete static_cast<Refusal *>(p); });
}

/* Removes the sessions from the pool, if they are still there: their media, and
 * so the camera's consumer, goes with them. */
void EndSessions(GstRTSPServer *server, const SessionIds &ids)
{
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
    for (const std::string &id : ids) {
        if (GstRTSPSession *session = gst_rtsp_session_pool_find(pool, id.c_str())) {
            gst_rtsp_session_pool_remove(pool, session);
            g_object_unref(session);
        }
    }
    g_object_unref(pool);
}

struct Feed {
    Capture *capture;
    Encode *encode; // null: the media encodes the capture's pictures itself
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
        // Appended piece by piece: a temporary ":" + number made GCC 12's
        // optimizer warn of overlapping copies (-Wrestrict) in Release builds.
        text += ':';
        text += std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addr)));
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
            if (feed->encode != nullptr)
                feed->encode->RemoveConsumer(feed->camera, feed->src);
            else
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

/* The value of a header in a request's head, or empty. */
std::string HeaderOf(const std::string &head, const char *name)
{
    const size_t len = std::strlen(name);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (g_ascii_strncasecmp(head.c_str() + at + 2, name, len) != 0)
            continue;
        if (head.size() <= at + 2 + len || head[at + 2 + len] != ':')
            continue;
        size_t from = head.find_first_not_of(" \t", at + 3 + len);
        size_t to = head.find("\r\n", at + 2);
        if (from == std::string::npos || to == std::string::npos || from >= to)
            return "";
        return head.substr(from, to - from);
    }
    return "";
}

/* What a client refused for want of a slot is told: in the protocol it spoke
 * (an RTSP over HTTP tunnel starts with an HTTP request), with its CSeq. */
std::string Unavailable(const std::string &head)
{
    const size_t line = head.find("\r\n");
    const bool http = line != std::string::npos && line >= 8 && head.compare(line - 8, 5, "HTTP/") == 0;
    std::string answer = http ? "HTTP/1.0 503 Service Unavailable\r\n" : "RTSP/1.0 503 Service Unavailable\r\n";
    const std::string cseq = HeaderOf(head, "CSeq");
    if (!http && !cseq.empty() && cseq.size() <= 10 && cseq.find_first_not_of("0123456789") == std::string::npos)
        answer += "CSeq: " + cseq + "\r\n";
    answer += "Retry-After: " + std::to_string(kRetryAfterS) + "\r\nContent-Length: 0\r\n";
    if (http)
        answer += "Connection: close\r\n";
    return answer + "\r\n";
}

} // namespace

struct RtspSide::Waiting {
    RtspSide *side;
    int fd;
    std::string peer, ip;
    int port;
    guint input = 0, timeout = 0;
    // Refused: its request's head is read for the answer, and once answered,
    // what it still sends is read away until it closes, so that the close
    // reaches it as an end, not as a reset that could lose the answer.
    bool refused = false, answered = false;
    std::string head;
};

RtspSide::RtspSide(const Options &options, const Users &users, const Encoders &encoders, Capture &capture,
                   Encode &encode, ClientCount &clients)
    : options_(options), users_(users), encoders_(encoders), capture_(capture), encode_(encode), clients_(clients)
{
}

RtspSide::~RtspSide()
{
    while (!waiting_.empty())
        EndWaiting(waiting_.front());
    if (listener_ != nullptr)
        g_object_unref(listener_);
    if (cleanup_ != 0)
        g_source_remove(cleanup_);
    if (watch_ != 0)
        g_source_remove(watch_);
    if (source_ != 0)
        g_source_remove(source_);
    if (rest_ != 0)
        g_source_remove(rest_);
    if (server_ != nullptr)
        g_object_unref(server_);
}

std::string RtspSide::Url(const std::string &host, int camera) const
{
    const bool tls = !options_.tls_cert.empty();
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    int port = port_ != 0 ? port_ : options_.rtsp_port;
    return std::string(tls ? "rtsps://" : "rtsp://") + h + ":" + std::to_string(port) + "/cam" + std::to_string(camera);
}

bool RtspSide::Start(GTlsCertificate *tls)
{
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, options_.bind.c_str());
    gst_rtsp_server_set_service(server_, std::to_string(options_.rtsp_port).c_str());
    // Room for a burst of connections while the main loop is busy: with the
    // library's 5, the kernel held back the connections beyond them, some for
    // seconds.
    gst_rtsp_server_set_backlog(server_, kListenBacklog);

    GstRTSPAuth *auth = NewRtspAuth(users_, tls);
    gst_rtsp_server_set_auth(server_, auth);
    g_object_unref(auth);

    // The clients are counted against --max-clients as they come; the pool only
    // bounds what they may hold. Capped at the client limit, it had kept the
    // sessions of UDP readers that had vanished until their timeout, and refused
    // every new client meanwhile.
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server_);
    gst_rtsp_session_pool_set_max_sessions(pool, guint(options_.max_clients) * kSessionsPerClient);
    g_object_unref(pool);

    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server_);
    for (int camera : options_.cameras) {
        std::string launch = "( appsrc name=feed ! ";
        // The parameter sets go out once a second (and in the SDP): inserted before
        // every key frame (config-interval=-1) they left decoders with damaged
        // pictures after each one.
        if (options_.codec == Codec::H264)
            // The camera's one H.264 encode, shared with every other consumer;
            // h264parse stands where the encoder stood (its source pad counts the
            // bytes and takes the request for a key frame, which goes on to the
            // encoder).
            launch += "h264parse name=enc ! rtph264pay name=pay0 pt=96 config-interval=1 )";
        else
            launch += encoders_.jpeg + " name=enc ! rtpjpegpay name=pay0 pt=26 )";
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        // One pipeline, one encode, for every client of the camera.
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        // Inside TLS the pictures go inside the TLS connection too (interleaved
        // on it): RTP over UDP beside it would carry them in clear. A SETUP for
        // UDP gets 461 Unsupported Transport.
        if (tls != nullptr)
            gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
        gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        g_object_set_data(G_OBJECT(factory), "zk-camera", GINT_TO_POINTER(camera));
        g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), this);
        gst_rtsp_mount_points_add_factory(mounts, ("/cam" + std::to_string(camera)).c_str(), factory);
    }
    g_object_unref(mounts);
    g_signal_connect(server_, "client-connected", G_CALLBACK(OnClientConnected), this);

    // The server's own socket, accepted here: a connection becomes the server
    // library's client once it has sent something.
    GError *err = nullptr;
    listener_ = gst_rtsp_server_create_socket(server_, nullptr, &err);
    if (listener_ == nullptr) {
        std::fprintf(stderr, "zkcam-serve: cannot listen for RTSP on %s port %d: %s\n", options_.bind.c_str(),
                     options_.rtsp_port, err ? err->message : "unknown reason");
        g_clear_error(&err);
        return false;
    }
    if (GSocketAddress *local = g_socket_get_local_address(listener_, nullptr)) {
        port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
    }
    HoldReserve();
    Listen();
    cleanup_ = g_timeout_add_seconds(kCleanupS, OnCleanup, this);
    watch_ = g_timeout_add_seconds(1, OnWatch, this);
    return true;
}

void RtspSide::ReplaceUsers(const Users &before, const Users &now)
{
    GstRTSPAuth *auth = gst_rtsp_server_get_auth(server_);
    if (auth == nullptr)
        return;
    ReplaceRtspUsers(auth, before, now);
    g_object_unref(auth);
}

gboolean RtspSide::OnListen(GSocket *socket, GIOCondition, gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    // A bounded number at a time, so that a flood of connections leaves the main
    // loop to the clients too.
    for (int i = 0; i < kAcceptsPerTurn; i++) {
        sockaddr_storage addr = {};
        bool at_limit = false;
        int fd = AcceptConnection(g_socket_get_fd(socket), addr, at_limit);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Not even the reserve: the listener rests a moment rather than
                // find the same connection waiting at every turn.
                self->source_ = 0;
                self->rest_ = g_timeout_add(kRestMs, OnRested, self);
                return G_SOURCE_REMOVE;
            }
            break;
        }
        std::string peer, ip;
        int port = 0;
        if (!PeerOf(addr, peer, ip, port)) {
            close(fd);
            continue;
        }
        if (at_limit || FreeDescriptors() < kDescriptorMargin) {
            static const std::string kUnavailable =
                "RTSP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n";
            RefuseAtLimit(fd, "rtsp", addr, self->options_.tls_cert.empty() ? kUnavailable : std::string());
            continue;
        }
        self->Wait(fd, peer, ip, port);
    }
    return G_SOURCE_CONTINUE;
}

gboolean RtspSide::OnRested(gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    self->rest_ = 0;
    self->Listen();
    return G_SOURCE_REMOVE;
}

void RtspSide::Listen()
{
    GSource *source = g_socket_create_source(listener_, G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(OnListen), this, nullptr);
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
}

void RtspSide::Wait(int fd, const std::string &peer, const std::string &ip, int port)
{
    if (waiting_.size() >= kMaxWaiting) {
        Waiting *oldest = waiting_.front();
        if (!oldest->refused)
            std::printf("zkcam-serve: rtsp connection %s dropped: no request yet, and %zu newer ones waiting\n",
                        oldest->peer.c_str(), kMaxWaiting);
        EndWaiting(oldest);
    }
    auto *w = new Waiting{this, fd, peer, ip, port, 0, 0, false, false, {}};
    w->input = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnWaitingInput, w);
    w->timeout = g_timeout_add_seconds(kRequestWaitS, OnWaitingTimeout, w);
    waiting_.push_back(w);
}

void RtspSide::EndWaiting(Waiting *w)
{
    if (w->input != 0)
        g_source_remove(w->input);
    if (w->timeout != 0)
        g_source_remove(w->timeout);
    if (w->fd >= 0)
        close(w->fd);
    waiting_.remove(w);
    delete w;
}

// The callbacks below may end the connection they are called for: EndWaiting
// removes its sources, the one being dispatched too, and what such a callback
// returns then no longer matters.
gboolean RtspSide::OnWaitingInput(gint fd, GIOCondition, gpointer data)
{
    auto *w = static_cast<Waiting *>(data);
    RtspSide *self = w->side;
    if (!w->refused) {
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return G_SOURCE_CONTINUE;
        if (n <= 0) {
            self->EndWaiting(w); // gone before a request: it never was a client
            return G_SOURCE_REMOVE;
        }
        if (!self->clients_.Full()) {
            self->Admit(w);
            return G_SOURCE_REMOVE;
        }
        std::printf("zkcam-serve: rtsp client %s refused: %d clients already (--max-clients)\n", w->peer.c_str(),
                    self->clients_.max);
        w->refused = true;
        // Inside TLS the answer is the server library's, after the handshake.
        if (!self->options_.tls_cert.empty()) {
            self->Admit(w, true);
            return G_SOURCE_REMOVE;
        }
    }
    char buf[kMaxHead];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        if (!w->answered)
            w->head.append(buf, std::min(size_t(n), kMaxHead - w->head.size()));
    }
    const bool gone = n == 0 || (errno != EAGAIN && errno != EINTR);
    if (!w->answered && !gone && (w->head.find("\r\n\r\n") != std::string::npos || w->head.size() >= kMaxHead))
        self->Answer(w);
    if (gone) {
        self->EndWaiting(w);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

/* A refused client gets its 503, and a moment to read it. */
void RtspSide::Answer(Waiting *w)
{
    const std::string answer = Unavailable(w->head);
    (void)!send(w->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(w->fd, SHUT_WR);
    w->answered = true;
    g_source_remove(w->timeout);
    w->timeout = g_timeout_add_seconds(kRefusedLingerS, OnWaitingTimeout, w);
}

gboolean RtspSide::OnWaitingTimeout(gpointer data)
{
    auto *w = static_cast<Waiting *>(data);
    if (w->refused && !w->answered) {
        // A head that never ends gets its answer all the same.
        w->side->Answer(w);
        return G_SOURCE_REMOVE;
    }
    if (!w->refused)
        std::printf("zkcam-serve: rtsp connection %s dropped: no request in %u s\n", w->peer.c_str(), kRequestWaitS);
    w->side->EndWaiting(w);
    return G_SOURCE_REMOVE;
}

/* The connection's first request is there: it becomes a client of the server library. */
void RtspSide::Admit(Waiting *w, bool refused)
{
    const int fd = w->fd;
    const std::string ip = w->ip;
    const int port = w->port;
    w->fd = -1;
    EndWaiting(w);
    GError *err = nullptr;
    GSocket *socket = g_socket_new_from_fd(fd, &err);
    if (socket == nullptr) {
        g_clear_error(&err);
        close(fd);
        return;
    }
    // As the server's own listener sets up what it accepts.
    g_socket_set_keepalive(socket, TRUE);
    // The pictures go out interleaved on this connection: each packet is sent as
    // the payloader makes it. With Nagle's algorithm the packets of a picture
    // after its first had waited for the client's acknowledgement, which the
    // client's TCP holds back for 40 ms or more: a key frame's picture and the
    // next were the slowest of all, up to 50 ms where the others took 6.
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    // Takes the socket, and says "client-connected" before it returns.
    admitting_refused_ = refused;
    gst_rtsp_server_transfer_connection(server_, socket, ip.c_str(), port, nullptr);
    admitting_refused_ = false;
}

/* A client refused inside TLS: every request gets 503 Service Unavailable, with
 * Retry-After, and the connection ends a moment after the first, or after the
 * time a connection has for its first request. */
void RtspSide::Refuse(GstRTSPClient *client)
{
    auto unavailable = +[](GstRTSPClient *, GstRTSPContext *, gpointer) -> GstRTSPStatusCode {
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    };
    for (const char *request : {"pre-options-request", "pre-describe-request", "pre-setup-request", "pre-play-request",
                                "pre-pause-request", "pre-teardown-request", "pre-set-parameter-request",
                                "pre-get-parameter-request", "pre-announce-request", "pre-record-request"})
        g_signal_connect(client, request, G_CALLBACK(unavailable), nullptr);
    g_signal_connect(
        client, "send-message", G_CALLBACK(+[](GstRTSPClient *c, GstRTSPContext *, GstRTSPMessage *message, gpointer) {
            if (gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE)
                return;
            gst_rtsp_message_add_header(message, GST_RTSP_HDR_RETRY_AFTER, std::to_string(kRetryAfterS).c_str());
            if (g_object_get_data(G_OBJECT(c), "zk-hang-up") != nullptr)
                return;
            g_object_set_data(G_OBJECT(c), "zk-hang-up", GINT_TO_POINTER(1));
            // The answer is on its way; the end follows on the main loop.
            g_timeout_add_seconds_full(
                G_PRIORITY_DEFAULT, kRefusedLingerS,
                [](gpointer p) -> gboolean {
                    HangUp(GST_RTSP_CLIENT(p));
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(c), g_object_unref);
        }),
        nullptr);
    // One that never sends a request (or never finishes its handshake) goes too.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kRequestWaitS + kRefusedLingerS,
        [](gpointer p) -> gboolean {
            HangUp(GST_RTSP_CLIENT(p));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(client), g_object_unref);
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
    const bool shared = self->options_.codec == Codec::H264;
    if (shared)
        self->encode_.Configure(GST_APP_SRC(feed));
    else
        self->capture_.Configure(GST_APP_SRC(feed), Capture::Range::Full);
    auto *watch =
        new Feed{&self->capture_, shared ? &self->encode_ : nullptr, camera, GST_APP_SRC(feed), media, &self->medias_};
    g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), watch);
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto *f = static_cast<Feed *>(p);
            if (f->medias->insert(f->media).second)
                g_object_ref(f->media);
            if (f->encode != nullptr)
                f->encode->AddConsumer(f->camera, f->src);
            else
                f->capture->AddConsumer(f->camera, f->src);
            return G_SOURCE_REMOVE;
        },
        watch);
}

void RtspSide::OnClientConnected(GstRTSPServer *server, GstRTSPClient *client, gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    const std::string peer = Peer(client);
    // The connection's check as the server library makes it on what it accepts
    // itself: inside TLS, the certificate. This runs before the client reads.
    GstRTSPContext ctx = {};
    ctx.server = server;
    ctx.conn = gst_rtsp_client_get_connection(client);
    ctx.client = client;
    ctx.auth = gst_rtsp_server_get_auth(server);
    gst_rtsp_context_push_current(&ctx);
    const bool allowed = gst_rtsp_auth_check(GST_RTSP_AUTH_CHECK_CONNECT);
    gst_rtsp_context_pop_current(&ctx);
    if (ctx.auth != nullptr)
        g_object_unref(ctx.auth);
    if (!allowed) {
        HangUp(client);
        return;
    }
    if (self->admitting_refused_) {
        Refuse(client);
        return;
    }
    self->clients_.rtsp++;
    self->progress_[client] = {};
    g_object_set_data(G_OBJECT(client), "zk-since", GSIZE_TO_POINTER(gsize(g_get_monotonic_time())));
    g_object_set_data_full(G_OBJECT(client), "zk-peer", g_strdup(peer.c_str()), g_free);
    if (GstRTSPConnection *conn = gst_rtsp_client_get_connection(client))
        g_object_set_data_full(G_OBJECT(client), kIpKey, g_strdup(gst_rtsp_connection_get_ip(conn)), g_free);
    std::printf("zkcam-serve: rtsp client %s connected (%d clients)\n", peer.c_str(), self->clients_.All());
    g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), self);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(OnPrePlayRequest), self);
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlayRequest), self);
    g_object_set_data_full(G_OBJECT(client), kSessionsKey, new SessionIds,
                           [](gpointer ids) { delete static_cast<SessionIds *>(ids); });
    g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), self);
    if (!self->users_.empty())
        g_signal_connect(client, "send-message", G_CALLBACK(OnSendMessage), self);
}

/* Refused logins: a wrong one at once, a client challenged that never logged in when it leaves. */
void RtspSide::OnSendMessage(GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *message, gpointer)
{
    GstRTSPStatusCode code = GST_RTSP_STS_OK;
    if (ctx == nullptr || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE ||
        gst_rtsp_message_parse_response(message, &code, nullptr, nullptr) != GST_RTSP_OK)
        return;
    const bool login = HasLogin(ctx->request);
    if (code != GST_RTSP_STS_UNAUTHORIZED) {
        if (login)
            g_object_set_data(G_OBJECT(client), kChallengedKey, nullptr);
        return;
    }
    if (!login) {
        g_object_set_data(G_OBJECT(client), kChallengedKey, GINT_TO_POINTER(1));
        return;
    }
    g_object_set_data(G_OBJECT(client), kChallengedKey, nullptr);
    auto *ip = static_cast<const char *>(g_object_get_data(G_OBJECT(client), kIpKey));
    SayRefused(ip ? ip : "?", UserOf(ctx->request));
}

void RtspSide::OnNewSession(GstRTSPClient *client, GstRTSPSession *session, gpointer data)
{
    auto *self = static_cast<RtspSide *>(data);
    gst_rtsp_session_set_timeout(session, guint(self->options_.session_timeout_s));
    auto *ids = static_cast<SessionIds *>(g_object_get_data(G_OBJECT(client), kSessionsKey));
    ids->push_back(gst_rtsp_session_get_sessionid(session));
    if (ids->size() > kSessionsPerClient) {
        auto *peer = static_cast<const char *>(g_object_get_data(G_OBJECT(client), "zk-peer"));
        std::printf("zkcam-serve: rtsp client %s dropped: more than %u sessions\n", peer ? peer : "?",
                    kSessionsPerClient);
        // Its sessions end when it has closed, below.
        HangUp(client);
    }
}

void RtspSide::OnClientClosed(GstRTSPClient *client, gpointer data)
{
    // Said on the client's thread when it hung up; the count and the stall
    // watch are the main loop's. The reference keeps the client's address from
    // being taken by a new client before then.
    // A closed control connection ends the client, and its sessions with it: a
    // reader over UDP that vanished sends no TEARDOWN, and its session would
    // otherwise hold its media until the session timeout.
    struct Closed {
        RtspSide *self;
        GstRTSPClient *client;
        SessionIds sessions;
    };
    auto *ids = static_cast<SessionIds *>(g_object_get_data(G_OBJECT(client), kSessionsKey));
    if (g_object_get_data(G_OBJECT(client), kChallengedKey) != nullptr) {
        auto *ip = static_cast<const char *>(g_object_get_data(G_OBJECT(client), kIpKey));
        SayRefused(ip ? ip : "?", "");
    }
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto *c = static_cast<Closed *>(p);
            RtspSide *self = c->self;
            EndSessions(self->server_, c->sessions);
            self->clients_.rtsp--;
            self->progress_.erase(c->client);
            auto *peer = static_cast<const char *>(g_object_get_data(G_OBJECT(c->client), "zk-peer"));
            std::printf("zkcam-serve: rtsp client %s left (%d clients)\n", peer ? peer : "?", self->clients_.All());
            return G_SOURCE_REMOVE;
        },
        new Closed{static_cast<RtspSide *>(data), GST_RTSP_CLIENT(g_object_ref(client)), ids ? *ids : SessionIds{}},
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
    // Connections that have sent no request yet go when everyone does.
    if (connected_before_us == G_MAXINT64)
        while (!waiting_.empty())
            EndWaiting(waiting_.front());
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
