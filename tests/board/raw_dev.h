/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The emulated devices as the board's own tests reach them: raw system calls
 * on the device paths, with the request codes and records of the board's
 * device contract rather than the library's.
 */
#ifndef ZKB_TESTS_RAW_DEV_H
#define ZKB_TESTS_RAW_DEV_H

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zkboard/devices.h"

namespace rawdev {

// The codes, records and paths as the board's device contract has them.
constexpr unsigned long kConnect = zkboard::dev::kMccConnect;
constexpr unsigned long kProbeTarget = zkboard::dev::kMccProbeTarget;
constexpr unsigned long kQueryLocal = zkboard::dev::kMccQueryLocal;
constexpr unsigned long kQueryRemotes = zkboard::dev::kMccQueryRemotes;
constexpr unsigned long kDefaultAttr = zkboard::dev::kMccDefaultAttr;
constexpr unsigned long kGetPhyAddr = zkboard::dev::kDmaGetPhyAddr;
constexpr std::size_t kFrameBytes = zkboard::dev::kHostFrameBytes;

struct Attr {
    int32_t target;
    int32_t port;
    int32_t param;
    int32_t remote[31];
};
static_assert(sizeof(Attr) == sizeof(zkboard::dev::MccConnAttr) &&
              offsetof(Attr, remote) == offsetof(zkboard::dev::MccConnAttr, s32RemoteId));

inline int open_mcc()
{
    return ::open(zkboard::dev::kMccPath, O_RDWR);
}

/* Opens and connects a message descriptor to (target, port); -1 on any failure. */
inline int connect_mcc(int target, int port)
{
    int fd = open_mcc();
    if (fd < 0)
        return -1;
    Attr a{};
    a.target = target;
    a.port = port;
    a.param = zkboard::dev::kMccMessagePortParam;
    if (::ioctl(fd, kConnect, &a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/* One header + body as the library writes it. */
inline std::vector<uint8_t> message(uint32_t target, uint32_t type, std::size_t body_len, uint8_t fill = 0)
{
    constexpr std::size_t kHead = zkboard::dev::kMsgHeadSize;
    std::vector<uint8_t> m(kHead + body_len, fill);
    zkboard::dev::MsgHead head{target, type, static_cast<uint32_t>(body_len), 0};
    std::memcpy(m.data(), &head, sizeof head);
    for (std::size_t i = 0; i < body_len; i++)
        m[kHead + i] = static_cast<uint8_t>(fill + i);
    return m;
}

/* Polls a message descriptor with plain reads, as the library does; the bytes of
 * the first message, or an empty vector after `timeout`. */
inline std::vector<uint8_t> read_within(int fd, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buf(zkboard::dev::kMsgMaxSize);
    do {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5);
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

} // namespace rawdev

#endif
