/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A board program for the launcher's tests: as the host it writes into the DMA
 * buffer and talks over /dev/mcc_userdev with a Peer of its own that plays
 * chip 1, checking every byte. Prints "board NAME ok" and exits 0, or prints
 * what went wrong and exits 1. A second instance on another board at the same
 * time must see none of this one's messages.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zkboard/zkboard.h"

using namespace std::chrono_literals;

namespace {

int fail(const char *what)
{
    std::printf("%s\n", what);
    return 1;
}

struct Attr {
    int32_t target, port, param, remote[31];
};

} // namespace

int main()
{
    const char *name = std::getenv("ZKBOARD_NAME");
    if (!name)
        return fail("no ZKBOARD_NAME");

    int dma = open("/dev/pcie_dma", O_RDWR);
    uint64_t addr = 0;
    if (dma < 0 || ioctl(dma, 0x40084401, &addr) != 0)
        return fail("no DMA buffer");
    auto *p = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, dma, 0));
    uint8_t *b = zkboard::bus::map(addr + 64, 4);
    if (p == MAP_FAILED || b == nullptr)
        return fail("no mapping");
    uint32_t token = static_cast<uint32_t>(getpid());
    std::memcpy(p + 64, &token, 4);
    if (std::memcmp(b, &token, 4) != 0)
        return fail("bus and mapping differ");

    zkboard::Peer chip1(1, 0, 77);
    int mcc = open("/dev/mcc_userdev", O_RDWR);
    Attr a{};
    a.target = 1;
    a.port = 77;
    a.param = 2;
    if (mcc < 0 || ioctl(mcc, 0x40884D01, &a) != 0)
        return fail("no conversation");
    auto req = zkboard::Message::make(1, 28, 0, {reinterpret_cast<uint8_t *>(&token), 4});
    if (write(mcc, req.bytes.data(), req.bytes.size()) != 20)
        return fail("write failed");
    auto got = chip1.receive(5s);
    if (!got || got->bytes != req.bytes)
        return fail("the peer did not get the request");
    if (!chip1.reply(33, static_cast<int32_t>(token)))
        return fail("reply failed");
    uint8_t buf[1052];
    if (read(mcc, buf, sizeof buf) != 16 || std::memcmp(buf + 12, &token, 4) != 0)
        return fail("the reply did not arrive");
    // Stay a while: another board's program running now must not reach this peer.
    if (!chip1.silent(150ms))
        return fail("a message from elsewhere arrived");
    std::printf("board %s ok\n", name);
    return 0;
}
