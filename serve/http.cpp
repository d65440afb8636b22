/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The HTTP side: the page, live views, snapshots, the state; users and TLS. */
#include "http.h"

#include <cstdio>
#include <cstring>

#include <gst/app/gstappsink.h>

namespace zkserve {
namespace {

constexpr char kRealm[] = "zkcam-serve";
constexpr char kBoundary[] = "zkpicture";
// Parts a browser may have unread before it is dropped.
constexpr uint64_t kMaxUnsentParts = 8;
// A snapshot waits this long for its picture beyond the slave's own limit.
constexpr guint kSnapshotGraceS = 3;

std::string Peer(SoupServerMessage *msg)
{
    std::string text = soup_server_message_get_remote_host(msg) ? soup_server_message_get_remote_host(msg) : "?";
    if (GSocketAddress *a = soup_server_message_get_remote_address(msg))
        if (G_IS_INET_SOCKET_ADDRESS(a))
            text += ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)));
    return text;
}

void Respond(SoupServerMessage *msg, guint status, const char *type, const std::string &body)
{
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

std::string Escape(const std::string &text)
{
    gchar *e = g_markup_escape_text(text.c_str(), -1);
    std::string out = e;
    g_free(e);
    return out;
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

std::string HttpSide::Url() const
{
    std::string url;
    GSList *uris = server_ ? soup_server_get_uris(server_) : nullptr;
    if (uris != nullptr) {
        gchar *s = g_uri_to_string(static_cast<GUri *>(uris->data));
        url = s;
        g_free(s);
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return url;
}

bool HttpSide::Start(GTlsCertificate *tls)
{
    server_ = soup_server_new("server-header", "zkcam-serve ", "tls-certificate", tls, nullptr);
    if (!users_.empty()) {
        SoupAuthDomain *digest = soup_auth_domain_digest_new("realm", kRealm, nullptr);
        soup_auth_domain_digest_set_auth_callback(
            digest,
            +[](SoupAuthDomain *, SoupServerMessage *, const char *user, gpointer data) -> char * {
                auto *users = static_cast<const Users *>(data);
                auto it = users->find(user);
                return it == users->end() ? nullptr
                                          : soup_auth_domain_digest_encode_password(user, kRealm, it->second.c_str());
            },
            const_cast<Users *>(&users_), nullptr);
        soup_auth_domain_add_path(digest, "/");
        soup_server_add_auth_domain(server_, digest);
        g_object_unref(digest);
        // Basic sends the password itself: only inside TLS.
        if (tls != nullptr) {
            SoupAuthDomain *basic = soup_auth_domain_basic_new("realm", kRealm, nullptr);
            soup_auth_domain_basic_set_auth_callback(
                basic,
                +[](SoupAuthDomain *, SoupServerMessage *, const char *user, const char *password,
                    gpointer data) -> gboolean {
                    auto *users = static_cast<const Users *>(data);
                    auto it = users->find(user);
                    return it != users->end() && it->second == password;
                },
                const_cast<Users *>(&users_), nullptr);
            soup_auth_domain_add_path(basic, "/");
            soup_server_add_auth_domain(server_, basic);
            g_object_unref(basic);
        }
    }
    soup_server_add_handler(server_, "/", OnRequest, this, nullptr);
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
    return true;
}

void HttpSide::OnRequest(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
    auto *self = static_cast<HttpSide *>(data);
    const char *method = soup_server_message_get_method(msg);
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
        Respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "GET or HEAD only\n");
        return;
    }
    const std::string p = path;
    if (p == "/" || p == "/index.html") {
        self->Page(msg);
        return;
    }
    if (p == "/state.json") {
        std::string body = self->state_json ? self->state_json() : "{}";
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
    Respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "no such page: see /\n");
}

void HttpSide::Page(SoupServerMessage *msg)
{
    // The RTSP URL with the host name the browser used, so it can be copied as is.
    std::string host = options_.bind;
    if (const char *h = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host")) {
        GUri *uri = g_uri_parse((std::string("http://") + h + "/").c_str(), G_URI_FLAGS_NONE, nullptr);
        if (uri != nullptr) {
            if (g_uri_get_host(uri))
                host = g_uri_get_host(uri);
            g_uri_unref(uri);
        }
    }
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>zkcam-serve: the cameras</title>\n<style>\n"
        "body { margin: 0; padding: 1rem; font-family: sans-serif; background: #202124; color: #e8eaed; }\n"
        "h1 { font-size: 1.3rem; margin: 0 0 1rem; }\n"
        "main { display: grid; gap: 1rem; grid-template-columns: repeat(auto-fit, minmax(min(100%, 32rem), 1fr)); }\n"
        "figure { margin: 0; background: #303134; border-radius: 0.4rem; overflow: hidden; }\n"
        "img { display: block; width: 100%; height: auto; background: #000; }\n"
        "figcaption { padding: 0.6rem 0.8rem; line-height: 1.6; }\n"
        "code { user-select: all; word-break: break-all; background: #202124; padding: 0.1rem 0.3rem; }\n"
        "a { color: #8ab4f8; }\n"
        "</style>\n</head>\n<body>\n<h1>Cameras of the slave chip</h1>\n<main>\n";
    for (int camera : options_.cameras) {
        const std::string n = std::to_string(camera);
        const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
        html += "<figure id=\"cam" + n + "\">\n<img src=\"/cam" + n + ".mjpeg\" width=\"" +
            std::to_string(options_.width) + "\" height=\"" + std::to_string(options_.height) + "\" alt=\"camera " + n +
            ", live\">\n<figcaption><strong>Camera " + n + "</strong> &middot; " + size + " &middot; " +
            std::to_string(options_.fps) + " pictures/s<br>\nRTSP: <code>" +
            Escape(rtsp_url ? rtsp_url(host, camera) : "") + "</code><br>\n<a href=\"/cam" + n +
            ".jpg\">one picture</a> &middot; <a href=\"/cam" + n +
            ".mjpeg\">live view alone</a></figcaption>\n</figure>\n";
    }
    html += "</main>\n<p><a href=\"/state.json\">state</a></p>\n</body>\n</html>\n";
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
                stream ? "watching" : "taking a picture of", camera, clients_.rtsp + clients_.http);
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
                client->dropped ? client->why : "left", clients_.rtsp + clients_.http);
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
            soup_server_message_set_status(c->msg, SOUP_STATUS_OK, nullptr);
            soup_server_message_set_response(c->msg, "image/jpeg", SOUP_MEMORY_COPY, static_cast<const char *>(data),
                                             size);
            soup_server_message_unpause(c->msg);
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
