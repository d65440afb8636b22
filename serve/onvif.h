/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The server as an ONVIF Profile S device: its SOAP envelopes read with
 * libxml2, bounded in size and depth before a byte is parsed; the Device and
 * Media services' answers, built as XML trees; WS-Security UsernameToken
 * logins (PasswordDigest) against the server's users, each nonce taken once;
 * and SOAP 1.2 faults with ONVIF's subcodes. The WS-Discovery messages are
 * built and read here too; the sockets are onvif_discovery's. Nothing here
 * knows HTTP: the HTTP side hands a body in and sends the answer's status and
 * body back.
 */
#ifndef ZK_SERVE_ONVIF_H
#define ZK_SERVE_ONVIF_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace zkserve {
/* user -> password, from the users file (as auth.h has it). */
using Users = std::map<std::string, std::string>;
} // namespace zkserve

namespace zkserve::onvif {

// An envelope longer than this is refused unread; ONVIF requests are a few kB.
constexpr size_t kMaxEnvelopeBytes = 32 * 1024;
// Elements nested deeper than this are refused before parsing (a GetStreamUri
// with its WS-Security header is nine deep).
constexpr int kMaxDepth = 24;
// How far a token's creation time may be from the server's clock, seconds;
// a nonce is remembered this long and taken once.
constexpr int kTokenWindowS = 300;
// Nonces remembered at most; past it the oldest go, and tokens created before
// the newest of those gone are refused.
constexpr size_t kMaxNonces = 4096;

/* The bytes checked before parsing: at most max_bytes, no document type
 * declaration (so no entity can be defined), elements at most max_depth deep.
 * Empty when they pass, else why not. */
std::string CheckBounds(std::string_view xml, size_t max_bytes = kMaxEnvelopeBytes, int max_depth = kMaxDepth);

/* A WS-Security UsernameToken as the envelope carried it. */
struct Token {
    bool present = false;
    std::string user, password, password_type, nonce, created; // nonce in base64
};

/* A SOAP 1.2 envelope read: the first element of its body (the action) by
 * namespace and local name, its WS-Security token and WS-Addressing message
 * id. */
class Envelope {
public:
    Envelope();
    ~Envelope();
    Envelope(const Envelope &) = delete;
    Envelope &operator=(const Envelope &) = delete;

    /* Checks the bounds, then parses (no network, no entities); empty when
     * the bytes are a SOAP envelope with a body, else why not. */
    std::string Parse(std::string_view xml);

    std::string ns, action, message_id;
    Token token;
    /* The text of the first element of that local name under the action,
     * at any depth; empty when there is none. */
    std::string Text(const char *name) const;

private:
    struct Doc;
    std::unique_ptr<Doc> doc_;
};

/* base64(SHA-1(nonce + created + password)), nonce as raw bytes. */
std::string PasswordDigest(const std::string &raw_nonce, const std::string &created, const std::string &password);

/* Seconds since 1970 of an xs:dateTime ("2027-01-04T16:20:00Z", fractions and
 * offsets allowed); -1 when it is none. */
int64_t ParseTime(const std::string &text);

/* Checks tokens against the users and remembers their nonces. */
class TokenCheck {
public:
    enum class Result { Ok, Refused, Replayed, Expired };
    /* tls: the connection is encrypted, where a plain-text password may come. */
    Result Check(const Token &token, const Users &users, int64_t now, bool tls);

private:
    std::map<std::string, int64_t> seen_;         // nonce -> creation time
    std::multimap<int64_t, std::string> by_time_; // creation time -> nonce
    int64_t floor_ = INT64_MIN;                   // tokens created up to here are refused
};

/* One stream that a profile offers. */
struct Stream {
    int camera = 0;
    bool sub = false;
    Codec codec = Codec::H264;
    int width = 0, height = 0, fps = 0, bitrate_kbps = 0, quality = 0, gop = 0;
    std::string rtsp_url, snapshot_url; // snapshot_url empty without HTTP
};

/* One network interface as GetNetworkInterfaces shows it. */
struct Interface {
    std::string name, mac, address;
    int prefix = 0, mtu = 0;
};

/* What the device says about itself; fixed for a run. */
struct Identity {
    std::string manufacturer = "zkpciv", model = "zkcam-serve", firmware, serial, hardware = "zkpciv";
    std::string uuid; // urn:uuid:..., the endpoint reference
    std::string hostname;
    std::string name = "zkcam-serve";
};

/* The device's scopes: Profile S, a video encoder, its name and hardware. */
std::vector<std::string> Scopes(const Identity &id);

/* What one request's answers depend on, for the host name the client used. */
struct Site {
    std::string device_xaddr, media_xaddr;
    std::vector<Stream> streams; // two per camera: main, then sub
    std::vector<Interface> interfaces;
    bool tls = false;
    bool authentication = true; // false with --no-auth
};

struct Answer {
    int status = 200;         // HTTP status: 200, 400 (sender), 500 (receiver)
    bool want_login = false;  // no credentials came: the HTTP side adds its challenge
    std::string body;         // application/soap+xml
    std::string refused_user; // set when a token was refused: the line is the HTTP side's
    bool refused = false;
};

/* The Device and Media services. */
class Service {
public:
    Service(Identity identity, const Users &users) : identity_(std::move(identity)), users_(users) {}

    /* service: "device" or "media", from the path. http_user: the client
     * passed the HTTP side's digest login. now: seconds since 1970. */
    Answer Handle(const std::string &service, std::string_view body, bool http_user, const Site &site, int64_t now);

    const Identity &identity() const { return identity_; }

private:
    Identity identity_;
    const Users &users_;
    TokenCheck tokens_;
};

/* A SOAP fault as ONVIF gives it: code "Sender" or "Receiver", then ter:
 * subcodes, outermost first. */
std::string Fault(const char *code, const std::vector<const char *> &subcodes, const std::string &reason);

/* WS-Discovery (2005/04, SOAP 1.2 over UDP). */
namespace discovery {

/* A Probe read: its message id, and whether it asks for what this device is
 * (no types or NetworkVideoTransmitter/Device; every scope one of ours).
 * Empty when the bytes are a Probe, else why not. */
struct Probe {
    std::string message_id;
    bool matches = false;
};
std::string ReadProbe(std::string_view datagram, const std::vector<std::string> &scopes, Probe &probe);

/* xaddrs: the device service's URLs, space-separated. */
std::string ProbeMatches(const Identity &id, const std::string &xaddrs, const std::string &relates_to,
                         uint64_t message_number);
std::string Hello(const Identity &id, const std::string &xaddrs, uint64_t message_number);
std::string Bye(const Identity &id, uint64_t message_number);

} // namespace discovery

/* A new urn:uuid: of random bytes. */
std::string NewUuid();
/* A urn:uuid: made from a name (SHA-1, version 5), the same for each run. */
std::string NameUuid(const std::string &name);

} // namespace zkserve::onvif

#endif
