/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The loop that serves a board's control port with the firmware's answers. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "zkslave/firmware.h"

namespace zkslave {

int serve(const Options &opt, const std::atomic<bool> &stop, std::unique_ptr<FrameSource> source)
{
    using namespace std::chrono_literals;
    std::unique_ptr<zkboard::Peer> peer;
    try {
        peer = std::make_unique<zkboard::Peer>(opt.chip, opt.host, opt.port);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zk-slave: cannot attach to the board: %s\n", e.what());
        return 1;
    }
    Firmware fw(opt, std::move(source));
    long answered = 0;
    while (!stop.load() && (opt.exit_after < 0 || answered < opt.exit_after)) {
        auto req = peer->receive(20ms);
        if (!req) {
            if (peer->silent(0ms))
                continue;
            // Readable, yet nothing to take: the conversation was closed under us.
            req = peer->receive(0ms);
            if (!req)
                break;
        }
        Echo echo = fw.answer(*req);
        // The latency is slept in slices: a stop (SIGTERM) during it ends the firmware
        // at once, the echo unsent, however long the latency is.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.latency_ms);
        while (!stop.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(10ms, until - std::chrono::steady_clock::now()));
        if (stop.load())
            break;
        if (opt.verbose) {
            const char *name = type_name(req->type());
            std::fprintf(stderr, "zk-slave: %u %s, %zu body bytes -> %d\n", req->type(), name ? name : "(unknown)",
                         req->body().size(), echo.retval);
        }
        if (!peer->reply(kMsgEcho, echo.retval, echo.body))
            break;
        ++answered;
    }
    return 0;
}

} // namespace zkslave
