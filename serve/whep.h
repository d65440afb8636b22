/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * WebRTC viewers, by WHEP (WebRTC-HTTP egress): a viewer POSTs its SDP offer to
 * /camN/whep and gets 201 Created, the answer and the session's Location;
 * DELETE on the Location ends the session, PATCH adds the viewer's trickled ICE
 * candidates. The HTTP side authenticates and bounds the request; this side
 * answers it.
 *
 * A session is a pipeline of its own, the camera's shared H.264 encode (no
 * encode of its own) into rtph264pay and webrtcbin, whose ICE (libnice), DTLS
 * and SRTP do the rest. The answer carries every candidate of the server:
 * gathered only on the address the server is bound to (every interface for a
 * wildcard bind), with a STUN server only when one is given.
 *
 * A session counts as a client against the server's limit. It ends on DELETE;
 * when its viewer has sent nothing for longer than its own rhythm allows (a
 * closed tab, a lost network: 5 s for a browser, at most the 30 s of ICE
 * consent); when it never connects; when the camera's stream ends (the capture
 * failed); when it falls behind and keeps missing pictures. No router is asked
 * for a port (UPnP) and no STUN server contacted unless one is given.
 */
#ifndef ZK_SERVE_WHEP_H
#define ZK_SERVE_WHEP_H

#include <map>
#include <memory>
#include <string>

#include <libsoup/soup.h>

#include "encode.h"
#include "options.h"
#include "state.h"

namespace zkserve {

class WhepSide {
public:
    /* An offer longer than this is refused before it is read. */
    static constexpr size_t kMaxOffer = 64 * 1024;

    WhepSide(const Options &options, Encode &encode, ClientCount &clients);
    ~WhepSide();

    /* Whether a path is this side's: /camN/whep or /camN/whep/ID of a served
     * camera; sets the camera and the session's ID (empty for /camN/whep). */
    bool Owns(const std::string &path, int &camera, std::string &id) const;
    /* The methods a path of this side takes, for an Allow header. */
    static const char *Allowed(const std::string &id) { return id.empty() ? "POST" : "PATCH, DELETE"; }
    /* Answers an authenticated request with its body read; it may be answered
     * later (the message is paused meanwhile). */
    void Handle(SoupServerMessage *msg, int camera, const std::string &id, const std::string &peer);
    /* Ends every session, saying why. */
    void CloseAll(const char *why);
    /* Sessions now. */
    size_t Count() const { return sessions_.size(); }

    struct Session;
    /* The session of an ID, or null; main loop. */
    Session *Lookup(const std::string &id) const;
    /* Ends a session, saying why; main loop. */
    void End(Session *s, const char *why);

private:
    void Offer(SoupServerMessage *msg, int camera, const std::string &peer);
    void Remote(Session *s);
    void Respond(Session *s);
    void Refused(Session *s, const char *why);
    void Forget(Session *s);
    void Patch(SoupServerMessage *msg, Session *s);
    static gboolean OnTick(gpointer self);

    const Options &options_;
    Encode &encode_;
    ClientCount &clients_;
    std::map<std::string, Session *> sessions_;
    guint tick_ = 0;
};

} // namespace zkserve

#endif
