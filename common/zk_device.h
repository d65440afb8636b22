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
 * closed on exec, or -1 with errno as the open left it.
 *
 * A number below 3 is held while the device is opened once more, and given back after:
 * the device is opened anew rather than duplicated, because a layer that stands in for
 * a driver (an emulation, a trace) follows opens and not copies. The numbers held are
 * distinct and below 3, so at most four opens are made. The close-on-exec flag is set
 * on the descriptor as well, for a driver that hands out an object of its own made
 * without the open's flag.
 */
inline int OpenDevice(const char *pszPath, int s32Flags)
{
    int as32Held[kFirstDeviceFd];
    int s32Held = 0;
    int fd = open(pszPath, s32Flags | O_CLOEXEC);
    while (fd >= 0 && fd < kFirstDeviceFd && s32Held < kFirstDeviceFd) {
        as32Held[s32Held++] = fd;
        fd = open(pszPath, s32Flags | O_CLOEXEC);
    }
    const int s32Err = errno;
    while (s32Held > 0)
        close(as32Held[--s32Held]);
    if (fd >= 0)
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    errno = s32Err;
    return fd;
}

} // namespace zk

#endif /* ZK_DEVICE_H */
