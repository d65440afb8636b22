/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The descriptor limit: the margin, the reserve, refusals at the limit, the HTTP listener's guard. */
#include "descriptors.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zkserve {
namespace {

// Connections taken from a listener in one turn of the main loop.
constexpr int kAcceptsPerTurn = 32;
// How often the HTTP listener is looked at.
constexpr guint kLookS = 1;

int s_reserve = -1;
/* Per protocol: when the last line about refusals at the limit was said, and
 * the refusals since. */
struct Said {
    gint64 at = 0;
    unsigned since = 0;
};
std::map<std::string, Said> s_said;

/* Connections queued on a listening socket, or -1. */
int Queued(int fd)
{
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return -1;
    return int(info.tcpi_unacked); // of a listening socket: its accept queue
}

} // namespace

void HoldReserve()
{
    if (s_reserve < 0)
        s_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int FreeDescriptors()
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return errno == EMFILE || errno == ENFILE ? 0 : INT_MAX;
    int open = -1; // the directory's own descriptor
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            open++;
    closedir(dir);
    return int(limit.rlim_cur) - open;
}

int AcceptConnection(int listener, sockaddr_storage &addr, bool &at_limit)
{
    at_limit = false;
    socklen_t len = sizeof addr;
    int fd = accept4(listener, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || s_reserve < 0)
        return fd;
    // The reserve makes room for this one connection, to be refused.
    close(s_reserve);
    s_reserve = -1;
    len = sizeof addr;
    fd = accept4(listener, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        HoldReserve();
        errno = e;
        return -1;
    }
    at_limit = true;
    return fd;
}

bool PeerOf(const sockaddr_storage &addr, std::string &peer, std::string &ip, int &port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(addr);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    } else {
        return false;
    }
    ip = text;
    peer = ip;
    peer += ':';
    peer += std::to_string(port);
    return true;
}

void RefuseAtLimit(int fd, const char *protocol, const sockaddr_storage &addr, const std::string &answer)
{
    // What has come is read away first: closed with unread bytes, the
    // connection would end with a reset that could overtake the answer.
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {}
    if (!answer.empty())
        (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    close(fd);
    HoldReserve();
    const gint64 now = g_get_monotonic_time();
    Said &said = s_said[protocol];
    if (said.at != 0 && now - said.at < G_USEC_PER_SEC) {
        said.since++;
        return;
    }
    said.at = now;
    std::string peer = "?", ip;
    int port = 0;
    PeerOf(addr, peer, ip, port);
    struct rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::string more = said.since ? ", " + std::to_string(said.since) + " more refused since the last line" : "";
    std::printf("zkcam-serve: %s client %s refused: too many open files (limit %llu)%s\n", protocol, peer.c_str(),
                static_cast<unsigned long long>(limit.rlim_cur), more.c_str());
    said.since = 0;
}

HttpGuard::HttpGuard(SoupServer *server, bool tls) : server_(server), tls_(tls)
{
    HoldReserve();
    GSList *sockets = soup_server_get_listeners(server);
    if (sockets != nullptr)
        socket_ = G_SOCKET(g_object_ref(sockets->data));
    g_slist_free(sockets);
    if (socket_ == nullptr)
        return;
    // libsoup listens with a queue of 10, which keeps a burst of connections
    // waiting for the kernel's retries (a second and more); the queue the RTSP
    // side has. listen() on a listening socket only sets its queue anew.
    listen(g_socket_get_fd(socket_), kListenBacklog);
    // A wakeup for a connection taken meanwhile (by the look below) must not
    // leave libsoup's accept() waiting in the main loop: it fails instead, and
    // that listener stops.
    g_socket_set_blocking(socket_, FALSE);
    watch_ = g_timeout_add_seconds(kLookS, OnLook, this);
}

HttpGuard::~HttpGuard()
{
    if (watch_ != 0)
        g_source_remove(watch_);
    if (socket_ != nullptr)
        g_object_unref(socket_);
}

gboolean HttpGuard::OnLook(gpointer data)
{
    auto *self = static_cast<HttpGuard *>(data);
    const int fd = g_socket_get_fd(self->socket_);
    const int queued = Queued(fd);
    if (queued <= 0) {
        self->queued_ = false;
        return G_SOURCE_CONTINUE;
    }
    if (FreeDescriptors() < kDescriptorMargin) {
        // At the limit: what waits is refused now, not left to time out.
        static const std::string kUnavailable =
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
            "Content-Type: text/plain\r\nContent-Length: 20\r\n"
            "Connection: close\r\n\r\ntoo many open files\n";
        for (int i = 0; i < queued && i < kAcceptsPerTurn; i++) {
            sockaddr_storage addr = {};
            bool at_limit = false;
            const int client = AcceptConnection(fd, addr, at_limit);
            if (client < 0)
                break;
            RefuseAtLimit(client, "http", addr, self->tls_ ? std::string() : kUnavailable);
        }
        self->queued_ = false;
        return G_SOURCE_CONTINUE;
    }
    // Connections waiting at two looks in a row while descriptors are free: the
    // listener has stopped. It listens on the same socket anew.
    if (self->queued_) {
        GError *err = nullptr;
        if (!soup_server_listen_socket(self->server_, self->socket_,
                                       self->tls_ ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), &err)) {
            std::fprintf(stderr, "zkcam-serve: cannot listen for HTTP again: %s\n", err->message);
            g_clear_error(&err);
        }
        self->queued_ = false;
        return G_SOURCE_CONTINUE;
    }
    self->queued_ = true;
    return G_SOURCE_CONTINUE;
}

} // namespace zkserve
