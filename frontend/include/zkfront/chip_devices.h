/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the front ends (zkcam, zkv4l2, the Python module) look at before they
 * bring the link up, to say plainly that the slave chip is not there: the device
 * nodes that cannot be opened, whether this is the chip's own host, and the
 * words of the zkboard line that would run the program on the virtual board.
 * Header-only, C++, on the public headers' device paths.
 */
#ifndef ZK_CHIP_DEVICES_H
#define ZK_CHIP_DEVICES_H

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "pciv_msg.h"
#include "sample_pciv_host.h"

namespace zkfront {

/* The message device (every request) and the DMA buffer device (the pictures)
 * that cannot be opened here, each as "PATH: reason"; empty when both open (or
 * the board's emulation answers for them). */
inline std::vector<std::string> MissingChipDevices()
{
    std::vector<std::string> missing;
    for (const char *dev : {ZK_MCC_DEV_PATH, ZK_PCIE_DMA_DEV_PATH}) {
        const int fd = open(dev, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        missing.push_back(std::string(dev) + ": " + std::strerror(errno));
    }
    return missing;
}

/* This machine is an AArch64 host, as the chip's own is: a missing device there
 * means drivers that are not loaded, not a development machine. */
inline bool OnChipHostArchitecture()
{
    utsname u{};
    return uname(&u) == 0 && std::strcmp(u.machine, "aarch64") == 0;
}

/* A word of a command line for a POSIX shell: as it is when it needs no quotes,
 * else in single quotes. */
inline std::string ShellWord(const std::string &a)
{
    if (!a.empty() &&
        a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=%:,+") ==
            std::string::npos)
        return a;
    std::string q = "'";
    for (char c : a)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace zkfront

#endif
