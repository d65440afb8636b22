/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The HTTP side: the page, live views, snapshots, the state; TLS, and the logins that auth.cpp checks. */
#include "http.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gst/app/gstappsink.h>

#include "metrics.h"
#include "page.h"
#include "refusals.h"

namespace zkserve {
namespace {

constexpr char kBoundary[] = "zkpicture";
// Parts a browser may have unread before it is dropped.
constexpr uint64_t kMaxUnsentParts = 8;
// A snapshot waits this long for its picture beyond the slave's own limit.
constexpr guint kSnapshotGraceS = 3;
// A connection has this long to send its request (a TLS handshake included),
// as HTTP servers give; one that has not is closed.
constexpr guint kRequestTimeoutS = 5;
// Connections that have not sent their request yet, at most; a new one beyond
// them closes the oldest, so silent peers cannot hold every descriptor.
constexpr size_t kMaxWaiting = 64;

std::string Peer(SoupServerMessage *msg)
{
    std::string text = soup_server_message_get_remote_host(msg) ? soup_server_message_get_remote_host(msg) : "?";
    if (GSocketAddress *a = soup_server_message_get_remote_address(msg))
        if (G_IS_INET_SOCKET_ADDRESS(a))
            text += ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)));
    return text;
}

// Where a Range header is kept once it is taken out of the request.
constexpr char kRangeKey[] = "zk-range";

/* A decimal number of a range, saturated far beyond any body's length. */
bool RangeNumber(const std::string &text, uint64_t &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = 0;
    for (char c : text)
        value = value > (uint64_t(1) << 60) ? value : value * 10 + uint64_t(c - '0');
    return true;
}

enum class Ranged { Whole, Part, Unsatisfiable };

/*
 * A Range header against a body of the length: the one part it asks for, the
 * whole body (a unit other than bytes, or several parts, which a server may
 * ignore), or unsatisfiable: no part lies within the body, or the header is
 * malformed.
 */
Ranged ParseRange(const std::string &header, uint64_t length, uint64_t &first, uint64_t &last)
{
    auto eq = header.find('=');
    if (eq == std::string::npos)
        return Ranged::Unsatisfiable;
    if (g_ascii_strcasecmp(header.substr(0, eq).c_str(), "bytes") != 0)
        return Ranged::Whole;
    int parts = 0, satisfiable = 0;
    std::string rest = header.substr(eq + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t comma = rest.find(',', pos);
        std::string part = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        part.erase(0, part.find_first_not_of(" \t"));
        part.erase(part.find_last_not_of(" \t") + 1);
        if (part.empty())
            continue;
        parts++;
        auto dash = part.find('-');
        if (dash == std::string::npos)
            return Ranged::Unsatisfiable;
        uint64_t a = 0, b = 0;
        if (dash == 0) {
            // The last b bytes.
            if (!RangeNumber(part.substr(1), b))
                return Ranged::Unsatisfiable;
            if (b > 0 && length > 0) {
                satisfiable++;
                first = length - std::min(b, length);
                last = length - 1;
            }
            continue;
        }
        if (!RangeNumber(part.substr(0, dash), a))
            return Ranged::Unsatisfiable;
        const bool open = dash + 1 == part.size();
        if (!open && (!RangeNumber(part.substr(dash + 1), b) || b < a))
            return Ranged::Unsatisfiable;
        if (a < length) {
            satisfiable++;
            first = a;
            last = open ? length - 1 : std::min(b, length - 1);
        }
    }
    if (parts == 0 || satisfiable == 0)
        return Ranged::Unsatisfiable;
    return satisfiable == 1 ? Ranged::Part : Ranged::Whole;
}

} // namespace

/*
 * A whole answer, or the part of it a Range header asked for. libsoup's own
 * handling of ranges is kept out (the header is taken out of the request as it
 * arrives): it answered a first position beyond 64 bits with 206 and
 * "bytes -1-511/512".
 */
void AnswerBytes(SoupServerMessage *msg, guint status, const char *type, GBytes *bytes)
{
    const size_t size = g_bytes_get_size(bytes);
    const char *range = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), kRangeKey));
    uint64_t first = 0, last = 0;
    Ranged ranged = Ranged::Whole;
    if (range != nullptr && status == SOUP_STATUS_OK && std::strcmp(soup_server_message_get_method(msg), "GET") == 0)
        ranged = ParseRange(range, size, first, last);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    if (ranged == Ranged::Unsatisfiable) {
        static const char kText[] = "the range lies outside the body or is malformed\n";
        soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, kText, sizeof kText - 1);
        return;
    }
    // The body is the bytes themselves (a file mapped, say), or the part asked for of them.
    GBytes *body = nullptr;
    if (ranged == Ranged::Part) {
        soup_message_headers_set_content_range(headers, goffset(first), goffset(last), goffset(size));
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
        body = g_bytes_new_from_bytes(bytes, size_t(first), size_t(last - first + 1));
    } else {
        soup_server_message_set_status(msg, status, nullptr);
        body = g_bytes_ref(bytes);
    }
    soup_message_headers_replace(headers, "Content-Type", type);
    SoupMessageBody *out = soup_server_message_get_response_body(msg);
    soup_message_body_truncate(out);
    soup_message_body_append_bytes(out, body);
    g_bytes_unref(body);
}

void Answer(SoupServerMessage *msg, guint status, const char *type, const char *data, size_t size)
{
    GBytes *bytes = g_bytes_new(data, size);
    AnswerBytes(msg, status, type, bytes);
    g_bytes_unref(bytes);
}

void Respond(SoupServerMessage *msg, guint status, const char *type, const std::string &body)
{
    Answer(msg, status, type, body.data(), body.size());
}

namespace {

bool HasBody(SoupServerMessage *msg)
{
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    switch (soup_message_headers_get_encoding(h)) {
    case SOUP_ENCODING_NONE: return false;
    case SOUP_ENCODING_CONTENT_LENGTH: return soup_message_headers_get_content_length(h) > 0;
    default: return true;
    }
}

/*
 * A refused request whose body is on its way: libsoup would read all of it
 * before it answers (into memory, whatever its length). The connection is
 * taken over instead: the answer written, the sending side closed, and what
 * the client sends meanwhile read and thrown away for a moment, so that its
 * kernel does not reset the connection before it has read the answer.
 */
struct Refusal {
    GIOStream *stream;
    GSocket *sock;
    std::string text;
    GSource *drain = nullptr;
    guint timeout = 0;
    size_t drained = 0;
};

constexpr size_t kMaxDrain = 1 << 20;
constexpr guint kDrainMs = 2000;

void EndRefusal(Refusal *r)
{
    if (r->drain != nullptr) {
        g_source_destroy(r->drain);
        g_source_unref(r->drain);
    }
    if (r->timeout != 0)
        g_source_remove(r->timeout);
    g_io_stream_close(r->stream, nullptr, nullptr);
    g_object_unref(r->stream);
    g_object_unref(r->sock);
    delete r;
}

void RefuseUnread(SoupServerMessage *msg, guint status, const std::string &allow, const char *body)
{
    GSocket *sock = soup_server_message_get_socket(msg);
    if (sock == nullptr)
        return;
    g_object_ref(sock);
    GIOStream *stream = soup_server_message_steal_connection(msg);
    if (stream == nullptr) {
        g_object_unref(sock);
        return;
    }
    auto *r = new Refusal{stream, sock, ""};
    r->text = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
        "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(std::strlen(body)) +
        "\r\n" + allow + "\r\n" + body;
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(stream), r->text.data(), r->text.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject *out, GAsyncResult *res, gpointer p) {
            auto *r = static_cast<Refusal *>(p);
            if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr)) {
                EndRefusal(r);
                return;
            }
            g_socket_shutdown(r->sock, FALSE, TRUE, nullptr);
            r->drain = g_socket_create_source(r->sock, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
            g_source_set_callback(r->drain, G_SOURCE_FUNC(+[](GSocket *sock, GIOCondition, gpointer p) -> gboolean {
                                      auto *r = static_cast<Refusal *>(p);
                                      static char sink[16384];
                                      GError *err = nullptr;
                                      gssize n =
                                          g_socket_receive_with_blocking(sock, sink, sizeof sink, FALSE, nullptr, &err);
                                      const bool later =
                                          n < 0 && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                                      g_clear_error(&err);
                                      if (later || (n > 0 && (r->drained += size_t(n)) < kMaxDrain))
                                          return G_SOURCE_CONTINUE;
                                      g_source_unref(r->drain);
                                      r->drain = nullptr;
                                      EndRefusal(r);
                                      return G_SOURCE_REMOVE;
                                  }),
                                  r, nullptr);
            g_source_attach(r->drain, nullptr);
            r->timeout = g_timeout_add(
                kDrainMs,
                [](gpointer p) -> gboolean {
                    auto *r = static_cast<Refusal *>(p);
                    r->timeout = 0;
                    EndRefusal(r);
                    return G_SOURCE_REMOVE;
                },
                r);
        },
        r);
}

/* Answers a request that is refused as soon as its headers are read; a 405
 * says the methods allowed. */
void Refuse(SoupServerMessage *msg, guint status, const char *body, const char *allowed = "GET, HEAD")
{
    const bool allow = status == SOUP_STATUS_METHOD_NOT_ALLOWED;
    SoupMessageHeaders *req = soup_server_message_get_request_headers(msg);
    if (HasBody(msg) && !(soup_message_headers_get_expectations(req) & SOUP_EXPECTATION_CONTINUE)) {
        RefuseUnread(msg, status, allow ? std::string("Allow: ") + allowed + "\r\n" : "", body);
        return;
    }
    // Nothing to read, or a client waiting for "100 Continue": libsoup answers
    // without reading a body.
    if (allow)
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allowed);
    Respond(msg, status, "text/plain", body);
}

/* A WebRTC viewer's request, refused on its head or let on to the login: an
 * offer (POST) or trickled candidates (PATCH) of a stated length up to the
 * bound, read by libsoup only then; a DELETE without a body. */
bool RefusedWhep(SoupServerMessage *msg, const std::string &id)
{
    const char *method = soup_server_message_get_method(msg);
    const bool post = std::strcmp(method, "POST") == 0, patch = std::strcmp(method, "PATCH") == 0,
               del = std::strcmp(method, "DELETE") == 0;
    SoupMessageHeaders *req = soup_server_message_get_request_headers(msg);
    if (id.empty() ? !post : !(patch || del)) {
        Refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, id.empty() ? "POST an SDP offer here\n" : "PATCH or DELETE\n",
               WhepSide::Allowed(id));
    } else if (del && HasBody(msg)) {
        Refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "a DELETE takes no body\n");
    } else if (!del && soup_message_headers_get_encoding(req) != SOUP_ENCODING_CONTENT_LENGTH) {
        Refuse(msg, SOUP_STATUS_LENGTH_REQUIRED, "an offer states its length\n");
    } else if (!del && soup_message_headers_get_content_length(req) > goffset(WhepSide::kMaxOffer)) {
        Refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "an offer is 64 KiB at most\n");
    } else {
        return false;
    }
    return true;
}

} // namespace

struct HttpSide::Client {
    HttpSide *side;
    SoupServerMessage *msg;
    int camera;
    bool stream;
    std::string peer;
    uint64_t appended = 0, written = 0;
    bool answered = false, dropped = false;
    const char *why = "";
    guint timeout = 0;
};

/* A connection from its accept until its request has been read. */
struct HttpSide::Waiting {
    HttpSide *side;
    SoupServerMessage *msg;
    std::string peer;
    guint timeout = 0;
    bool listed = true;
};

struct HttpSide::View {
    int camera;
    GstElement *pipeline;
    GstAppSrc *feed;
    std::set<Client *> clients;
};

namespace {

struct Picture {
    HttpSide *side;
    int camera;
    GBytes *jpeg;
};

} // namespace

HttpSide::HttpSide(const Options &options, const Users &users, const Encoders &encoders, Capture &capture,
                   ClientCount &clients)
    : options_(options), users_(users), encoders_(encoders), capture_(capture), clients_(clients)
{
}

HttpSide::~HttpSide()
{
    // Messages may outlive the server's object: they forget it.
    for (Waiting *w : waiting_) {
        if (w->timeout != 0)
            g_source_remove(w->timeout);
        w->timeout = 0;
        w->listed = false;
    }
    waiting_.clear();
    guard_.reset();
    if (server_ != nullptr) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

uint64_t HttpSide::Encoded(int camera) const
{
    auto it = encoded_.find(camera);
    return it == encoded_.end() ? 0 : it->second;
}

std::string ReachableHost(const std::string &bind)
{
    GInetAddress *addr = g_inet_address_new_from_string(bind.c_str());
    const bool any = addr != nullptr && g_inet_address_get_is_any(addr);
    if (addr != nullptr)
        g_object_unref(addr);
    return any ? g_get_host_name() : bind;
}

std::string HttpSide::Url(const std::string &host) const
{
    int port = options_.http_port;
    GSList *listeners = server_ ? soup_server_get_listeners(server_) : nullptr;
    if (listeners != nullptr)
        if (GSocketAddress *a = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr)) {
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a));
            g_object_unref(a);
        }
    g_slist_free(listeners);
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(options_.tls_cert.empty() ? "http://" : "https://") + h + ":" + std::to_string(port) + "/";
}

/* The host name the client used (its Host header), so that the URLs it is given
 * are the ones it can reach; else the one the server's lines name. */
std::string HttpSide::HostOf(SoupServerMessage *msg) const
{
    std::string host = ReachableHost(options_.bind);
    if (const char *h = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host")) {
        GUri *uri = g_uri_parse((std::string("http://") + h + "/").c_str(), G_URI_FLAGS_NONE, nullptr);
        if (uri != nullptr) {
            if (g_uri_get_host(uri) && *g_uri_get_host(uri))
                host = g_uri_get_host(uri);
            g_uri_unref(uri);
        }
    }
    return host;
}

bool HttpSide::Start(GTlsCertificate *tls)
{
    server_ = soup_server_new("server-header", "zkcam-serve ", "tls-certificate", tls, nullptr);
    tls_ = tls != nullptr;
    if (!users_.empty() && !logins_.Start()) {
        std::fprintf(stderr, "zkcam-serve: no random bytes for the login nonces: %s\n", std::strerror(errno));
        return false;
    }
    soup_server_add_handler(server_, "/", OnRequest, this, nullptr);
    g_signal_connect(server_, "request-started", G_CALLBACK(OnConnection), this);
    GError *err = nullptr;
    GSocketAddress *addr = g_inet_socket_address_new_from_string(options_.bind.c_str(), guint(options_.http_port));
    gboolean ok = addr != nullptr &&
        soup_server_listen(server_, addr, tls ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), &err);
    if (addr != nullptr)
        g_object_unref(addr);
    if (!ok) {
        std::fprintf(stderr, "zkcam-serve: cannot listen for HTTP on %s port %d: %s\n", options_.bind.c_str(),
                     options_.http_port, err ? err->message : "bad address");
        g_clear_error(&err);
        return false;
    }
    guard_ = std::make_unique<HttpGuard>(server_, tls != nullptr);
    return true;
}

void HttpSide::OnConnection(SoupServer *, SoupServerMessage *msg, gpointer data)
{
    auto *self = static_cast<HttpSide *>(data);
    // One request a connection. libsoup 3.2 keeps the socket of a kept-alive
    // connection that the client closed while it waited for the next request
    // (CLOSE-WAIT, for good); closed after each answer, nothing is left behind,
    // and a browser opens the next connection at the cost of one round trip.
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Connection", "close");

    // Nothing is counted against --max-clients before a request; a connection
    // that sends none within a few seconds is closed.
    auto *w = new Waiting{self, msg, Peer(msg)};
    self->waiting_.push_back(w);
    w->timeout = g_timeout_add_seconds(
        kRequestTimeoutS,
        [](gpointer p) -> gboolean {
            auto *w = static_cast<Waiting *>(p);
            w->timeout = 0;
            w->side->CloseWaiting(w, ("dropped: no request within " + std::to_string(kRequestTimeoutS) + " s").c_str());
            return G_SOURCE_REMOVE;
        },
        w);
    // Freed with the message, whichever way its connection ends.
    g_object_set_data_full(
        G_OBJECT(msg), "zk-waiting", w, +[](gpointer p) {
            auto *w = static_cast<Waiting *>(p);
            Unlist(w);
            delete w;
        });
    g_signal_connect(msg, "got-headers", G_CALLBACK(OnHeaders), w);
    if (self->waiting_.size() > kMaxWaiting)
        self->CloseWaiting(self->waiting_.front(),
                           ("dropped: " + std::to_string(kMaxWaiting) + " connections without a request").c_str());
}

void HttpSide::Unlist(Waiting *w)
{
    if (w->timeout != 0)
        g_source_remove(w->timeout);
    w->timeout = 0;
    if (w->listed)
        w->side->waiting_.remove(w);
    w->listed = false;
}

void HttpSide::CloseWaiting(Waiting *w, const char *why)
{
    std::printf("zkcam-serve: http connection %s %s\n", w->peer.c_str(), why);
    Unlist(w);
    // libsoup reads the end of the stream and lets the connection go.
    if (GSocket *sock = soup_server_message_get_socket(w->msg))
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
}

void HttpSide::OnHeaders(SoupServerMessage *msg, gpointer data)
{
    auto *w = static_cast<Waiting *>(data);
    const std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (w->side->onvif != nullptr && !OnvifSide::ServiceOf(path).empty()) {
        // A SOAP envelope: a POST of a bounded length, refused before its body
        // is read otherwise. Its login comes with the body (a WS-Security token
        // or an HTTP digest, looked at then), and the connection stays under
        // the request's time limit until the body is in.
        const char *why = nullptr;
        if (const guint status = OnvifSide::EarlyRefusal(msg, why); status != 0) {
            Unlist(w);
            Refuse(msg, status, why, "POST");
            return;
        }
        g_signal_connect(msg, "got-body",
                         G_CALLBACK(+[](SoupServerMessage *, gpointer p) { Unlist(static_cast<Waiting *>(p)); }), w);
        return;
    }
    Unlist(w);
    // Ranges are answered here (Answer), not by libsoup. Without validators to
    // compare, a request with If-Range gets the whole body.
    SoupMessageHeaders *req = soup_server_message_get_request_headers(msg);
    if (const char *range = soup_message_headers_get_one(req, "Range")) {
        if (soup_message_headers_get_one(req, "If-Range") == nullptr)
            g_object_set_data_full(G_OBJECT(msg), kRangeKey, g_strdup(range), g_free);
        soup_message_headers_remove(req, "Range");
    }
    // Refused before a byte of a body is read: no request here takes one but a
    // WebRTC viewer's, bounded.
    const char *method = soup_server_message_get_method(msg);
    int camera = 0;
    std::string id;
    if (w->side->whep != nullptr && w->side->whep->Owns(g_uri_get_path(soup_server_message_get_uri(msg)), camera, id)) {
        if (!RefusedWhep(msg, id) && !w->side->users_.empty())
            w->side->Login(msg);
    } else if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        Refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET or HEAD only\n");
    else if (HasBody(msg))
        Refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "no request here takes a body\n");
    else if (!w->side->users_.empty() && !(path == "/metrics" && w->side->options_.metrics_open))
        w->side->Login(msg);
}

void HttpSide::Challenge(SoupServerMessage *msg, bool stale)
{
    SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(h, "WWW-Authenticate", logins_.DigestChallenge(stale).c_str());
    // Basic sends the password itself: only inside TLS.
    if (tls_)
        soup_message_headers_append(h, "WWW-Authenticate", HttpLogins::BasicChallenge().c_str());
    Respond(msg, SOUP_STATUS_UNAUTHORIZED, "text/plain", "a login is needed: see the server's users file\n");
}

void HttpSide::Login(SoupServerMessage *msg)
{
    std::string user;
    switch (logins_.Check(soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization"),
                          soup_server_message_get_method(msg), soup_server_message_get_uri(msg), tls_, user)) {
    case HttpLogins::Verdict::Allowed: return;
    case HttpLogins::Verdict::Missing: Challenge(msg, false); return;
    case HttpLogins::Verdict::Stale: Challenge(msg, true); return;
    case HttpLogins::Verdict::Refused:
        LogRefusedLogin("HTTP", Peer(msg), user);
        Challenge(msg, false);
        return;
    }
}

/* A SOAP request of the ONVIF device, its body read. An HTTP digest login, when
 * the client sent one, must hold; without one the envelope's token decides. */
void HttpSide::Soap(SoupServerMessage *msg, const std::string &service)
{
    bool http_user = false;
    const char *auth = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (auth != nullptr && !users_.empty()) {
        std::string user;
        switch (
            logins_.Check(auth, soup_server_message_get_method(msg), soup_server_message_get_uri(msg), tls_, user)) {
        case HttpLogins::Verdict::Allowed: http_user = true; break;
        case HttpLogins::Verdict::Stale: Challenge(msg, true); return;
        default:
            LogRefusedLogin("HTTP", Peer(msg), user);
            Challenge(msg, false);
            return;
        }
    }
    // No login of either kind: ONVIF's fault, and the digest challenge beside
    // it for the clients that log in over HTTP.
    if (onvif->Answer(msg, service, http_user, HostOf(msg), Peer(msg)))
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                    logins_.DigestChallenge(false).c_str());
}

void HttpSide::OnRequest(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query, gpointer data)
{
    auto *self = static_cast<HttpSide *>(data);
    const std::string p = path;
    int camera = 0;
    std::string id;
    if (self->whep != nullptr && self->whep->Owns(p, camera, id)) {
        self->whep->Handle(msg, camera, id, Peer(msg));
        return;
    }
    if (p == "/" || p == "/index.html") {
        self->Page(msg);
        return;
    }
    if (self->onvif != nullptr) {
        if (const std::string service = OnvifSide::ServiceOf(p); !service.empty()) {
            self->Soap(msg, service);
            return;
        }
    }
    if (p == "/metrics") {
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
        Respond(msg, SOUP_STATUS_OK, metrics::Exposition::kContentType, self->metrics ? self->metrics() : "");
        return;
    }
    if (p == "/state.json") {
        std::string body = self->state_json ? self->state_json(self->HostOf(msg)) : "{}";
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
        Respond(msg, SOUP_STATUS_OK, "application/json", body + "\n");
        return;
    }
    for (int camera : self->options_.cameras) {
        const std::string base = "/cam" + std::to_string(camera);
        if (p == base + ".mjpeg" || p == base + ".jpg") {
            self->Join(msg, camera, p == base + ".mjpeg");
            return;
        }
    }
    if (self->recordings && self->recordings(msg, p, query))
        return;
    Respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "no such page: see /\n");
}

void HttpSide::Page(SoupServerMessage *msg)
{
    // The RTSP URL with the host name the browser used, so it can be copied as is.
    const std::string host = HostOf(msg);
    std::string html = PageHtml(options_, [this, &host](int camera) { return rtsp_url ? rtsp_url(host, camera) : ""; });
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    Respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", html);
}

HttpSide::View *HttpSide::ViewOf(int camera)
{
    auto it = views_.find(camera);
    if (it != views_.end())
        return it->second;
    std::string launch =
        "appsrc name=feed ! " + encoders_.jpeg + " ! appsink name=out sync=false max-buffers=1 drop=true";
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &err);
    if (pipeline == nullptr || err != nullptr) {
        std::fprintf(stderr, "zkcam-serve: the JPEG pipeline of camera %d: %s\n", camera, err ? err->message : "?");
        g_clear_error(&err);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return nullptr;
    }
    auto *view = new View{camera, pipeline, nullptr, {}};
    view->feed = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "feed"));
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *sink, gpointer data) -> GstFlowReturn {
        auto *view = static_cast<View *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr)
            return GST_FLOW_EOS;
        GstBuffer *buf = gst_sample_get_buffer(sample);
        gsize size = gst_buffer_get_size(buf);
        gpointer bytes = g_malloc(size);
        gst_buffer_extract(buf, 0, bytes, size);
        gst_sample_unref(sample);
        auto *pic = new Picture{static_cast<HttpSide *>(g_object_get_data(G_OBJECT(sink), "zk-side")), view->camera,
                                g_bytes_new_take(bytes, size)};
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                auto *pic = static_cast<Picture *>(p);
                pic->side->Deliver(pic->camera, pic->jpeg);
                g_bytes_unref(pic->jpeg);
                delete pic;
                return G_SOURCE_REMOVE;
            },
            pic);
        return GST_FLOW_OK;
    };
    g_object_set_data(G_OBJECT(out), "zk-side", this);
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, view, nullptr);
    gst_object_unref(out);
    capture_.Configure(view->feed, Capture::Range::Full);
    capture_.AddConsumer(camera, view->feed);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    views_[camera] = view;
    return view;
}

void HttpSide::Join(SoupServerMessage *msg, int camera, bool stream)
{
    const std::string peer = Peer(msg);
    if (clients_.Full()) {
        std::printf("zkcam-serve: http client %s refused: %d clients already (--max-clients)\n", peer.c_str(),
                    clients_.max);
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Retry-After", "5");
        Respond(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain", "too many clients\n");
        return;
    }
    View *view = ViewOf(camera);
    if (view == nullptr) {
        Respond(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain", "no JPEG encoder\n");
        return;
    }
    auto *client = new Client{this, msg, camera, stream, peer};
    view->clients.insert(client);
    clients_.http++;
    std::printf("zkcam-serve: http client %s %s camera %d (%d clients)\n", peer.c_str(),
                stream ? "watching" : "taking a picture of", camera, clients_.All());
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage *, gpointer c) {
                         auto *client = static_cast<Client *>(c);
                         client->side->Leave(client);
                     }),
                     client);
    auto *headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (stream) {
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        soup_message_headers_set_content_type(headers, "multipart/x-mixed-replace", nullptr);
        soup_message_headers_replace(headers, "Content-Type",
                                     (std::string("multipart/x-mixed-replace;boundary=") + kBoundary).c_str());
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
        g_signal_connect(msg, "wrote-chunk",
                         G_CALLBACK(+[](SoupServerMessage *, gpointer c) { static_cast<Client *>(c)->written++; }),
                         client);
    } else {
        client->timeout = g_timeout_add_seconds(
            guint(options_.slave_timeout_s) + kSnapshotGraceS,
            [](gpointer c) -> gboolean {
                auto *client = static_cast<Client *>(c);
                client->timeout = 0;
                if (!client->answered) {
                    client->answered = true;
                    Respond(client->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain",
                            "no picture from the camera in time\n");
                    soup_server_message_unpause(client->msg);
                }
                return G_SOURCE_REMOVE;
            },
            client);
    }
    soup_server_message_pause(msg);
}

void HttpSide::Leave(Client *client)
{
    auto it = views_.find(client->camera);
    if (client->timeout != 0)
        g_source_remove(client->timeout);
    clients_.http--;
    std::printf("zkcam-serve: http client %s %s (%d clients)\n", client->peer.c_str(),
                client->dropped ? client->why : "left", clients_.All());
    if (it != views_.end()) {
        View *view = it->second;
        view->clients.erase(client);
        if (view->clients.empty()) {
            capture_.RemoveConsumer(view->camera, view->feed);
            gst_element_set_state(view->pipeline, GST_STATE_NULL);
            gst_object_unref(view->feed);
            gst_object_unref(view->pipeline);
            views_.erase(it);
            delete view;
        }
    }
    delete client;
}

void HttpSide::Drop(Client *client, const char *why)
{
    if (client->dropped)
        return;
    client->dropped = true;
    client->why = why;
    // The connection goes at once; libsoup then finishes the message.
    if (GSocket *sock = soup_server_message_get_socket(client->msg))
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
    soup_server_message_unpause(client->msg);
}

void HttpSide::Deliver(int camera, GBytes *jpeg)
{
    auto it = views_.find(camera);
    if (it == views_.end())
        return;
    encoded_[camera]++;
    // A copy of the set: an answered snapshot may leave the view meanwhile.
    std::set<Client *> clients = it->second->clients;
    gsize size = 0;
    const void *data = g_bytes_get_data(jpeg, &size);
    for (Client *c : clients) {
        if (c->dropped || c->answered)
            continue;
        if (!c->stream) {
            c->answered = true;
            Answer(c->msg, SOUP_STATUS_OK, "image/jpeg", static_cast<const char *>(data), size);
            soup_server_message_unpause(c->msg);
            sent_bytes_ += size;
            continue;
        }
        if (c->appended - c->written > kMaxUnsentParts) {
            Drop(c, "dropped: it did not read its live view");
            continue;
        }
        SoupMessageBody *body = soup_server_message_get_response_body(c->msg);
        std::string head = std::string("--") + kBoundary +
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        soup_message_body_append(body, SOUP_MEMORY_COPY, head.data(), head.size());
        soup_message_body_append_bytes(body, jpeg);
        soup_message_body_append(body, SOUP_MEMORY_STATIC, "\r\n", 2);
        c->appended += 3;
        sent_bytes_ += head.size() + size + 2;
        soup_server_message_unpause(c->msg);
    }
}

void HttpSide::CloseClients(const std::string &why)
{
    std::set<Client *> all;
    for (auto &[camera, view] : views_)
        all.insert(view->clients.begin(), view->clients.end());
    for (Client *c : all) {
        if (c->answered || c->dropped)
            continue;
        if (c->stream) {
            c->answered = true;
            soup_message_body_complete(soup_server_message_get_response_body(c->msg));
        } else {
            c->answered = true;
            Respond(c->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain",
                    (why.empty() ? std::string("the camera's capture ended") : why) + "\n");
        }
        soup_server_message_unpause(c->msg);
    }
}

} // namespace zkserve
