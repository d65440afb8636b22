/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Who may use the server, for RTSP and HTTP alike: the address it may listen on
 * without authentication, the users file with its checks, and the files that
 * hold its secrets (the users file, the TLS key).
 */
#ifndef ZK_SERVE_AUTH_H
#define ZK_SERVE_AUTH_H

#include <map>
#include <string>

#include <gio/gio.h>
#include <sys/types.h>

#include "options.h"

namespace zkserve {

/* user -> password, from the users file. */
using Users = std::map<std::string, std::string>;

/* --bind resolved ("localhost" is 127.0.0.1) and allowed: an address other than
 * a loopback one only with --users or --no-auth. Empty, or the usage error. */
std::string CheckBind(Options &o);

/* What a file of this mode is, for the lines that refuse one. */
const char *Kind(mode_t m);

/*
 * Opens a file that holds a secret of the server's (the users file, the TLS key)
 * for reading, as only the server's user or root may have made it: a regular
 * file (a FIFO or a device is never waited on), owned by the server's user or
 * by root, none of whose permission bits in `refused` are set. With `links`
 * false the file itself must not be a symbolic link. The descriptor, blocking
 * again, or -1 after a line that says why.
 */
int OpenSecret(const char *what, const std::string &path, mode_t refused, const char *fix, bool links);

/* The users file: owner-only, the server's user's or root's, one user:password a
 * line, # comments. False after saying why. */
bool ReadUsers(const std::string &path, Users &users);

/* The TLS certificate and key: the key the server's user's or root's and readable
 * by nobody else (its group may, as Debian's ssl-cert has it), and the pair one that
 * serves a handshake. Null after saying why. */
GTlsCertificate *LoadTls(const Options &o);

} // namespace zkserve

#endif
