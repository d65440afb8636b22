/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "refusals.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include <glib.h>

namespace zkserve {
namespace {

// Lines at once, then one a second.
constexpr double kBurst = 10;
constexpr double kPerSecond = 1;
// How long after the first line left out they are counted in a line.
constexpr guint kSummaryS = 10;
// The longest user name shown.
constexpr size_t kMaxName = 64;

std::mutex s_mutex;
double s_tokens = kBurst;
gint64 s_last = 0;
uint64_t s_left_out = 0;
std::map<std::string, uint64_t> s_refused; // per protocol, every one, said or not
bool s_summary_due = false;

/* The name as the client sent it, made safe for a line: printable ASCII as it
 * is, anything else (and the quote) as \xNN, cut after kMaxName. */
std::string Shown(const std::string &user)
{
    std::string out;
    for (size_t i = 0; i < user.size() && i < kMaxName; i++) {
        unsigned char c = static_cast<unsigned char>(user[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (user.size() > kMaxName)
        out += "...";
    return out;
}

gboolean Summary(gpointer)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_left_out > 0)
        std::printf("zkcam-serve: %llu more refused logins not shown (at most one a second)\n",
                    static_cast<unsigned long long>(s_left_out));
    s_left_out = 0;
    s_summary_due = false;
    return G_SOURCE_REMOVE;
}

} // namespace

void LogRefusedLogin(const char *protocol, const std::string &address, const std::string &user)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_refused[protocol]++;
    gint64 now = g_get_monotonic_time();
    if (s_last != 0)
        s_tokens = std::min(kBurst, s_tokens + double(now - s_last) / 1e6 * kPerSecond);
    s_last = now;
    if (s_tokens < 1) {
        s_left_out++;
        if (!s_summary_due) {
            s_summary_due = true;
            g_timeout_add_seconds(kSummaryS, Summary, nullptr);
        }
        return;
    }
    s_tokens -= 1;
    if (user.empty())
        std::printf("zkcam-serve: %s login refused for %s, no user name\n", protocol, address.c_str());
    else
        std::printf("zkcam-serve: %s login refused for %s, user \"%s\"\n", protocol, address.c_str(),
                    Shown(user).c_str());
}

std::map<std::string, uint64_t> RefusedLogins()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_refused;
}

} // namespace zkserve
