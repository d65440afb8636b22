/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Who may use the server: the bind check, the users file, the secret files, TLS. */
#include "auth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zkserve {
namespace {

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
    return "";
}

const char *Kind(mode_t m)
{
    if (S_ISLNK(m))
        return "a symbolic link";
    if (S_ISDIR(m))
        return "a directory";
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISSOCK(m))
        return "a socket";
    if (S_ISCHR(m) || S_ISBLK(m))
        return "a device";
    return "a regular file";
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
        why = std::string("is ") + Kind(st.st_mode) + ", not a regular file";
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

bool ReadUsers(const std::string &path, Users &users)
{
    const int fd = OpenSecret("users file", path, 077, "it holds passwords; chmod 600", false);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxUsersFile)
        text.append(buf, size_t(n));
    const int err = errno;
    close(fd);
    if (n < 0) {
        std::fprintf(stderr, "zkcam-serve: cannot read the users file %s: %s\n", path.c_str(), std::strerror(err));
        return false;
    }
    if (text.size() > kMaxUsersFile) {
        std::fprintf(stderr, "zkcam-serve: the users file %s is longer than %zu bytes\n", path.c_str(), kMaxUsersFile);
        return false;
    }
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
                         Kind(st.st_mode));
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

} // namespace zkserve
