/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The descriptor limit as the listening sockets meet it. A client costs
 * descriptors beyond its connection (its streams' sockets, a thread's wakeup, a
 * pipeline's bus), and GLib aborts the process when it cannot make a wakeup; a
 * connection left queued because accept() failed keeps its listener ready, and
 * the main loop turning. So a connection is taken only while a margin of
 * descriptors is free, one descriptor is held in reserve to accept and refuse a
 * connection at the limit itself, and the server serves again as soon as
 * descriptors are free again.
 *
 * The HTTP side's listener is libsoup's, which stops listening for good after
 * one failed accept(): a guard looks at its socket every second, refuses what
 * waits there at the limit, and has libsoup listen on it anew when connections
 * wait while descriptors are free.
 */
#ifndef ZK_SERVE_DESCRIPTORS_H
#define ZK_SERVE_DESCRIPTORS_H

#include <string>

#include <libsoup/soup.h>
#include <sys/socket.h>

namespace zkserve {

// Descriptors kept free for the clients already served.
constexpr int kDescriptorMargin = 16;
// Connections the kernel queues for each listener, RTSP and HTTP.
constexpr int kListenBacklog = 128;

/* Opens the reserve; before listening. */
void HoldReserve();
/* Descriptors the process may still open: its soft limit less those open
 * (a large number when that cannot be known). */
int FreeDescriptors();
/* Accepts one connection waiting on a listening socket, non-blocking and
 * close-on-exec. At the limit the reserve is lent for it and at_limit set: the
 * caller refuses it with RefuseAtLimit. -1 with errno when none could be taken:
 * EAGAIN when none waits, EMFILE or ENFILE when even the reserve was gone (the
 * caller then waits a moment before it listens again). */
int AcceptConnection(int listener, sockaddr_storage &addr, bool &at_limit);
/* Sends the answer (none inside TLS), closes the connection, takes the reserve
 * again, and says so in a line at most once a second. */
void RefuseAtLimit(int fd, const char *protocol, const sockaddr_storage &addr, const std::string &answer);
/* "ADDRESS:PORT" of a peer, with the address and port; false for another family. */
bool PeerOf(const sockaddr_storage &addr, std::string &peer, std::string &ip, int &port);

class HttpGuard {
public:
    /* Looks after the listening socket the server has now. */
    HttpGuard(SoupServer *server, bool tls);
    ~HttpGuard();
    HttpGuard(const HttpGuard &) = delete;
    HttpGuard &operator=(const HttpGuard &) = delete;

private:
    static gboolean OnLook(gpointer self);

    SoupServer *server_;
    GSocket *socket_ = nullptr;
    bool tls_;
    guint watch_ = 0;
    // Connections were waiting at the last look.
    bool queued_ = false;
};

} // namespace zkserve

#endif
