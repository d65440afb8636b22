/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A slave chip that reports a picture size of its own choosing and accepts
// every request, for the element's checks of what the slave says:
//   zk_gst_size_slave WIDTH HEIGHT
// Plays chip 1 on control port 100 of the board named by ZKBOARD_NAME; prints
// "ready" once attached, and leaves when no request came for 10 s.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zkboard/zkboard.h"

int main(int argc, char **argv)
{
    using namespace std::chrono_literals;
    if (argc != 3) {
        std::fprintf(stderr, "usage: zk_gst_size_slave WIDTH HEIGHT\n");
        return 2;
    }
    const int32_t width = static_cast<int32_t>(std::strtol(argv[1], nullptr, 0));
    const int32_t height = static_cast<int32_t>(std::strtol(argv[2], nullptr, 0));
    zkboard::Peer peer(1, 0, 100);
    std::printf("ready\n");
    std::fflush(stdout);
    while (auto req = peer.receive(10s)) {
        uint8_t body[16] = {};
        std::memcpy(body, req->body().data(), std::min<size_t>(req->body().size(), 8));
        int32_t retval = 0;
        if (req->type() == 31) { // a size read: the slave's own size
            std::memcpy(body + 8, &width, 4);
            std::memcpy(body + 12, &height, 4);
        } else if (req->type() == 28) { // a picture: its pitch
            retval = width;
        }
        if (!peer.reply(33, retval, body))
            break;
    }
    return 0;
}
