/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The ONVIF device on the HTTP side: its two services' paths, the bounds a
 * request must meet before its body is read, and the answer of one request,
 * with the Media service's profiles made from the server's settings.
 */
#ifndef ZK_SERVE_ONVIF_HTTP_H
#define ZK_SERVE_ONVIF_HTTP_H

#include <functional>
#include <memory>
#include <string>

#include <libsoup/soup.h>

#include "onvif.h"
#include "onvif_discovery.h"
#include "auth.h"
#include "options.h"

namespace zkserve {

class OnvifSide {
public:
    OnvifSide(const Options &options, const Users &users);
    ~OnvifSide();

    /* "device" or "media" for the services' paths, else empty. */
    static std::string ServiceOf(const std::string &path);
    /* In got-headers: a POST of a SOAP envelope with a length within the
     * bound (0), or the status it is refused with before its body is read,
     * and why. */
    static guint EarlyRefusal(SoupServerMessage *msg, const char *&why);
    /* Answers one request whose body has been read. http_user: the client
     * passed the HTTP side's digest login; host: the name it used. True
     * when no credentials came: the HTTP side adds its digest challenge. */
    bool Answer(SoupServerMessage *msg, const std::string &service, bool http_user, const std::string &host,
                const std::string &peer);

    /* The URLs the Media service hands out, for a host name; the snapshot's
     * empty without HTTP. */
    std::function<std::string(const std::string &host, int camera, bool sub)> rtsp_url;
    std::function<std::string(const std::string &host, int camera)> snapshot_url;
    /* The device service's URL at a host name. */
    std::function<std::string(const std::string &host)> device_url;

    /* WS-Discovery on the bound address; false and why when it cannot listen. */
    bool StartDiscovery(std::string &why);
    int DiscoveryPort() const { return discovery_ ? discovery_->Port() : 0; }
    bool DiscoveryMulticast() const { return discovery_ && discovery_->Multicast(); }
    std::string DiscoveryInterfaces() const { return discovery_ ? discovery_->GroupInterfaces() : ""; }
    void StopDiscovery();

    /* Tokens refused since the start. */
    uint64_t Refused() const { return refused_; }

private:
    onvif::Site SiteFor(const std::string &host) const;

    const Options &options_;
    const Users &users_;
    onvif::Service service_;
    std::unique_ptr<onvif::Discovery> discovery_;
    uint64_t refused_ = 0;
};

} // namespace zkserve

#endif
