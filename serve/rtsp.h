/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The RTSP side, on gst-rtsp-server: one shared media per camera at /camN, fed
 * by the capture. The media's pipeline exists while someone watches: it is the
 * one encode of that camera for every RTSP client.
 */
#ifndef ZK_SERVE_RTSP_H
#define ZK_SERVE_RTSP_H

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>

#include <gst/rtsp-server/rtsp-server.h>

#include "auth.h"
#include "capture.h"
#include "encode.h"
#include "encoders.h"
#include "options.h"
#include "state.h"

namespace zkserve {

class RtspSide {
public:
    /* An H.264 media takes the camera's shared encode; an MJPEG one encodes the
     * capture's pictures itself. */
    RtspSide(const Options &options, const Users &users, const Encoders &encoders, Capture &capture, Encode &encode,
             ClientCount &clients);
    ~RtspSide();

    /* Listens; false after saying why. */
    bool Start(GTlsCertificate *tls);
    /* Ends the connection of every client that connected before the time
     * (g_get_monotonic_time()), or of all. */
    void CloseClients(gint64 connected_before_us = G_MAXINT64);
    /* Ends the camera's media whose capture failed; their clients keep their
     * connections until CloseClients. */
    void EndMedias();
    /* Encoded bytes sent into the payloaders since the start; any thread. */
    uint64_t EncodedBytes() const { return encoded_bytes_.load(); }
    std::string Url(const std::string &host, int camera) const;
    /* The users who may log in from now on: `now` in place of `before`. */
    void ReplaceUsers(const Users &before, const Users &now);

    /* A connection that has not yet sent its first request. */
    struct Waiting;

private:
    static gboolean OnListen(GSocket *socket, GIOCondition condition, gpointer self);
    static gboolean OnRested(gpointer self);
    void Listen();
    static gboolean OnWaitingInput(gint fd, GIOCondition condition, gpointer waiting);
    static gboolean OnWaitingTimeout(gpointer waiting);
    void Wait(int fd, const std::string &peer, const std::string &ip, int port);
    void Admit(Waiting *w, bool refused = false);
    static void Refuse(GstRTSPClient *client);
    void Answer(Waiting *w);
    void EndWaiting(Waiting *w);
    static void OnMediaConfigure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer self);
    static void OnClientConnected(GstRTSPServer *server, GstRTSPClient *client, gpointer self);
    static void OnClientClosed(GstRTSPClient *client, gpointer self);
    static void OnNewSession(GstRTSPClient *client, GstRTSPSession *session, gpointer self);
    static void OnSendMessage(GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *message, gpointer self);
    static GstRTSPStatusCode OnPrePlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer self);
    static void OnPlayRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer self);
    static gboolean OnCleanup(gpointer self);
    static gboolean OnWatch(gpointer self);

    const Options &options_;
    const Users &users_;
    const Encoders &encoders_;
    Capture &capture_;
    Encode &encode_;
    ClientCount &clients_;
    GstRTSPServer *server_ = nullptr;
    GSocket *listener_ = nullptr;
    int port_ = 0;
    guint source_ = 0, rest_ = 0, cleanup_ = 0, watch_ = 0;
    /* Connections accepted that have sent nothing yet, the oldest first: not
     * clients until they do, and closed when they keep silent. */
    std::list<Waiting *> waiting_;
    // The connection being handed to the server library is one refused.
    bool admitting_refused_ = false;
    /* Per connected client: bytes the peer had acknowledged at the last look, and
     * for how many looks in a row none more while bytes waited to be sent. */
    struct Progress {
        uint64_t acked = 0;
        int still = 0;
    };
    std::map<GstRTSPClient *, Progress> progress_;
    std::atomic<uint64_t> encoded_bytes_{0};
    std::set<GstRTSPMedia *> medias_; // the media made and not unprepared yet; main loop
};

} // namespace zkserve

#endif
