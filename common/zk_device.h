/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * How the library holds a descriptor of one of the chip's devices (the
 * message device, /dev/pcie_dma, /dev/pciv): never on a standard stream, so
 * that a console line printed with a stream closed cannot go to the chip, and
 * closed on exec, so that a program the process starts never holds the chip's
 * conversations. Internal to the library.
 */
#ifndef ZK_DEVICE_H
#define ZK_DEVICE_H

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zk {

/* Descriptors 0 to 2 are the standard streams, also while they are closed. */
inline constexpr int kFirstDeviceFd = 3;

/*
 * The device at pszPath opened with s32Flags: a descriptor of kFirstDeviceFd or above,
 * closed on exec, or -1 with errno as the open or the move left it.
 *
 * The device is opened once: a driver may allow one open at a time. A descriptor that
 * lands below 3 (a standard stream was closed) is moved up with F_DUPFD_CLOEXEC and its
 * low number closed; the move is a copy of the same open file, which the layers that
 * stand in for a driver (an emulation, a trace) follow. The close-on-exec flag is set on
 * the descriptor as well, for a driver that hands out an object of its own made without
 * the open's flag.
 */
inline int OpenDevice(const char *pszPath, int s32Flags)
{
    int fd = open(pszPath, s32Flags | O_CLOEXEC);
    if (fd >= 0 && fd < kFirstDeviceFd) {
        const int s32High = fcntl(fd, F_DUPFD_CLOEXEC, kFirstDeviceFd);
        const int s32Err = errno;
        close(fd);
        errno = s32Err;
        fd = s32High;
    }
    if (fd >= 0)
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

} // namespace zk

#endif /* ZK_DEVICE_H */
