/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Who may use the server, for RTSP and HTTP alike: the address it may listen on
 * without authentication, the users file with its checks and its reload, the
 * files that hold its secrets (the users file, the TLS key), the RTSP side's
 * digest users and the HTTP side's logins with their nonces.
 */
#ifndef ZK_SERVE_AUTH_H
#define ZK_SERVE_AUTH_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <sys/types.h>

#include "options.h"

namespace zkserve {

/* user -> password, from the users file. */
using Users = std::map<std::string, std::string>;

/* --bind resolved ("localhost" is 127.0.0.1) and allowed: an address other than
 * a loopback one only with --users or --no-auth. Empty, or the usage error. */
std::string CheckBind(Options &o);

/*
 * Opens a file that holds a secret of the server's (the users file, the TLS key)
 * for reading, as only the server's user or root may have made it: a regular
 * file (a FIFO or a device is never waited on), owned by the server's user or
 * by root, none of whose permission bits in `refused` are set. With `links`
 * false the file itself must not be a symbolic link. The descriptor, blocking
 * again, or -1 after a line that says why.
 */
int OpenSecret(const char *what, const std::string &path, mode_t refused, const char *fix, bool links);
/* The whole of a secret file opened as OpenSecret does (mode 077 refused, no
 * link), at most `max` bytes; false after saying why (it cannot be read, or it is
 * longer). */
bool ReadSecret(const char *what, const std::string &path, const char *fix, size_t max, std::string &text);

/* The users file: owner-only, the server's user's or root's, one user:password a
 * line, # comments. False after saying why. */
bool ReadUsers(const std::string &path, Users &users);

/* The TLS certificate and key: the key the server's user's or root's and readable
 * by nobody else (its group may, as Debian's ssl-cert has it), and the pair one that
 * serves a handshake. Null after saying why. */
GTlsCertificate *LoadTls(const Options &o);

/* SIGHUP: the users file read again, `replace` told the users before and now;
 * a file refused leaves the users as they were. */
void ReloadUsers(const std::string &path, Users &users,
                 const std::function<void(const Users &before, const Users &now)> &replace);

/* The role of every client let in, which each mount allows. */
extern const char kViewerRole[];

/* The RTSP side's authentication: digest for the users, or anyone when there
 * are none; TLS with the certificate if one is given. */
GstRTSPAuth *NewRtspAuth(const Users &users, GTlsCertificate *tls);

/* The users who may log in over RTSP from now on: `now` in place of `before`. */
void ReplaceRtspUsers(GstRTSPAuth *auth, const Users &before, const Users &now);

/*
 * The HTTP side's logins. libsoup's digest domain takes any nonce, however old,
 * never issued or used before; the server checks them itself. A nonce is the
 * time it was issued (monotonic microseconds, one value per nonce) and an
 * HMAC-SHA-256 of that time under a secret made at start: only this run of the
 * server can have issued it, and it says its age. Each issued nonce keeps the
 * highest nonce count used with it, in a bounded table: a count that does not
 * rise (a replayed header) or a nonce too old or no longer in the table is
 * answered stale=true, so that a client that knows the password simply asks
 * again. Basic only inside TLS. Main loop only.
 */
class HttpLogins {
public:
    explicit HttpLogins(const Users &users) : users_(users) {}

    /* The secret of this run; false with errno when there are no random bytes. */
    bool Start();

    enum class Verdict { Allowed, Missing, Refused, Stale };
    /* A request's Authorization header (null: none) for its method and target;
     * `user` the name it gave, for the line that refuses it. */
    Verdict Check(const char *authorization, const char *method, GUri *target, bool tls, std::string &user);

    /* The WWW-Authenticate values: digest with a fresh nonce, and basic. */
    std::string DigestChallenge(bool stale);
    static std::string BasicChallenge();

private:
    std::string NonceMac(gint64 issued) const;
    std::string NewNonce();

    const Users &users_;
    std::string secret_;
    std::map<gint64, uint64_t> nonces_;
    gint64 last_nonce_ = 0;
};

} // namespace zkserve

#endif
