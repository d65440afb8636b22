/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Refused logins in the server's lines, from either side: each with the
 * client's address, the user name it gave and the protocol, never a password.
 * A client trying passwords cannot flood the journal: a burst of lines, then
 * one a second, and a line counting those left out.
 */
#ifndef ZK_SERVE_REFUSALS_H
#define ZK_SERVE_REFUSALS_H

#include <cstdint>
#include <map>
#include <string>

namespace zkserve {

/* protocol: "HTTP", "RTSP" or "ONVIF"; user: as the client gave it, empty for none.
 * Any thread; the count of lines left out is printed from the main loop. */
void LogRefusedLogin(const char *protocol, const std::string &address, const std::string &user);

/* Refused logins since the start, per protocol, those left out of the lines
 * too; any thread. */
std::map<std::string, uint64_t> RefusedLogins();

} // namespace zkserve

#endif
