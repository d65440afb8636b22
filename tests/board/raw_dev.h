/*
 * The emulated devices as the board's own tests reach them: raw system calls
 * on the device paths, with the request codes and records written out here
 * rather than taken from the library.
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

namespace rawdev {

constexpr unsigned long kConnect = 0x40884D01;
constexpr unsigned long kProbeTarget = 0x40884D02;
constexpr unsigned long kQueryLocal = 0x40884D04;
constexpr unsigned long kQueryRemotes = 0x40884D05;
constexpr unsigned long kDefaultAttr = 0x40884D06;
constexpr unsigned long kGetPhyAddr = 0x40084401;
constexpr std::size_t kFrameBytes = 24883200;

struct Attr {
    int32_t target;
    int32_t port;
    int32_t param;
    int32_t remote[31];
};
static_assert(sizeof(Attr) == 136 && offsetof(Attr, remote) == 12);

inline int open_mcc() { return ::open("/dev/mcc_userdev", O_RDWR); }

/* Opens and connects a message descriptor to (target, port); -1 on any failure. */
inline int connect_mcc(int target, int port)
{
    int fd = open_mcc();
    if (fd < 0)
        return -1;
    Attr a{};
    a.target = target;
    a.port = port;
    a.param = 2;
    if (::ioctl(fd, kConnect, &a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/* One header + body as the library writes it. */
inline std::vector<uint8_t> message(uint32_t target, uint32_t type, std::size_t body_len, uint8_t fill = 0)
{
    std::vector<uint8_t> m(16 + body_len, fill);
    uint32_t head[4] = {target, type, static_cast<uint32_t>(body_len), 0};
    std::memcpy(m.data(), head, sizeof head);
    for (std::size_t i = 0; i < body_len; i++)
        m[16 + i] = static_cast<uint8_t>(fill + i);
    return m;
}

/* Polls a message descriptor with plain reads, as the library does; the bytes of
 * the first message, or an empty vector after `timeout`. */
inline std::vector<uint8_t> read_within(int fd, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buf(1052);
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
