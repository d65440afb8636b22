/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Refused logins, said at most a few times in a while. */
#include "refusals.h"

#include <cstdio>

#include <glib.h>

namespace zkserve {
namespace {

// Lines about refused logins in each window; the rest are counted.
constexpr int kLinesPerWindow = 5;
constexpr gint64 kWindowUs = 10 * G_USEC_PER_SEC;
// A user name is said up to this length.
constexpr size_t kMaxUser = 64;

gint64 s_window = 0;
int s_said = 0;
unsigned s_unsaid = 0;

/* A name the peer chose, safe in a line: no control characters, no quotes. */
std::string Printable(const std::string &text)
{
    std::string out;
    for (char c : text.substr(0, kMaxUser)) {
        const auto u = static_cast<unsigned char>(c);
        out += u < 0x20 || u >= 0x7f || c == '"' || c == '\\' ? '?' : c;
    }
    if (text.size() > kMaxUser)
        out += "...";
    return out;
}

} // namespace

void LogRefusedLogin(const char *protocol, const std::string &address, const std::string &user)
{
    const gint64 now = g_get_monotonic_time();
    if (s_window == 0 || now - s_window >= kWindowUs) {
        s_window = now;
        s_said = 0;
    }
    if (s_said >= kLinesPerWindow) {
        s_unsaid++;
        return;
    }
    s_said++;
    const std::string who = user.empty() ? "no user name" : "user \"" + Printable(user) + "\"";
    const std::string more =
        s_unsaid ? ", " + std::to_string(s_unsaid) + " more refused logins not said before this one" : "";
    std::printf("zkcam-serve: %s login refused for %s (%s)%s\n", protocol, address.c_str(), who.c_str(), more.c_str());
    s_unsaid = 0;
}

} // namespace zkserve
