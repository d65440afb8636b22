/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif_discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zkserve::onvif {
namespace {

// Answers WS-Discovery probes over UDP and announces the device to a multicast group, all from
// GLib's main loop. Start binds the unicast socket, collects the interfaces, joins the group where
// the bind allows it, attaches a source per socket and sends Hello; Stop sends Bye before it takes
// these down. OnReadable parses the waiting datagrams, asks Allowed for a token and answers from
// the unicast socket. Hello, Bye and ProbeMatches share one message counter, and the interfaces
// read in Start serve both the announcements and the addresses in answers.
constexpr const char *kGroup = "239.255.255.250";
constexpr int kGroupPort = 3702;
// A probe is at most this long; anything longer is not read.
constexpr size_t kMaxDatagram = 8192;
// Answers at once, then a second.
constexpr double kBurst = 20, kPerSecond = 10;

// A test on the text alone: nothing is resolved, so a host name is not taken for loopback.
bool Loopback(const std::string &bind)
{
    return bind.rfind("127.", 0) == 0 || bind == "::1";
}
bool Wildcard(const std::string &bind)
{
    return bind == "0.0.0.0" || bind == "::";
}
bool V6(const std::string &bind)
{
    return bind.find(':') != std::string::npos;
}

// The socket is only a handle for the ioctl and carries no traffic. 0 stands for an MTU that could
// not be read.
int Mtu(const char *name)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    const int mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
    close(fd);
    return mtu;
}

} // namespace

std::vector<Interface> BoundInterfaces(const std::string &bind)
{
    std::vector<Interface> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    // getifaddrs lists an interface once per address, the MAC in an AF_PACKET entry and the IPv4
    // address in an AF_INET one. This first pass keeps the MACs by name so that the second can
    // join the two.
    std::map<std::string, std::string> macs;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        char mac[24];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        macs[i->ifa_name] = mac;
    }
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // An entry may have no address at all, so the null test must come before the family is
        // read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, addr, sizeof addr);
        const bool lo = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // A wildcard takes all but loopback, a loopback bind takes loopback only, and any other
        // must equal the address as text. An interface with two IPv4 addresses gives two entries
        // under a wildcard.
        const bool wanted = Wildcard(bind) ? !lo : Loopback(bind) ? lo : bind == addr;
        if (!wanted)
            continue;
        Interface f;
        f.name = i->ifa_name;
        f.address = addr;
        f.mac = macs.count(f.name) ? macs[f.name] : "";
        f.mtu = Mtu(i->ifa_name);
        if (i->ifa_netmask != nullptr)
            f.prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        out.push_back(f);
    }
    freeifaddrs(list);
    return out;
}

Discovery::Discovery(const Identity &identity, std::string bind, int port,
                     std::function<std::string(const std::string &address)> xaddrs)
    : identity_(identity), bind_(std::move(bind)), port_(port), xaddrs_(std::move(xaddrs))
{
}

Discovery::~Discovery()
{
    // The sources hold a bare pointer to this object, so they must be gone before it is. After an
    // earlier Stop there is nothing left to do.
    Stop();
}

bool Discovery::Start(std::string &why)
{
    GError *err = nullptr;
    const GSocketFamily family = V6(bind_) ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4;
    unicast_ = g_socket_new(family, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err);
    // Each step gives null when the one before it failed, so the single test of bound covers them
    // all. Text that is no numeric address leaves err null, hence the "bad address" below.
    GInetAddress *ia = unicast_ ? g_inet_address_new_from_string(bind_.c_str()) : nullptr;
    GSocketAddress *sa = ia ? g_inet_socket_address_new(ia, guint16(port_)) : nullptr;
    if (ia != nullptr)
        g_object_unref(ia);
    const bool bound = sa != nullptr && g_socket_bind(unicast_, sa, FALSE, &err);
    if (sa != nullptr)
        g_object_unref(sa);
    if (!bound) {
        why = "cannot listen for WS-Discovery on " + bind_ + " port " + std::to_string(port_) + ": " +
            (err ? err->message : "bad address");
        g_clear_error(&err);
        // joined_ is still false here, so this closes the socket without a Bye.
        Stop();
        return false;
    }
    // Port 0 lets the kernel choose. The real port is read back before the test against kGroupPort
    // below and for Port().
    if (GSocketAddress *local = g_socket_get_local_address(unicast_, nullptr)) {
        port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
    }
    interfaces_ = BoundInterfaces(bind_);
    // The group only on binds that reach a network, over IPv4.
    if (!Loopback(bind_) && !V6(bind_)) {
        // A wildcard bind on the group's port takes the group's datagrams on
        // its own socket; any other listens on the group's address besides.
        GSocket *m = unicast_;
        // A wildcard on 3702 gives false; a wildcard on 3703, or a single address on 3702, gives
        // true.
        const bool own = !(Wildcard(bind_) && port_ == kGroupPort);
        bool ok = true;
        if (own) {
            m = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err);
            GInetAddress *group = g_inet_address_new_from_string(kGroup);
            GSocketAddress *gsa = g_inet_socket_address_new(group, kGroupPort);
            // TRUE lets other programs on this machine listen on the group's port too.
            ok = m != nullptr && g_socket_bind(m, gsa, TRUE, &err);
            g_object_unref(gsa);
            g_object_unref(group);
        }
        const int fd = ok ? g_socket_get_fd(m) : -1;
        int off = 0;
        // Only the groups this socket joined, not every group of the machine.
        ok = ok && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0;
        // One successful join is enough; an interface that refuses is passed over.
        int joined = 0;
        for (const Interface &i : interfaces_) {
            if (!ok)
                break;
            ip_mreqn req{};
            inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
            inet_pton(AF_INET, i.address.c_str(), &req.imr_address);
            req.imr_ifindex = int(if_nametoindex(i.name.c_str()));
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0)
                joined++;
        }
        // Not fatal: Start goes on with the unicast socket, and joined_ stays false, which
        // silences Announce. m is released only when it is a socket of its own, as otherwise it is
        // unicast_.
        if (!ok || joined == 0) {
            std::printf("zkcam-serve: WS-Discovery: no multicast group joined on %s (%s); directed probes only\n",
                        Wildcard(bind_) ? "any interface" : bind_.c_str(),
                        err ? err->message : "no interface to join it on");
            g_clear_error(&err);
            if (own && m != nullptr)
                g_object_unref(m);
        } else {
            joined_ = true;
            // Null when the unicast socket serves the group too, so that it gets one source below
            // and is closed once in Stop.
            multicast_ = own ? m : nullptr;
            // Announcements leave by the unicast socket; a TTL of 1 keeps them on the local link.
            g_socket_set_multicast_ttl(unicast_, 1);
        }
    }
    for (GSocket *s : {unicast_, multicast_}) {
        if (s == nullptr)
            continue;
        // OnReadable reads until an error ends its loop, so a blocking socket would hang the main
        // loop once its queue is empty.
        g_socket_set_blocking(s, FALSE);
        GSource *src = g_socket_create_source(s, G_IO_IN, nullptr);
        g_source_set_callback(src, G_SOURCE_FUNC(OnReadable), this, nullptr);
        // The main context takes its own reference; the one kept in sources_ is dropped in Stop.
        g_source_attach(src, nullptr);
        sources_.push_back(src);
    }
    Announce(true);
    return true;
}

void Discovery::Stop()
{
    // Bye has to go first, while the socket is open and joined_ still true.
    if (unicast_ != nullptr)
        Announce(false);
    for (GSource *s : sources_) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    sources_.clear();
    joined_ = false;
    for (GSocket **s : {&unicast_, &multicast_}) {
        if (*s != nullptr) {
            g_socket_close(*s, nullptr);
            g_object_unref(*s);
        }
        *s = nullptr;
    }
}

std::string Discovery::GroupInterfaces() const
{
    std::string names;
    for (const Interface &i : joined_ ? interfaces_ : std::vector<Interface>{})
        names += (names.empty() ? "" : ", ") + i.name;
    return names;
}

std::string Discovery::AllXAddrs() const
{
    // A wildcard is no address a client can call, so it becomes one URL per interface, separated
    // by spaces.
    if (!Wildcard(bind_))
        return xaddrs_(bind_);
    std::string all;
    for (const Interface &i : interfaces_)
        all += (all.empty() ? "" : " ") + xaddrs_(i.address);
    return all;
}

/* Hello or Bye to the group, once on each bound interface. */
void Discovery::Announce(bool hello)
{
    if (!joined_)
        return;
    const int fd = g_socket_get_fd(unicast_);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kGroupPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    for (const Interface &i : interfaces_) {
        ip_mreqn via{};
        inet_pton(AF_INET, i.address.c_str(), &via.imr_address);
        via.imr_ifindex = int(if_nametoindex(i.name.c_str()));
        // Chooses the interface the next send leaves by; without it the routing table would pick
        // one for every message. Hello then names only the address valid on that interface.
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
            continue;
        const std::string msg = hello ? discovery::Hello(identity_, xaddrs_(i.address), ++message_number_)
                                      : discovery::Bye(identity_, ++message_number_);
        if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
            std::printf("zkcam-serve: WS-Discovery: cannot send %s on %s: %s\n", hello ? "Hello" : "Bye",
                        i.name.c_str(), std::strerror(errno));
    }
}

bool Discovery::Allowed()
{
    // A token bucket: with none left, 0.25 s of quiet adds 2.5, so two answers pass and 0.5 stays.
    // The cap means a long silence earns no more than kBurst. The first call has no interval to
    // credit and uses the initial tokens_.
    const gint64 now = g_get_monotonic_time();
    if (last_ != 0)
        tokens_ = std::min(kBurst, tokens_ + double(now - last_) / 1e6 * kPerSecond);
    // Moved on even when the answer is refused, because the time up to now has already been
    // credited.
    last_ = now;
    if (tokens_ < 1)
        return false;
    tokens_ -= 1;
    return true;
}

gboolean Discovery::OnReadable(GSocket *socket, GIOCondition, gpointer data)
{
    auto *self = static_cast<Discovery *>(data);
    // The extra byte tells a full datagram from a cut one: 8192 bytes pass, while 9000 arrive as
    // 8193 and fail the length test.
    char buf[kMaxDatagram + 1];
    // At most 16 datagrams a call, so a flood cannot hold the main loop; what is left makes the
    // source fire again.
    for (int n = 0; n < 16; n++) {
        GSocketAddress *from = nullptr;
        GError *err = nullptr;
        const gssize got = g_socket_receive_from(socket, &from, buf, sizeof buf, nullptr, &err);
        g_clear_error(&err);
        if (got < 0)
            break;
        // Longer than kMaxDatagram: cut, and refused as such.
        discovery::Probe probe;
        const bool read = size_t(got) <= kMaxDatagram &&
            discovery::ReadProbe(std::string_view(buf, size_t(got)), Scopes(self->identity_), probe).empty();
        // Allowed spends a token, so it comes last: unreadable or unmatched datagrams cost
        // nothing.
        if (read && probe.matches && from != nullptr && self->Allowed()) {
            const std::string answer =
                discovery::ProbeMatches(self->identity_, self->AllXAddrs(), probe.message_id, ++self->message_number_);
            // Always from the unicast socket: its source is the bound address.
            g_socket_send_to(self->unicast_, from, answer.data(), answer.size(), nullptr, nullptr);
        }
        if (from != nullptr)
            g_object_unref(from);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace zkserve::onvif
