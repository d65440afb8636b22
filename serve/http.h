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
#include <map>
#include <set>
#include <string>

#include <libsoup/soup.h>

#include "capture.h"
#include "serve.h"

namespace zkserve {

class HttpSide {
public:
    HttpSide(const Options &options, const Users &users, const Encoders &encoders, Capture &capture,
             ClientCount &clients);
    ~HttpSide();

    /* The state for /state.json, and the RTSP URL of a camera for a host name. */
    std::function<std::string()> state_json;
    std::function<std::string(const std::string &host, int camera)> rtsp_url;

    bool Start(GTlsCertificate *tls);
    /* Ends every live view and snapshot request; a snapshot is answered why. */
    void CloseClients(const std::string &why = "");
    std::string Url() const;
    /* JPEG pictures encoded since the start; main loop. */
    uint64_t Encoded(int camera) const;

    struct Client;
    struct View;

private:
    static void OnRequest(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer self);
    void Page(SoupServerMessage *msg);
    void Join(SoupServerMessage *msg, int camera, bool stream);
    void Leave(Client *client);
    void Deliver(int camera, GBytes *jpeg);
    void Drop(Client *client, const char *why);
    View *ViewOf(int camera);

    const Options &options_;
    const Users &users_;
    const Encoders &encoders_;
    Capture &capture_;
    ClientCount &clients_;
    SoupServer *server_ = nullptr;
    std::map<int, View *> views_;
    std::map<int, uint64_t> encoded_;
};

} // namespace zkserve

#endif
