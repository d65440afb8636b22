/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* WebRTC viewers by WHEP, on webrtcbin and libnice. */
#include "whep.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#define GST_USE_UNSTABLE_API // webrtcbin's library says its interface may change
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace zkserve {
namespace {

// An offer has this long to become a connected session. A connected viewer is
// gone when it has sent nothing (RTCP, DTLS) for four of the longest gaps it
// has left between its packets, from 5 s (a browser, which reports about once
// a second) to 30 s (when ICE consent expires; GStreamer's webrtcbin reports
// every few seconds); before its third packet, for 15 s.
constexpr gint64 kConnectUs = 10 * G_TIME_SPAN_SECOND;
constexpr gint64 kSilentUs = 5 * G_TIME_SPAN_SECOND;
constexpr gint64 kConsentUs = 30 * G_TIME_SPAN_SECOND;
constexpr gint64 kFewPacketsUs = 15 * G_TIME_SPAN_SECOND;
constexpr uint64_t kRhythmPackets = 3; // packets seen before the gaps between them count
// The answer waits at most this long for the server's candidates.
constexpr guint kGatherMs = 3000;
// Ticks in a row (one a second) a viewer's queue may stay full before it is dropped.
constexpr int kBehindTicks = 3;
// Buffers waiting in a viewer's appsrc from which OnTick counts its queue as full.
constexpr guint64 kBehindUnits = 4;
// An offer with more media than this is not a viewer's.
constexpr guint kMaxMedia = 16;
// Sent as Retry-After with the 503 when no client slot is free.
constexpr int kRetryAfterS = 2;

// 16 random bytes as 32 hex digits, or an empty string when the system gives no random bytes;
// Offer then makes no session.
std::string NewId()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what it has; any other error gives up.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            return "";
        got += n > 0 ? size_t(n) : 0;
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

// Fills in the response but does not send it: for a paused request the caller must still unpause.
// The body is copied, so a temporary string will do.
void Answer(SoupServerMessage *msg, guint status, const char *type, const std::string &body)
{
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

/* An attribute of a media, or of the session where the media has none. */
const char *Attribute(const GstSDPMessage *sdp, const GstSDPMedia *media, const char *key)
{
    if (const char *v = gst_sdp_media_get_attribute_val(media, key))
        return v;
    return gst_sdp_message_get_attribute_val(sdp, key);
}

/* What the server sends on: the offer's video media and the H.264 format in it. */
struct Chosen {
    // The media's index in the offer. Remote asks webrtcbin for the pad of this number, Respond
    // keeps this media alone in the answer, and Patch adds candidates to it.
    guint mline = 0;
    int pt = -1;
    // The six hex digits of profile-level-id as the viewer offered them; Offer repeats them in the
    // caps.
    std::string profile;
};

/* The offer's first video media that can take the stream: receiving, over
 * DTLS-SRTP with ICE, with H.264 in packetization mode 1 of a baseline profile
 * (constrained baseline preferred, which the stream is). Empty if fine, else why not. */
std::string ChooseVideo(const GstSDPMessage *sdp, Chosen &chosen)
{
    const guint n = gst_sdp_message_medias_len(sdp);
    if (n == 0)
        return "the offer has no media";
    if (n > kMaxMedia)
        return "the offer has more than " + std::to_string(kMaxMedia) + " media";
    // Tells the two failures at the end apart: video that has no fitting format, and no usable
    // video media at all.
    bool video = false;
    for (guint i = 0; i < n; i++) {
        const GstSDPMedia *m = gst_sdp_message_get_media(sdp, i);
        // A port of 0 marks a media that is turned off in SDP.
        if (g_strcmp0(gst_sdp_media_get_media(m), "video") != 0 || gst_sdp_media_get_port(m) == 0)
            continue;
        video = true;
        const char *proto = gst_sdp_media_get_proto(m);
        // From here to the direction test, a video media that fails ends the search with its
        // reason. Only one without a fitting H.264 format lets the loop go on to the next media.
        if (proto == nullptr || std::strstr(proto, "SAVPF") == nullptr)
            return "the video is not offered over DTLS-SRTP (UDP/TLS/RTP/SAVPF)";
        if (Attribute(sdp, m, "ice-ufrag") == nullptr || Attribute(sdp, m, "ice-pwd") == nullptr)
            return "the offer has no ICE credentials";
        if (Attribute(sdp, m, "fingerprint") == nullptr)
            return "the offer has no DTLS fingerprint";
        if (gst_sdp_media_get_attribute_val(m, "sendonly") != nullptr ||
            gst_sdp_media_get_attribute_val(m, "inactive") != nullptr)
            return "the offer's video does not receive";
        // Rank 0 is below both real ranks, so the first fitting format is taken whatever its
        // profile.
        int best = -1, best_rank = 0;
        std::string best_profile;
        for (guint a = 0; a < gst_sdp_media_attributes_len(m); a++) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(m, a);
            if (g_strcmp0(attr->key, "rtpmap") != 0 || attr->value == nullptr)
                continue;
            int pt = -1;
            char name[16] = {};
            unsigned rate = 0;
            // The value "102 H264/90000" gives 102, H264 and 90000. The width of 15 leaves room
            // for the closing NUL in name, and 96 to 127 is RTP's range for dynamic payload types.
            if (std::sscanf(attr->value, "%d %15[^/]/%u", &pt, name, &rate) != 3 || pt < 96 || pt > 127 ||
                g_ascii_strcasecmp(name, "H264") != 0 || rate != 90000)
                continue;
            // Its format parameters.
            std::string fmtp;
            // The space ends the number in the comparison and is cut off with it: for payload type
            // 102, the value "102 packetization-mode=1;profile-level-id=42e01f" leaves the text
            // from "packetization-mode" on.
            const std::string prefix = std::to_string(pt) + " ";
            for (guint f = 0; f < gst_sdp_media_attributes_len(m); f++) {
                const GstSDPAttribute *p = gst_sdp_media_get_attribute(m, f);
                if (g_strcmp0(p->key, "fmtp") == 0 && p->value != nullptr &&
                    std::strncmp(p->value, prefix.c_str(), prefix.size()) == 0)
                    fmtp = p->value + prefix.size();
            }
            // A format that names no mode is in mode 0 by H.264's RTP rules, so a missing
            // parameter is passed over like a wrong one.
            if (fmtp.find("packetization-mode=1") == std::string::npos)
                continue;
            // 17 is the length of "profile-level-id=", and the six digits after it are profile,
            // constraints and level, two each. The profile 42 in hex is baseline; a value cut
            // short fails the size test.
            const size_t at = fmtp.find("profile-level-id=");
            const std::string profile = at == std::string::npos ? "" : fmtp.substr(at + 17, 6);
            if (profile.size() != 6 || g_ascii_strncasecmp(profile.c_str(), "42", 2) != 0)
                continue;
            // Constrained baseline (constraint set 1) first, then baseline.
            const int rank = (g_ascii_xdigit_value(profile[2]) & 4) != 0 ? 2 : 1;
            // With 42001f offered as 102 and 42e01f as 106, the third digit 0 gives rank 1 and e,
            // which has the bit of value 4, gives rank 2, so 106 replaces 102. At equal rank the
            // format listed first stays.
            if (rank > best_rank) {
                best = pt;
                best_rank = rank;
                best_profile = profile;
            }
        }
        if (best < 0)
            continue;
        chosen.mline = i;
        chosen.pt = best;
        chosen.profile = best_profile;
        return "";
    }
    return video ? "the offer has no H.264 of a baseline profile in packetization mode 1"
                 : "the offer has no video to receive";
}

} // namespace

// One viewer from its offer to its end. Offer makes it and enters it in sessions_; End takes it
// out and deletes it. It belongs to the main loop: callbacks on other threads touch its atomic
// members, or read side and id to come back through OnMain. The first five members are filled by
// position in Offer, so their order counts.
struct WhepSide::Session {
    WhepSide *side;
    std::string id;
    int camera;
    std::string peer;
    Chosen chosen;
    // Each of these, and feed, holds a reference that End gives back. tail is the capsfilter that
    // Remote links to webrtc.
    GstElement *pipeline = nullptr, *webrtc = nullptr, *tail = nullptr;
    GstAppSrc *feed = nullptr;
    // gather_timeout is 0 before the timer is set and once it has fired or been removed; Respond
    // takes 0 to mean that no later call will come.
    guint bus_watch = 0, gather_timeout = 0;
    SoupServerMessage *pending = nullptr; // the offer's request, until answered
    // The handler of the request's "disconnected" signal, which Forget takes off.
    gulong pending_gone = 0;
    // answered keeps Respond from running twice; consuming is set once the viewer has connected
    // and tells End to take the feed off the encode.
    bool answered = false, consuming = false;
    gint64 created_us = 0;
    // The viewer's last packet (its connection until the first), and the longest
    // gap between two of them (0: none yet); written by the ICE source's thread.
    std::atomic<gint64> heard_us{0};
    // -1 until the first packet, which makes it 0; from the second packet on it is the longest gap
    // in microseconds.
    std::atomic<gint64> longest_gap_us{-1};
    std::atomic<uint64_t> packets{0};
    // Ticks in a row that found the queue full; OnTick sets it back to 0 when the queue is
    // shorter.
    int behind = 0;
};

namespace {

/* A session's ID, to find it again from another thread's callback. */
struct Ref {
    WhepSide *side;
    std::string id;
};

/* Runs `then` on the main loop with the session, if it still is. */
void OnMain(WhepSide *side, const std::string &id, void (*then)(WhepSide::Session *))
{
    // The session goes by its ID, copied into the call, because it may have ended by the time the
    // call runs.
    struct Call {
        Ref ref;
        void (*then)(WhepSide::Session *);
    };
    // The null context is the default one, which the timers and bus watches here use too. A caller
    // that already runs on it gets the call at once, before this returns: when `then` ends the
    // session, the caller's own pointer to it is dead afterwards.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto *call = static_cast<Call *>(p);
            if (WhepSide::Session *s = call->ref.side->Lookup(call->ref.id))
                call->then(s);
            return G_SOURCE_REMOVE;
        },
        new Call{{side, id}, then}, [](gpointer p) { delete static_cast<Call *>(p); });
}

} // namespace

/* Watches a connected session's viewer: every packet it sends (RTCP, DTLS)
 * to the session's ICE source says it is there; an RTCP BYE says it left. */
void WatchViewer(WhepSide::Session *s)
{
    // webrtcbin makes these elements inside itself, so they are found by walking all its children
    // and comparing factory names. This runs once for a session, when it has connected.
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(s->webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *f = gst_element_get_factory(e);
        const char *kind = f != nullptr ? GST_OBJECT_NAME(f) : "";
        if (g_strcmp0(kind, "nicesrc") == 0) {
            GstPad *pad = gst_element_get_static_pad(e, "src");
            // The probe runs on the ICE source's thread for every buffer or list of buffers, so it
            // touches the atomic members and nothing else. It holds the bare session pointer,
            // which stays good because End stops the pipeline before it deletes the session.
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad *, GstPadProbeInfo *, gpointer data) -> GstPadProbeReturn {
                    auto *s = static_cast<WhepSide::Session *>(data);
                    const gint64 now = g_get_monotonic_time();
                    // Taken before heard_us is overwritten below. Packets at 1 s, 2 s and 4.5 s
                    // leave longest_gap_us at 0, then 1 s, then 2.5 s.
                    const gint64 gap = now - s->heard_us.load();
                    const gint64 longest = s->longest_gap_us.load();
                    // The first packet ends the connection's grace, not a gap.
                    s->longest_gap_us = longest < 0 ? 0 : std::max(longest, gap);
                    s->heard_us = now;
                    s->packets++;
                    return GST_PAD_PROBE_OK;
                },
                s, nullptr);
            gst_object_unref(pad);
        } else if (g_strcmp0(kind, "rtpbin") == 0) {
            // The signal can come on one of the pipeline's own threads. End must not run there: it
            // stops the pipeline and would wait for the very thread it is on, so the call goes to
            // the main loop.
            g_signal_connect(e, "on-bye-ssrc", G_CALLBACK(+[](GstElement *, guint, guint, gpointer data) {
                                 auto *s = static_cast<WhepSide::Session *>(data);
                                 OnMain(s->side, s->id, [](WhepSide::Session *s) { s->side->End(s, "left"); });
                             }),
                             s);
        }
        // Gives back the reference to this element before the iterator fills the value again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

WhepSide::WhepSide(const Options &options, Encode &encode, ClientCount &clients)
    : options_(options), encode_(encode), clients_(clients)
{
    // OnTick gets the bare object, so the destructor has to remove the timer. The options, the
    // encode and the client count are held by reference and must outlive this object.
    tick_ = g_timeout_add_seconds(1, OnTick, this);
}

WhepSide::~WhepSide()
{
    // Ending the sessions still uses the encode and the client count, so both must be alive here.
    CloseAll("the server ends");
    if (tick_ != 0)
        g_source_remove(tick_);
}

// Null for a session that has ended. Callbacks hold an ID rather than a pointer and come through
// here to learn whether their session still is.
WhepSide::Session *WhepSide::Lookup(const std::string &id) const
{
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

// Splits a path into camera and session ID. For camera 1, "/cam1/whep" gives an empty ID, the
// place for offers, and "/cam1/whep/ab12" gives ab12. "/cam1/whep/" and "/cam1/whepx" are not
// owned, and camera and id are then left as they were.
bool WhepSide::Owns(const std::string &path, int &camera, std::string &id) const
{
    for (int c : options_.cameras) {
        const std::string base = "/cam" + std::to_string(c) + "/whep";
        if (path.compare(0, base.size(), base) != 0)
            continue;
        if (path.size() == base.size()) {
            camera = c;
            id.clear();
            return true;
        }
        if (path[base.size()] == '/' && path.size() > base.size() + 1) {
            camera = c;
            id = path.substr(base.size() + 1);
            return true;
        }
    }
    return false;
}

// Sends an offer to Offer and a session's requests to End or Patch. Headers put on here stay on
// the message, so the answer that Respond gives later has the Cache-Control too.
void WhepSide::Handle(SoupServerMessage *msg, int camera, const std::string &id, const std::string &peer)
{
    const char *method = soup_server_message_get_method(msg);
    SoupMessageHeaders *out = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(out, "Cache-Control", "no-store");
    if (id.empty()) {
        if (std::strcmp(method, "POST") != 0) {
            soup_message_headers_append(out, "Allow", "POST");
            Answer(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "POST an SDP offer here\n");
            return;
        }
        Offer(msg, camera, peer);
        return;
    }
    Session *s = Lookup(id);
    // A session is reached only under its own camera's path; under another's it is answered as
    // unknown.
    if (s == nullptr || s->camera != camera) {
        Answer(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "no such session\n");
        return;
    }
    if (std::strcmp(method, "DELETE") == 0) {
        // Deletes the session, so s must not be used after this. An offer of it that still waits
        // gets its own answer in there, apart from this request's.
        End(s, "ended by its viewer");
        Answer(msg, SOUP_STATUS_OK, "text/plain", "");
    } else if (std::strcmp(method, "PATCH") == 0) {
        Patch(msg, s);
    } else {
        soup_message_headers_append(out, "Allow", "PATCH, DELETE");
        Answer(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "PATCH or DELETE a session\n");
    }
}

// Checks the offer, takes a client slot, builds the session's pipeline and leaves the request
// paused. The rest follows in callbacks: the offer set leads to Remote, which asks for the answer,
// and the gathered candidates or the timer lead to Respond. Refused and End are the ways out, and
// each answers a request that still waits.
void WhepSide::Offer(SoupServerMessage *msg, int camera, const std::string &peer)
{
    SoupMessageHeaders *in = soup_server_message_get_request_headers(msg);
    const char *type = soup_message_headers_get_content_type(in, nullptr);
    if (type == nullptr || g_ascii_strcasecmp(type, "application/sdp") != 0) {
        Answer(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "text/plain", "an offer is application/sdp\n");
        return;
    }
    SoupMessageBody *body = soup_server_message_get_request_body(msg);
    GBytes *bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    // An empty body and one over kMaxOffer both leave the text empty and are refused below as no
    // SDP offer.
    const std::string text = size > 0 && size <= kMaxOffer ? std::string(data, size) : std::string();
    g_bytes_unref(bytes);
    // The parser takes text; a NUL inside would cut the offer short unseen.
    GstSDPMessage *sdp = nullptr;
    std::string why;
    // The first line must end in CR, as SDP's line ends are CR LF.
    if (text.empty() || text.find('\0') != std::string::npos || text.compare(0, 4, "v=0\r") != 0) {
        why = "not an SDP offer";
    } else if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
        why = "not an SDP offer";
        // Keeps the refusal below from freeing a message that the parser did not deliver.
        sdp = nullptr;
    }
    Chosen chosen;
    if (why.empty())
        why = ChooseVideo(sdp, chosen);
    if (!why.empty()) {
        if (sdp != nullptr)
            gst_sdp_message_free(sdp);
        std::printf("zkcam-serve: webrtc offer of %s refused: %s\n", peer.c_str(), why.c_str());
        Answer(msg, SOUP_STATUS_BAD_REQUEST, "text/plain", why + "\n");
        return;
    }
    // Comes after the checks of the offer, so a bad offer gets its 400 even while the server is
    // full, and before anything is built for the session.
    if (clients_.Full()) {
        gst_sdp_message_free(sdp);
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Retry-After",
                                    std::to_string(kRetryAfterS).c_str());
        Answer(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain", "every client slot is taken\n");
        return;
    }
    const std::string id = NewId();
    // Its own pipeline: the shared encode's access units, packetised and sent.
    // Its key frames carry the parameter sets already: the payloader's own
    // (config-interval) went before each slice of a key frame, which decoders
    // such as openh264 do not take.
    const std::string launch =
        "appsrc name=feed ! rtph264pay name=pay config-interval=0 "
        "aggregate-mode=zero-latency mtu=1200 pt=" +
        std::to_string(chosen.pt) +
        " ! capsfilter name=tail caps=\"application/x-rtp,media=video,encoding-name=H264,"
        "clock-rate=90000,payload=" +
        std::to_string(chosen.pt) + ",packetization-mode=(string)1,profile-level-id=(string)" + chosen.profile +
        "\" webrtcbin name=rtc bundle-policy=max-bundle";
    // In the description above webrtcbin stands after a space, not after "!": it is in the
    // pipeline but not linked. Its pad can be asked for once the offer is set, and Remote then
    // makes the link.
    GError *err = nullptr;
    GstElement *pipeline = id.empty() ? nullptr : gst_parse_launch(launch.c_str(), &err);
    // gst_parse_launch can return a pipeline and an error together, so both are looked at and
    // whichever came is freed. An empty ID ends here too, without an error to print.
    if (pipeline == nullptr || err != nullptr) {
        std::fprintf(stderr, "zkcam-serve: a webrtc session's pipeline: %s\n", err ? err->message : "no random ID");
        g_clear_error(&err);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        gst_sdp_message_free(sdp);
        Answer(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain", "no session could be made\n");
        return;
    }
    auto *s = new Session{this, id, camera, peer, chosen};
    s->pipeline = pipeline;
    s->created_us = g_get_monotonic_time();
    // gst_bin_get_by_name returns a new reference each time; End gives all three back.
    s->webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "rtc");
    s->tail = gst_bin_get_by_name(GST_BIN(pipeline), "tail");
    s->feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "feed"));
    encode_.Configure(s->feed);
    // The entry in sessions_ and the count go together, here and in End. From here on the session
    // has to be undone by End and not by hand.
    sessions_[id] = s;
    clients_.webrtc++;
    std::printf("zkcam-serve: webrtc client %s connected to camera %d (%d clients)\n", peer.c_str(), camera,
                clients_.All());

    // Candidates on the bound address only; a wildcard bind is every interface.
    GstWebRTCICE *ice = nullptr;
    g_object_get(s->webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        // No port mapping asked of routers (UPnP): that searches the networks
        // beyond the bound address.
        GObject *agent = nullptr;
        // Whether this property and "upnp" below exist depends on the library's version, and GLib
        // warns about reading or setting one that does not.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr)
            g_object_get(ice, "agent", &agent, nullptr);
        if (agent != nullptr) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr)
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        if (options_.bind != "0.0.0.0" && options_.bind != "::") {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", options_.bind.c_str(), &added);
            // The session goes on all the same; the line in the log is the only sign.
            if (!added)
                std::fprintf(stderr, "zkcam-serve: ICE cannot use the address %s\n", options_.bind.c_str());
        }
        gst_object_unref(ice);
    }
    if (!options_.stun.empty())
        g_object_set(s->webrtc, "stun-server", options_.stun.c_str(), nullptr);

    GstBus *bus = gst_element_get_bus(pipeline);
    // The watch runs on the main loop, so OnMain calls End at once and the session is gone when it
    // returns. That is why the error is printed first and s is not touched after OnMain.
    s->bus_watch = gst_bus_add_watch(
        bus,
        [](GstBus *, GstMessage *message, gpointer data) -> gboolean {
            auto *s = static_cast<Session *>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
                OnMain(s->side, s->id, [](Session *s) { s->side->End(s, "the camera's stream ended"); });
            } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError *e = nullptr;
                gst_message_parse_error(message, &e, nullptr);
                std::fprintf(stderr, "zkcam-serve: webrtc client %s: %s\n", s->peer.c_str(), e ? e->message : "?");
                g_clear_error(&e);
                OnMain(s->side, s->id, [](Session *s) { s->side->End(s, "failed"); });
            }
            return G_SOURCE_CONTINUE;
        },
        s);
    // The watch keeps its own reference to the bus.
    gst_object_unref(bus);

    // The state can change on webrtcbin's own thread, so the handler reads the property and leaves
    // the rest to OnMain. A state of disconnected, from which ICE can recover, ends nothing here:
    // OnTick's limit on silence decides.
    g_signal_connect(s->webrtc, "notify::connection-state",
                     G_CALLBACK(+[](GstElement *rtc, GParamSpec *, gpointer data) {
                         auto *s = static_cast<Session *>(data);
                         GstWebRTCPeerConnectionState state;
                         g_object_get(rtc, "connection-state", &state, nullptr);
                         if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
                             OnMain(s->side, s->id, [](Session *s) {
                                 // The state can come back to connected after a break; a second
                                 // pass would add the feed and the probes again.
                                 if (s->consuming)
                                     return;
                                 // Connected (ICE and DTLS): the pictures start with a key frame.
                                 s->consuming = true;
                                 // Silence is counted from the connection until the first packet.
                                 // Left at 0, it would look to OnTick like a silence far over the
                                 // limit.
                                 if (s->heard_us == 0)
                                     s->heard_us = g_get_monotonic_time();
                                 WatchViewer(s);
                                 // consuming is already true here, so End calls RemoveConsumer for
                                 // this feed even when AddConsumer has failed.
                                 if (!s->side->encode_.AddConsumer(s->camera, s->feed))
                                     s->side->End(s, "no H.264 encode");
                             });
                         else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                  state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
                             OnMain(s->side, s->id, [](Session *s) { s->side->End(s, "lost its connection"); });
                     }),
                     s);
    // The usual way to the answer: all candidates are there before the timer set in Remote fires.
    g_signal_connect(s->webrtc, "notify::ice-gathering-state",
                     G_CALLBACK(+[](GstElement *rtc, GParamSpec *, gpointer data) {
                         auto *s = static_cast<Session *>(data);
                         GstWebRTCICEGatheringState state;
                         g_object_get(rtc, "ice-gathering-state", &state, nullptr);
                         if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
                             OnMain(s->side, s->id, [](Session *s) { s->side->Respond(s); });
                     }),
                     s);

    // The request waits for the answer; a viewer that leaves meanwhile ends it.
    s->pending = SOUP_SERVER_MESSAGE(g_object_ref(msg));
    s->pending_gone = g_signal_connect(msg, "disconnected", G_CALLBACK(+[](SoupServerMessage *, gpointer data) {
                                           auto *s = static_cast<Session *>(data);
                                           // Forget goes first so that End finds no waiting
                                           // request and does not try to answer a connection that
                                           // is gone.
                                           s->side->Forget(s);
                                           s->side->End(s, "left before its answer");
                                       }),
                                       s);
    // Without the pause libsoup would send the response as soon as the handler returns. Respond,
    // Refused or End unpauses it once there is something to send.
    soup_server_message_pause(msg);

    // Must come before the description is set: webrtcbin takes none until it has been started.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The description takes over sdp, which is freed with it at the end; from here sdp must not be
    // freed by itself.
    GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    // Runs on webrtcbin's thread, perhaps after the session has ended, so it is given the ID and
    // not the session.
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto *ref = static_cast<Ref *>(data);
            // Setting a description replies with no fields worth reading when it works, so a
            // missing reply counts as success and only an "error" field as a refusal.
            const GstStructure *reply =
                gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
            const bool ok = reply == nullptr || !gst_structure_has_field(reply, "error");
            gst_promise_unref(promise);
            if (ok)
                OnMain(ref->side, ref->id, [](Session *s) { s->side->Remote(s); });
            else
                OnMain(ref->side, ref->id, [](Session *s) { s->side->Refused(s, "the offer cannot be taken"); });
        },
        new Ref{this, id}, [](gpointer p) { delete static_cast<Ref *>(p); });
    g_signal_emit_by_name(s->webrtc, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);
}

void WhepSide::Remote(Session *s)
{
    // The offer is set: the stream goes on its video media, sending only.
    const std::string name = "sink_" + std::to_string(s->chosen.mline);
    // The number in the pad's name picks the media of the offer: with audio first and video
    // second, mline is 1 and "sink_1" is the video's pad.
    GstPad *sink = gst_element_request_pad_simple(s->webrtc, name.c_str());
    GstPad *src = gst_element_get_static_pad(s->tail, "src");
    const bool linked = sink != nullptr && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    if (sink != nullptr) {
        GstWebRTCRTPTransceiver *trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        if (trans != nullptr) {
            // webrtcbin would otherwise offer to receive as well. It has to be set before the
            // answer is made below, as the answer states the direction.
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            gst_object_unref(trans);
        }
        // Drops the reference held here; the pad itself stays with webrtcbin, linked.
        gst_object_unref(sink);
    }
    if (!linked) {
        // Refused ends the session, so nothing may follow but the return.
        Refused(s, "the offer's video cannot be sent to");
        return;
    }
    // The answer is set as local description in webrtcbin's own thread, where
    // it was made; its candidates then come, and the answer goes when they are all there.
    struct Made {
        Ref ref;
        GstElement *rtc;
    };
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto *made = static_cast<Made *>(data);
            GstWebRTCSessionDescription *answer = nullptr;
            // When webrtcbin replies with an error there is no "answer" field, the pointer stays
            // null and the offer is refused below.
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise) != nullptr)
                gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                  &answer, nullptr);
            gst_promise_unref(promise);
            if (answer == nullptr) {
                OnMain(made->ref.side, made->ref.id,
                       [](Session *s) { s->side->Refused(s, "the offer cannot be answered"); });
                return;
            }
            // No promise is passed, so a failure is not reported here. Respond then finds no local
            // description, and refuses the offer once the timer has fired.
            g_signal_emit_by_name(made->rtc, "set-local-description", answer, nullptr);
            gst_webrtc_session_description_free(answer);
        },
        new Made{{this, s->id}, GST_ELEMENT(gst_object_ref(s->webrtc))},
        [](gpointer p) {
            // The reference kept webrtcbin alive for the callback even if End had already let go
            // of the session.
            auto *made = static_cast<Made *>(p);
            gst_object_unref(made->rtc);
            delete made;
        });
    g_signal_emit_by_name(s->webrtc, "create-answer", nullptr, promise);
    // Limits the wait for candidates: after 3 s the answer goes out with those found so far.
    s->gather_timeout = g_timeout_add(
        kGatherMs,
        [](gpointer data) -> gboolean {
            auto *ref = static_cast<Ref *>(data);
            if (Session *s = ref->side->Lookup(ref->id)) {
                // Cleared before Respond for two reasons: this source ends by itself on return and
                // must not be removed again, and 0 tells Respond that this is the last chance to
                // answer.
                s->gather_timeout = 0;
                s->side->Respond(s);
            }
            return G_SOURCE_REMOVE;
        },
        new Ref{this, s->id});
}

// Lets go of the offer's request without answering it. A caller with an answer must fill it in and
// unpause first, as the reference may be the last one. A second call does nothing.
void WhepSide::Forget(Session *s)
{
    if (s->pending == nullptr)
        return;
    g_signal_handler_disconnect(s->pending, s->pending_gone);
    g_object_unref(s->pending);
    s->pending = nullptr;
}

// Answers 400 if the offer still waits, then ends the session. The request is forgotten in
// between, so End does not answer it again with its 503. The session is gone when this returns.
void WhepSide::Refused(Session *s, const char *why)
{
    if (s->pending != nullptr) {
        std::printf("zkcam-serve: webrtc offer of %s refused: %s\n", s->peer.c_str(), why);
        Answer(s->pending, SOUP_STATUS_BAD_REQUEST, "text/plain", std::string(why) + "\n");
        soup_server_message_unpause(s->pending);
        Forget(s);
    }
    End(s, why);
}

// Called when gathering is complete and when the timer fires; whichever comes second finds the
// offer answered and returns.
void WhepSide::Respond(Session *s)
{
    if (s->answered || s->pending == nullptr)
        return;
    GstWebRTCSessionDescription *local = nullptr;
    // Gives a copy, so the changes below go to the viewer and leave webrtcbin's own description as
    // it is.
    g_object_get(s->webrtc, "local-description", &local, nullptr);
    if (local == nullptr) {
        // While the timer runs there is still a chance that the description will be set; once it
        // has fired, nobody would call again and the request would wait for ever.
        if (s->gather_timeout == 0)
            Refused(s, "the offer cannot be answered");
        return; // the candidates came before the answer was set: the timeout answers
    }
    // The media other than the video sent are refused (port 0) and out of the
    // bundle: left inactive in it, they kept browsers from showing the video.
    GstSDPMessage *sdp = local->sdp;
    // For an offer of audio with mid 0 and video with mid 1, the audio gets port 0 and the group
    // becomes "BUNDLE 1".
    std::string bundle = "BUNDLE";
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        auto *m = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, i));
        if (i != s->chosen.mline)
            gst_sdp_media_set_port_info(m, 0, 0);
        else if (const char *mid = gst_sdp_media_get_attribute_val(m, "mid"))
            bundle += std::string(" ") + mid;
    }
    // The session's group line still lists every media that was bundled, so it is replaced by the
    // one built above.
    for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); i++) {
        const GstSDPAttribute *a = gst_sdp_message_get_attribute(sdp, i);
        if (g_strcmp0(a->key, "group") == 0 && a->value != nullptr && g_str_has_prefix(a->value, "BUNDLE")) {
            GstSDPAttribute group;
            gst_sdp_attribute_set(&group, "group", bundle.c_str());
            gst_sdp_message_replace_attribute(sdp, i, &group);
            break;
        }
    }
    // sdp lies inside local, so the text has to be made before local is freed.
    gchar *text = gst_sdp_message_as_text(sdp);
    gst_webrtc_session_description_free(local);
    s->answered = true;
    if (s->gather_timeout != 0) {
        g_source_remove(s->gather_timeout);
        s->gather_timeout = 0;
    }
    SoupMessageHeaders *out = soup_server_message_get_response_headers(s->pending);
    // The path under which the viewer sends PATCH and DELETE from now on; Owns takes it apart
    // again into camera and ID.
    const std::string location = "/cam" + std::to_string(s->camera) + "/whep/" + s->id;
    soup_message_headers_append(out, "Location", location.c_str());
    soup_message_headers_append(out, "ETag", ("\"" + s->id + "\"").c_str());
    Answer(s->pending, SOUP_STATUS_CREATED, "application/sdp", text);
    g_free(text);
    // Sends the answer. The viewer then begins to connect, and the connection-state handler from
    // Offer takes over.
    soup_server_message_unpause(s->pending);
    Forget(s);
}

// Adds the viewer's later ICE candidates to a session that exists. Other lines of the fragment are
// passed over, and the answer is 204 even when no candidate was taken.
void WhepSide::Patch(SoupServerMessage *msg, Session *s)
{
    SoupMessageHeaders *in = soup_server_message_get_request_headers(msg);
    const char *type = soup_message_headers_get_content_type(in, nullptr);
    if (type == nullptr || g_ascii_strcasecmp(type, "application/trickle-ice-sdpfrag") != 0) {
        Answer(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "text/plain", "a PATCH is application/trickle-ice-sdpfrag\n");
        return;
    }
    GBytes *bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    // An empty body may come with null data, from which a string must not be built.
    std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
    g_bytes_unref(bytes);
    // Each candidate line goes to the video's transport, which the bundle shares.
    int added = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line without a newline is still read and then ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // At most 64 candidates of under 512 characters are taken from one request; what goes
        // beyond is skipped without an error.
        if (line.compare(0, 12, "a=candidate:") == 0 && line.size() < 512 && added < 64) {
            // The 2 skips "a=", as webrtcbin wants the text from "candidate:" on.
            g_signal_emit_by_name(s->webrtc, "add-ice-candidate", s->chosen.mline, line.c_str() + 2);
            added++;
        }
    }
    Answer(msg, SOUP_STATUS_NO_CONTENT, "text/plain", "");
}

// The one way a session goes. It must run on the main loop, and the caller's pointer is dead
// afterwards. The order counts: out of the map, the request answered, timer, feed and watch taken
// off, the pipeline stopped, and the memory freed last.
void WhepSide::End(Session *s, const char *why)
{
    // Out of the map first, so calls still queued by OnMain no longer find the session and the
    // client is counted off once.
    if (sessions_.erase(s->id) == 0)
        return;
    clients_.webrtc--;
    std::printf("zkcam-serve: webrtc client %s left: %s (%d clients)\n", s->peer.c_str(), why, clients_.All());
    // The viewer is still waiting for its answer, and a paused request would otherwise stay open
    // without one.
    if (s->pending != nullptr) {
        Answer(s->pending, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain", std::string(why) + "\n");
        soup_server_message_unpause(s->pending);
        Forget(s);
    }
    if (s->gather_timeout != 0)
        g_source_remove(s->gather_timeout);
    // Done while the session's reference to the feed is still held, before the pipeline stops.
    if (s->consuming)
        encode_.RemoveConsumer(s->camera, s->feed);
    g_source_remove(s->bus_watch);
    // Its state changes say nothing more; the callbacks of its elements' threads
    // are over once it is stopped.
    g_signal_handlers_disconnect_by_data(s->webrtc, s);
    // Waits until the streaming threads have stopped. The probe and the signal handlers use the
    // bare session pointer, so the delete below must not come before this.
    gst_element_set_state(s->pipeline, GST_STATE_NULL);
    gst_object_unref(s->feed);
    gst_object_unref(s->tail);
    gst_object_unref(s->webrtc);
    gst_object_unref(s->pipeline);
    delete s;
}

void WhepSide::CloseAll(const char *why)
{
    // End erases the entry, so the loop takes the first one again each time instead of keeping an
    // iterator.
    while (!sessions_.empty())
        End(sessions_.begin()->second, why);
}

gboolean WhepSide::OnTick(gpointer data)
{
    auto *self = static_cast<WhepSide *>(data);
    const gint64 now = g_get_monotonic_time();
    // Collected first and ended after the loop, because End erases from the map that is being
    // walked.
    std::vector<std::pair<Session *, const char *>> ending;
    for (auto &[id, s] : self->sessions_) {
        const gint64 heard = s->heard_us.load(), longest = s->longest_gap_us.load();
        // A longest gap of 1 s gives 4 s, raised to 5; 3 s gives 12 s; 10 s gives 40 s, cut to 30.
        const gint64 silent =
            s->packets.load() < kRhythmPackets ? kFewPacketsUs : std::clamp(4 * longest, kSilentUs, kConsentUs);
        // The first test that holds decides. A full queue adds to behind only when the viewer is
        // neither late nor silent, and the third such tick in a row drops it; a tick with fewer
        // than 4 buffers waiting starts the count again.
        if (!s->consuming && now - s->created_us > kConnectUs)
            ending.emplace_back(s, "never connected");
        else if (s->consuming && now - heard > silent)
            ending.emplace_back(s, "vanished (it sends nothing more)");
        else if (s->consuming && gst_app_src_get_current_level_buffers(s->feed) >= kBehindUnits &&
                 ++s->behind >= kBehindTicks)
            ending.emplace_back(s, "dropped: it does not keep up");
        else if (s->consuming && gst_app_src_get_current_level_buffers(s->feed) < kBehindUnits)
            s->behind = 0;
    }
    for (auto &[s, why] : ending)
        self->End(s, why);
    return G_SOURCE_CONTINUE;
}

} // namespace zkserve
