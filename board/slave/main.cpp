/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zk-slave: the slave chip's firmware on the virtual board (see zkslave/firmware.h
 * and --help); the program only parses its command line, sets up its signals and serves.
 */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "zk_version.h"
#include "zkslave/firmware.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int)
{
    g_stop.store(true);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(ZK_VERSION_TEXT("zk-slave"), stdout);
        return 0;
    }
    std::string error;
    bool help = false;
    auto opt = zkslave::parse_options(argc, argv, error, help);
    if (help) {
        std::fputs(zkslave::usage_text(), stdout);
        return 0;
    }
    if (!opt) {
        std::fprintf(stderr, "zk-slave: %s\n%s", error.c_str(), zkslave::usage_text());
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return zkslave::serve(*opt, g_stop);
}
