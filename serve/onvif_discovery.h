/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * WS-Discovery for the ONVIF device, in the server's main loop: a UDP socket
 * on the bound address for directed probes, and, where the bind reaches
 * beyond loopback over IPv4, the multicast group 239.255.255.250:3702 joined
 * on the bound interfaces only. Hello when it starts and Bye when it stops go
 * to the group on those interfaces; a ProbeMatch goes to the prober alone.
 * Answers are rate-limited: a probe is small and its answer is not.
 */
#ifndef ZK_SERVE_ONVIF_DISCOVERY_H
#define ZK_SERVE_ONVIF_DISCOVERY_H

#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "onvif.h"

namespace zkserve::onvif {

/* The IPv4 interfaces a bind reaches: the one holding the address, every
 * interface that is up for a wildcard, the loopback one for a loopback
 * address. */
std::vector<Interface> BoundInterfaces(const std::string &bind);

class Discovery {
public:
    /* xaddrs(address): the device service's URL at a local address. */
    Discovery(const Identity &identity, std::string bind, int port,
              std::function<std::string(const std::string &address)> xaddrs);
    ~Discovery();
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    /* Opens the sockets and says Hello; false and why when it cannot. */
    bool Start(std::string &why);
    /* Says Bye and closes them. */
    void Stop();

    int Port() const { return port_; }
    bool Multicast() const { return joined_; }
    /* The interfaces the group is joined on, comma-separated. */
    std::string GroupInterfaces() const;

private:
    static gboolean OnReadable(GSocket *socket, GIOCondition, gpointer self);
    void Announce(bool hello);
    std::string AllXAddrs() const;
    bool Allowed();

    const Identity &identity_;
    std::string bind_;
    int port_;
    std::function<std::string(const std::string &)> xaddrs_;
    GSocket *unicast_ = nullptr, *multicast_ = nullptr;
    bool joined_ = false;
    std::vector<GSource *> sources_;
    std::vector<Interface> interfaces_;
    uint64_t message_number_ = 0;
    double tokens_ = 20;
    gint64 last_ = 0;
};

} // namespace zkserve::onvif

#endif
