/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Refused logins in the server's lines: who was refused (the peer's address,
 * the user name it gave, if any) and over which protocol; never a password.
 * Said at most a few times in a while, so that someone trying passwords cannot
 * flood the journal: the refusals not said are counted in the next line.
 */
#ifndef ZK_SERVE_REFUSALS_H
#define ZK_SERVE_REFUSALS_H

#include <string>

namespace zkserve {

/* A login refused (401); main loop only. protocol: "RTSP" or "HTTP"; user may
 * be empty (none given). */
void LogRefusedLogin(const char *protocol, const std::string &address, const std::string &user);

} // namespace zkserve

#endif
