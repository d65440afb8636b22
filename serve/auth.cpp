/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Who may use the server: the bind check, the users file, the secret files, TLS. */
#include "auth.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "same_text.h"
#include "zk_chip_lock.h"

namespace zkserve {
namespace {

constexpr char kRealm[] = "zkcam-serve";
// A login nonce is good for this long, and this many are kept.
constexpr gint64 kNonceLifetimeUs = 300 * G_TIME_SPAN_SECOND;
constexpr size_t kMaxNonces = 4096;

/* Whether the address is a loopback one; refused before anything listens. */
std::string LoopbackCheck(Options &o, bool &loopback)
{
    if (o.bind == "localhost")
        o.bind = "127.0.0.1";
    GInetAddress *addr = g_inet_address_new_from_string(o.bind.c_str());
    if (addr == nullptr)
        return "bad --bind '" + o.bind + "': a numeric IPv4 or IPv6 address, e.g. 127.0.0.1 or 0.0.0.0";
    loopback = g_inet_address_get_is_loopback(addr);
    g_object_unref(addr);
    return "";
}

} // namespace

std::string CheckBind(Options &o)
{
    bool loopback = false;
    if (auto why = LoopbackCheck(o, loopback); !why.empty())
        return why;
    if (!loopback && o.users_file.empty() && !o.no_auth)
        return "refusing to serve on " + o.bind +
            " without authentication: give --users FILE (or --no-auth to serve anyone who can reach it)";
    // A recorder finds the device where the server is meant to be reached.
    if (!o.onvif)
        o.onvif = !loopback && !o.users_file.empty() && o.http;
    return "";
}

int OpenSecret(const char *what, const std::string &path, mode_t refused, const char *fix, bool links)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links ? 0 : O_NOFOLLOW));
    struct stat st;
    if (fd < 0) {
        const int err = errno;
        if (!links && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            std::fprintf(stderr, "zkcam-serve: the %s %s is a symbolic link: give the file itself\n", what,
                         path.c_str());
        else
            std::fprintf(stderr, "zkcam-serve: the %s %s: %s\n", what, path.c_str(), std::strerror(err));
        return -1;
    }
    const unsigned me = unsigned(geteuid());
    std::string why;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = std::string("is ") + zk_chip_lock_kind(st.st_mode) + ", not a regular file";
    else if (st.st_uid != me && st.st_uid != 0)
        why = "belongs to uid " + std::to_string(st.st_uid) + ", not to the server's user (uid " + std::to_string(me) +
            ") or root: whoever owns it chooses the server's secrets";
    if (why.empty() && (st.st_mode & refused) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        why = std::string("can be read by others (mode ") + mode + "): " + fix + " " + path;
    }
    if (why.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        why = std::strerror(errno);
    if (!why.empty()) {
        std::fprintf(stderr, "zkcam-serve: the %s %s %s\n", what, path.c_str(), why.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// A users file longer than this is not one.
constexpr size_t kMaxUsersFile = 1 << 20;

bool ReadSecret(const char *what, const std::string &path, const char *fix, size_t max, std::string &text)
{
    const int fd = OpenSecret(what, path, 077, fix, false);
    if (fd < 0)
        return false;
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= max)
        text.append(buf, size_t(n));
    const int err = errno;
    close(fd);
    if (n < 0) {
        std::fprintf(stderr, "zkcam-serve: cannot read the %s %s: %s\n", what, path.c_str(), std::strerror(err));
        return false;
    }
    if (text.size() > max) {
        std::fprintf(stderr, "zkcam-serve: the %s %s is longer than %zu bytes\n", what, path.c_str(), max);
        return false;
    }
    return true;
}

bool ReadUsers(const std::string &path, Users &users)
{
    std::string text;
    if (!ReadSecret("users file", path, "it holds passwords; chmod 600", kMaxUsersFile, text))
        return false;
    int line_no = 0;
    for (size_t from = 0; from < text.size();) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos)
            to = text.size();
        std::string line = text.substr(from, to - from);
        from = to + 1;
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            // The line itself is a secret: only its number.
            std::fprintf(stderr, "zkcam-serve: the users file %s, line %d: not user:password\n", path.c_str(), line_no);
            return false;
        }
        users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (users.empty()) {
        std::fprintf(stderr, "zkcam-serve: the users file %s has no user\n", path.c_str());
        return false;
    }
    return true;
}

void ReloadUsers(const std::string &path, Users &users,
                 const std::function<void(const Users &before, const Users &now)> &replace)
{
    if (path.empty()) {
        std::printf("zkcam-serve: SIGHUP: no users file to read again (no --users)\n");
        return;
    }
    Users fresh;
    if (!ReadUsers(path, fresh)) {
        std::fprintf(stderr, "zkcam-serve: SIGHUP: the users file is refused; the %zu users read before stay\n",
                     users.size());
        return;
    }
    // The HTTP side looks the users up in `users` at each login.
    if (replace)
        replace(users, fresh);
    users = std::move(fresh);
    std::printf("zkcam-serve: SIGHUP: %zu users from %s; the sessions already open stay\n", users.size(), path.c_str());
}

const char kViewerRole[] = "viewer";

GstRTSPAuth *NewRtspAuth(const Users &users, GTlsCertificate *tls)
{
    GstRTSPAuth *auth = gst_rtsp_auth_new();
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
    if (users.empty()) {
        gst_rtsp_auth_set_default_token(auth, token);
    } else {
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        for (const auto &[user, password] : users)
            gst_rtsp_auth_add_digest(auth, user.c_str(), password.c_str(), token);
    }
    gst_rtsp_token_unref(token);
    if (tls != nullptr)
        gst_rtsp_auth_set_tls_certificate(auth, tls);
    return auth;
}

void ReplaceRtspUsers(GstRTSPAuth *auth, const Users &before, const Users &now)
{
    // Added (or replaced) first, then the ones gone taken out: a user in both never misses a login.
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
    for (const auto &[user, password] : now)
        gst_rtsp_auth_add_digest(auth, user.c_str(), password.c_str(), token);
    gst_rtsp_token_unref(token);
    for (const auto &entry : before)
        if (now.count(entry.first) == 0)
            gst_rtsp_auth_remove_digest(auth, entry.first.c_str());
}

namespace {

/* Whether the certificate and its key make a TLS connection: a handshake of the
 * server's side with a client that takes any certificate, over a socket pair.
 * GIO takes a certificate and a key that do not belong together, and every
 * client's handshake would fail. Empty, or why not. */
std::string TlsHandshakeProblem(GTlsCertificate *cert)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::strerror(errno);
    GError *err = nullptr;
    GSocket *ends[2] = {g_socket_new_from_fd(sv[0], nullptr), g_socket_new_from_fd(sv[1], nullptr)};
    if (ends[0] == nullptr || ends[1] == nullptr) {
        for (int i = 0; i < 2; i++)
            ends[i] ? g_object_unref(ends[i]) : void(close(sv[i]));
        return "no socket pair for the check";
    }
    GMainContext *ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GSocketConnection *base[2] = {g_socket_connection_factory_create_connection(ends[0]),
                                  g_socket_connection_factory_create_connection(ends[1])};
    GIOStream *server = g_tls_server_connection_new(G_IO_STREAM(base[0]), cert, &err);
    GIOStream *client = server ? g_tls_client_connection_new(G_IO_STREAM(base[1]), nullptr, &err) : nullptr;
    struct Side {
        GSocket *socket;
        bool done = false;
        std::string why;
    } sides[2] = {{ends[0], false, {}}, {ends[1], false, {}}};
    std::string why;
    if (client == nullptr) {
        why = err ? err->message : "no TLS connection";
        g_clear_error(&err);
    } else {
        g_signal_connect(client, "accept-certificate",
                         G_CALLBACK(+[](GTlsConnection *, GTlsCertificate *, GTlsCertificateFlags,
                                        gpointer) -> gboolean { return TRUE; }),
                         nullptr);
        // A side that fails hangs its end up, so that the other one is not left waiting.
        auto done = +[](GObject *conn, GAsyncResult *res, gpointer data) {
            auto *side = static_cast<Side *>(data);
            GError *e = nullptr;
            if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(conn), res, &e)) {
                side->why = e ? e->message : "failed";
                g_socket_shutdown(side->socket, TRUE, TRUE, nullptr);
            }
            g_clear_error(&e);
            side->done = true;
        };
        g_tls_connection_handshake_async(G_TLS_CONNECTION(server), G_PRIORITY_DEFAULT, nullptr, done, &sides[0]);
        g_tls_connection_handshake_async(G_TLS_CONNECTION(client), G_PRIORITY_DEFAULT, nullptr, done, &sides[1]);
        bool late = false;
        GSource *t = g_timeout_source_new_seconds(10);
        g_source_set_callback(
            t,
            [](gpointer p) -> gboolean {
                *static_cast<bool *>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(t, ctx);
        while (!(sides[0].done && sides[1].done) && !late)
            g_main_context_iteration(ctx, TRUE);
        if (!late)
            g_source_destroy(t);
        g_source_unref(t);
        if (late)
            why = "no handshake within 10 s";
        else if (!sides[1].why.empty())
            why = "a client's handshake: " + sides[1].why;
        else if (!sides[0].why.empty())
            why = sides[0].why;
        // What is left of the handshakes ends with the connections.
        g_socket_shutdown(ends[0], TRUE, TRUE, nullptr);
        g_socket_shutdown(ends[1], TRUE, TRUE, nullptr);
        while (g_main_context_iteration(ctx, FALSE)) {}
    }
    if (client)
        g_object_unref(client);
    if (server)
        g_object_unref(server);
    for (int i = 0; i < 2; i++) {
        g_object_unref(base[i]);
        g_object_unref(ends[i]);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return why;
}

} // namespace

GTlsCertificate *LoadTls(const Options &o)
{
    const int key = OpenSecret("TLS key", o.tls_key, 007, "it is the server's secret; chmod o-rwx", true);
    if (key < 0)
        return nullptr;
    close(key);
    // The certificate is public, but a FIFO there would hang the start as well.
    struct stat st;
    const int cert = open(o.tls_cert.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (cert < 0 || fstat(cert, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (cert < 0)
            std::fprintf(stderr, "zkcam-serve: the TLS certificate %s: %s\n", o.tls_cert.c_str(), std::strerror(errno));
        else
            std::fprintf(stderr, "zkcam-serve: the TLS certificate %s is %s, not a regular file\n", o.tls_cert.c_str(),
                         zk_chip_lock_kind(st.st_mode));
        if (cert >= 0)
            close(cert);
        return nullptr;
    }
    close(cert);
    GError *err = nullptr;
    GTlsCertificate *tls = g_tls_certificate_new_from_files(o.tls_cert.c_str(), o.tls_key.c_str(), &err);
    if (tls == nullptr) {
        std::fprintf(stderr, "zkcam-serve: the TLS certificate or key: %s\n", err->message);
        g_clear_error(&err);
        return nullptr;
    }
    if (std::string why = TlsHandshakeProblem(tls); !why.empty()) {
        std::fprintf(stderr,
                     "zkcam-serve: the TLS certificate %s and key %s do not make a TLS connection (is the key "
                     "the certificate's?): %s\n",
                     o.tls_cert.c_str(), o.tls_key.c_str(), why.c_str());
        g_object_unref(tls);
        return nullptr;
    }
    return tls;
}

/*
 * Logins. libsoup's digest domain takes any nonce, however old, never issued
 * or used before; the server checks them itself. A nonce is the time it was
 * issued (monotonic microseconds, one value per nonce) and an HMAC-SHA-256 of
 * that time under a secret made at start: only this run of the server can
 * have issued it, and it says its age. Each issued nonce keeps the highest
 * nonce count used with it, in a bounded table: a count that does not rise (a
 * replayed header) or a nonce too old or no longer in the table is answered
 * stale=true, so that a client that knows the password simply asks again.
 */
bool HttpLogins::Start()
{
    secret_.resize(32);
    size_t got = 0;
    while (got < secret_.size()) {
        ssize_t n = getrandom(secret_.data() + got, secret_.size() - got, 0);
        if (n < 0 && errno != EINTR)
            return false;
        got += n > 0 ? size_t(n) : 0;
    }
    return true;
}

std::string HttpLogins::NonceMac(gint64 issued) const
{
    guint8 bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = guint8(uint64_t(issued) >> (56 - 8 * i));
    GHmac *hmac = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(secret_.data()), secret_.size());
    g_hmac_update(hmac, bytes, sizeof bytes);
    std::string mac = g_hmac_get_string(hmac);
    g_hmac_unref(hmac);
    return mac.substr(0, 32);
}

std::string HttpLogins::NewNonce()
{
    gint64 now = g_get_monotonic_time();
    last_nonce_ = now > last_nonce_ ? now : last_nonce_ + 1;
    // The oldest make room; those past their time go first.
    while (!nonces_.empty() &&
           (nonces_.size() >= kMaxNonces || last_nonce_ - nonces_.begin()->first > kNonceLifetimeUs))
        nonces_.erase(nonces_.begin());
    nonces_[last_nonce_] = 0;
    char time[17];
    std::snprintf(time, sizeof time, "%016llx", static_cast<unsigned long long>(last_nonce_));
    return time + NonceMac(last_nonce_);
}

namespace {

std::string Md5(const std::string &text)
{
    gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), gssize(text.size()));
    std::string out = sum;
    g_free(sum);
    return out;
}

std::string Param(GHashTable *params, const char *name)
{
    const char *v = params ? static_cast<const char *>(g_hash_table_lookup(params, name)) : nullptr;
    return v ? v : "";
}

/* The request's target as a client names it in a digest: path and query. */
bool SameTarget(GUri *uri, const std::string &named)
{
    std::string target = g_uri_get_path(uri);
    if (g_uri_get_query(uri))
        target += std::string("?") + g_uri_get_query(uri);
    if (named == target)
        return true;
    GUri *parsed = g_uri_parse_relative(uri, named.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr)
        return false;
    const bool same = std::strcmp(g_uri_get_path(parsed), g_uri_get_path(uri)) == 0 &&
        g_strcmp0(g_uri_get_query(parsed), g_uri_get_query(uri)) == 0;
    g_uri_unref(parsed);
    return same;
}

} // namespace

std::string HttpLogins::DigestChallenge(bool stale)
{
    return std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + NewNonce() + "\", qop=\"auth\", algorithm=MD5" +
        (stale ? ", stale=true" : "");
}

std::string HttpLogins::BasicChallenge()
{
    return std::string("Basic realm=\"") + kRealm + "\"";
}

HttpLogins::Verdict HttpLogins::Check(const char *auth, const char *method, GUri *uri, bool tls, std::string &user)
{
    user.clear();
    if (auth == nullptr)
        return Verdict::Missing;
    const std::string a = auth;
    // Basic, and a bearer token that is a line of the users file (USER:PASSWORD,
    // as WHEP clients send one), carry the password itself: only inside TLS.
    const bool basic = g_ascii_strncasecmp(auth, "Basic ", 6) == 0;
    if (basic || g_ascii_strncasecmp(auth, "Bearer ", 7) == 0) {
        std::string pair = a.substr(7);
        if (basic) {
            gsize n = 0;
            guchar *decoded = g_base64_decode(a.substr(6).c_str(), &n);
            pair.assign(reinterpret_cast<char *>(decoded), n);
            g_free(decoded);
        }
        auto colon = pair.find(':');
        user = colon == std::string::npos && !basic ? "" : pair.substr(0, colon);
        auto it = users_.find(user);
        if (!tls || colon == std::string::npos || it == users_.end() || !SameText(pair.substr(colon + 1), it->second))
            return Verdict::Refused;
        return Verdict::Allowed;
    }
    if (g_ascii_strncasecmp(auth, "Digest ", 7) != 0) {
        return Verdict::Refused;
    }
    GHashTable *p = soup_header_parse_param_list(auth + 7);
    user = Param(p, "username");
    const std::string nonce = Param(p, "nonce"), named = Param(p, "uri"), response = Param(p, "response"),
                      qop = Param(p, "qop"), nc = Param(p, "nc"), cnonce = Param(p, "cnonce"),
                      realm = Param(p, "realm"), algorithm = Param(p, "algorithm");
    if (p != nullptr)
        soup_header_free_param_list(p);
    auto it = users_.find(user);
    if (it == users_.end() || realm != kRealm || qop != "auth" || cnonce.empty() || nc.size() != 8 ||
        nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        (!algorithm.empty() && g_ascii_strcasecmp(algorithm.c_str(), "MD5") != 0) || nonce.size() != 48 ||
        nonce.find_first_not_of("0123456789abcdef") != std::string::npos || !SameTarget(uri, named)) {
        return Verdict::Refused;
    }
    const gint64 issued = gint64(std::strtoull(nonce.substr(0, 16).c_str(), nullptr, 16));
    if (!SameText(nonce.substr(16), NonceMac(issued))) {
        return Verdict::Refused; // never issued by this run of the server
    }
    const std::string ha1 = Md5(user + ":" + kRealm + ":" + it->second);
    const std::string ha2 = Md5(std::string(method) + ":" + named);
    if (!SameText(response, Md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2))) {
        return Verdict::Refused;
    }
    // The password is right; the nonce must still be fresh and its count rise.
    const uint64_t count = std::strtoull(nc.c_str(), nullptr, 16);
    auto entry = nonces_.find(issued);
    if (g_get_monotonic_time() - issued > kNonceLifetimeUs || entry == nonces_.end() || count <= entry->second)
        return Verdict::Stale;
    entry->second = count;
    return Verdict::Allowed;
}

} // namespace zkserve
