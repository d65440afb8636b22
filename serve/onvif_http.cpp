/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "onvif_http.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "refusals.h"
#include "zk_version.h"

namespace zkserve {
namespace {

/* The endpoint of this device: the same on each run of the server on this
 * machine at this address and port, and no other. */
onvif::Identity MakeIdentity(const Options &o)
{
    onvif::Identity id;
    std::string machine;
    std::ifstream f("/etc/machine-id");
    std::getline(f, machine);
    // Without a readable machine id the host name stands in, and the UUID then changes when the
    // host is renamed.
    if (machine.empty())
        machine = g_get_host_name();
    // Clients know the device by this UUID, so a change to the wording or order of this text makes
    // it a new device to them.
    id.uuid = onvif::NameUuid("zkcam-serve " + machine + " " + o.bind + " " + std::to_string(o.http_port));
    // The serial number: part of that, not the machine's id itself.
    id.serial = id.uuid.substr(9, 8) + id.uuid.substr(18, 4);
    id.firmware = ZK_VERSION;
    id.hostname = g_get_host_name();
    return id;
}

} // namespace

OnvifSide::OnvifSide(const Options &options, const Users &users)
    : options_(options), users_(users), service_(MakeIdentity(options), users)
{
}

OnvifSide::~OnvifSide()
{
    StopDiscovery();
}

std::string OnvifSide::ServiceOf(const std::string &path)
{
    // The whole path must match; a trailing slash already makes it no service.
    if (path == "/onvif/device_service")
        return "device";
    if (path == "/onvif/media_service")
        return "media";
    return "";
}

guint OnvifSide::EarlyRefusal(SoupServerMessage *msg, const char *&why)
{
    if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0) {
        why = "POST a SOAP envelope here\n";
        return SOUP_STATUS_METHOD_NOT_ALLOWED;
    }
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    // Must come before the length is read: libsoup reports 0 for a chunked body, which would pass
    // the bound below.
    if (soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH) {
        why = "a SOAP envelope with its Content-Length\n";
        return SOUP_STATUS_LENGTH_REQUIRED;
    }
    if (soup_message_headers_get_content_length(h) > goffset(onvif::kMaxEnvelopeBytes)) {
        why = "a SOAP envelope of at most 32768 bytes\n";
        return SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE;
    }
    return 0;
}

onvif::Site OnvifSide::SiteFor(const std::string &host) const
{
    onvif::Site site;
    site.device_xaddr = device_url ? device_url(host) : "";
    // Swaps the last path segment: .../onvif/device_service becomes .../onvif/media_service.
    site.media_xaddr = site.device_xaddr.substr(0, site.device_xaddr.rfind('/') + 1) + "media_service";
    site.tls = !options_.tls_cert.empty();
    // Logins as the rest of the server has them: none without users.
    site.authentication = !users_.empty();
    site.interfaces = onvif::BoundInterfaces(options_.bind);
    // Main stream first, then sub: cameras 0 and 1 give 0 main, 0 sub, 1 main, 1 sub.
    for (int camera : options_.cameras)
        for (bool sub : {false, true}) {
            onvif::Stream s;
            s.camera = camera;
            s.sub = sub;
            s.codec = options_.codec;
            s.width = sub ? options_.sub_width : options_.width;
            s.height = sub ? options_.sub_height : options_.height;
            s.fps = sub ? options_.sub_fps : options_.fps;
            s.bitrate_kbps = sub ? options_.sub_bitrate_kbps : options_.bitrate_kbps;
            s.quality = options_.jpeg_quality;
            // As many pictures as one second holds: 30 at 30 pictures per second.
            s.gop = s.fps;
            s.rtsp_url = rtsp_url ? rtsp_url(host, camera, sub) : "";
            s.snapshot_url = snapshot_url ? snapshot_url(host, camera) : "";
            site.streams.push_back(s);
        }
    return site;
}

bool OnvifSide::Answer(SoupServerMessage *msg, const std::string &service, bool http_user, const std::string &host,
                       const std::string &peer)
{
    GBytes *body = nullptr;
    SoupMessageBody *b = soup_server_message_get_request_body(msg);
    body = soup_message_body_flatten(b);
    gsize n = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(body, &n));
    // An empty body can come back as a null pointer, so "" replaces it. The view does not copy, so
    // body is released only after Handle returns. The clock's microseconds become whole seconds.
    const onvif::Answer a = service_.Handle(service, std::string_view(data ? data : "", n), http_user, SiteFor(host),
                                            g_get_real_time() / 1000000);
    g_bytes_unref(body);
    if (a.refused) {
        refused_++;
        LogRefusedLogin("ONVIF", peer, a.refused_user);
    }
    soup_server_message_set_status(msg, guint(a.status), nullptr);
    // Copied because a, and its body with it, ends with this call.
    soup_server_message_set_response(msg, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY, a.body.data(),
                                     a.body.size());
    return a.want_login;
}

bool OnvifSide::StartDiscovery(std::string &why)
{
    // A Discovery still running is destroyed by this assignment, so its port is free before Start
    // binds again. Start sends Hello at once, so device_url has to be set before this call for
    // Hello to carry a URL.
    discovery_ = std::make_unique<onvif::Discovery>(
        service_.identity(), options_.bind, options_.discovery_port,
        [this](const std::string &address) { return device_url ? device_url(address) : ""; });
    if (!discovery_->Start(why)) {
        // With no object left, DiscoveryPort and the other getters report 0, false and empty.
        discovery_.reset();
        return false;
    }
    return true;
}

void OnvifSide::StopDiscovery()
{
    // Harmless when discovery never started or has already stopped; the destructor relies on this.
    if (discovery_)
        discovery_->Stop();
    discovery_.reset();
}

} // namespace zkserve
