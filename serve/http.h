/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The HTTP side, on libsoup 3 in the same main loop as the RTSP side: the page,
 * each camera's live view as MJPEG (multipart/x-mixed-replace), one fresh
 * picture as JPEG, and the server's state as JSON.
 *
 * One JPEG pipeline per watched camera, fed by the capture like the RTSP media:
 * each picture is encoded once and sent to every browser. A browser that falls
 * behind by more than a few parts is dropped, never waited for.
 */
#ifndef ZK_SERVE_HTTP_H
#define ZK_SERVE_HTTP_H

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <libsoup/soup.h>

#include "capture.h"
#include "descriptors.h"
#include "auth.h"
#include "onvif_http.h"
#include "encoders.h"
#include "options.h"
#include "state.h"
#include "whep.h"

namespace zkserve {

/* The host name clients reach an address by: this machine's name where the
 * address is a wildcard (0.0.0.0, ::), else the address itself. */
std::string ReachableHost(const std::string &bind);

/* An answer of the status and type with the body, or the part of it that the
 * request's Range header asks for (206), or 416 for a range outside it. */
void Answer(SoupServerMessage *msg, guint status, const char *type, const char *data, size_t size);
void Respond(SoupServerMessage *msg, guint status, const char *type, const std::string &body);
/* The same with bytes that are not copied (a file mapped). */
void AnswerBytes(SoupServerMessage *msg, guint status, const char *type, GBytes *bytes);

class HttpSide {
public:
    HttpSide(const Options &options, const Users &users, const Encoders &encoders, Capture &capture,
             ClientCount &clients);
    ~HttpSide();

    /* The state for /state.json and the RTSP URL of a camera, each for the host
     * name the client used. */
    std::function<std::string(const std::string &host)> state_json;
    std::function<std::string(const std::string &host, int camera)> rtsp_url;
    /* The ONVIF device's services at /onvif/, when the server is one. */
    OnvifSide *onvif = nullptr;
    /* The metrics in Prometheus' text format, for /metrics. */
    std::function<std::string()> metrics;
    /* HTTP bytes sent in live views and snapshots since the start; main loop. */
    uint64_t SentBytes() const { return sent_bytes_; }
    /* The WebRTC viewers' side, whose requests (/camN/whep...) pass the same
     * checks and logins; null without WebRTC. */
    WhepSide *whep = nullptr;
    /* The recordings' requests (when recording): true when the path was one of
     * theirs and is answered. */
    std::function<bool(SoupServerMessage *msg, const std::string &path, GHashTable *query)> recordings;

    bool Start(GTlsCertificate *tls);
    /* Ends every live view and snapshot request; a snapshot is answered why. */
    void CloseClients(const std::string &why = "");
    /* The page's URL for a host name. */
    std::string Url(const std::string &host) const;
    /* JPEG pictures encoded since the start; main loop. */
    uint64_t Encoded(int camera) const;

    struct Client;
    struct View;
    struct Waiting;

private:
    static void OnConnection(SoupServer *, SoupServerMessage *msg, gpointer self);
    static void OnHeaders(SoupServerMessage *msg, gpointer waiting);
    static void OnRequest(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer self);
    void Page(SoupServerMessage *msg);
    void Join(SoupServerMessage *msg, int camera, bool stream);
    void Leave(Client *client);
    void Deliver(int camera, GBytes *jpeg);
    void Drop(Client *client, const char *why);
    static void Unlist(Waiting *w);
    void CloseWaiting(Waiting *w, const char *why);
    View *ViewOf(int camera);
    std::string HostOf(SoupServerMessage *msg) const;
    void Challenge(SoupServerMessage *msg, bool stale);
    void Login(SoupServerMessage *msg);
    void Soap(SoupServerMessage *msg, const std::string &service);

    const Options &options_;
    const Users &users_;
    const Encoders &encoders_;
    Capture &capture_;
    ClientCount &clients_;
    SoupServer *server_ = nullptr;
    std::unique_ptr<HttpGuard> guard_;
    std::map<int, View *> views_;
    std::map<int, uint64_t> encoded_;
    // Connections without a request yet, oldest first.
    std::list<Waiting *> waiting_;
    bool tls_ = false;
    HttpLogins logins_{users_};
    uint64_t sent_bytes_ = 0;
};

} // namespace zkserve

#endif
