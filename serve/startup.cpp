/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The start-up checks: the own element, the chip's devices, the open files. */
#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <zkfront/devices.h>

namespace zkserve {
namespace {

/* The directory this program's file is in, from /proc/self/exe; empty if unknown. */
std::string OwnDir()
{
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    if (self == nullptr)
        return {};
    std::string dir = self;
    g_free(self);
    return dir.substr(0, dir.rfind('/'));
}

/* The program as the user can start it again: as it was started when that names
 * this program's file, else the file itself. */
std::string ProgramWord(const std::string &argv0)
{
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    std::string own = self ? self : argv0;
    g_free(self);
    gchar *found =
        argv0.find('/') != std::string::npos ? g_strdup(argv0.c_str()) : g_find_program_in_path(argv0.c_str());
    char *real = found ? realpath(found, nullptr) : nullptr;
    const bool same = real != nullptr && own == real;
    std::free(real);
    g_free(found);
    return same ? argv0 : own;
}

// What the server holds open besides its clients (the main loop, the capture
// process's pipes, GStreamer's and libsoup's own), and at most per client: an
// RTSP client's connection, its RTP and RTCP sockets over UDP, its share of its
// media's pipeline; a browser's connection and its view's pipeline.
constexpr rlim_t kDescriptorsBase = 64;
constexpr rlim_t kDescriptorsPerClient = 8;

} // namespace

void UseOwnElement()
{
    const std::string dir = OwnDir();
    if (dir.empty())
        return;
    const std::string plugins = dir + "/../lib/gstreamer-1.0";
    if (access((plugins + "/libgstzkpcivsrc.so").c_str(), R_OK) != 0)
        return;
    const char *before = std::getenv("GST_PLUGIN_PATH");
    const std::string path = plugins + (before != nullptr && *before != '\0' ? ":" + std::string(before) : "");
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
}

bool ChipPresent(int argc, char **argv)
{
    // The run line names the program as the user can start it again: `zkcam
    // serve` starts it as plain "zkcam-serve" from its own directory.
    const std::string program = ProgramWord(argv[0]);
    std::vector<const char *> words(argv, argv + argc);
    words[0] = program.c_str();
    zkfront_devices devices;
    if (zkfront_check_devices(nullptr, argc, words.data(), &devices) == 0)
        return true;
    zkfront_say_devices(stderr, "zkcam-serve", &devices);
    return false;
}

bool EnoughDescriptors(const Options &o)
{
    const rlim_t need = kDescriptorsBase + kDescriptorsPerClient * rlim_t(o.max_clients);
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= need)
        return true;
    if (r.rlim_max == RLIM_INFINITY || r.rlim_max >= need) {
        r.rlim_cur = need;
        if (setrlimit(RLIMIT_NOFILE, &r) == 0)
            return true;
    }
    std::fprintf(stderr,
                 "zkcam-serve: --max-clients %d needs up to %llu open files, and the limit is %llu: raise it "
                 "(ulimit -n, LimitNOFILE= of the service) or give fewer clients\n",
                 o.max_clients, (unsigned long long)need,
                 (unsigned long long)(r.rlim_max == RLIM_INFINITY ? r.rlim_cur : r.rlim_max));
    return false;
}

} // namespace zkserve
