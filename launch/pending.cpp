/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The launcher's side of the calls in progress (zklaunch/pending.h). */
#include "zklaunch/pending.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zklaunch/files.h"

namespace zklaunch {

bool make_pending(const std::string &trace, Pending &p, std::string &why)
{
    p.fd = new_file_beside(trace, ".pending", O_RDWR, 0600, p.path, why);
    if (p.fd < 0)
        return false;
    // Every page allocated now: a page the file system cannot give when a layer first
    // writes to it would kill the program with SIGBUS.
    int err;
    while ((err = posix_fallocate(p.fd, 0, static_cast<off_t>(kPendingSize))) == EINTR)
        ;
    if (err != 0) {
        why = "cannot make room for " + p.path + " (" + std::to_string(kPendingSize / 1024) +
            " KiB): " + std::strerror(err);
        close(p.fd);
        unlink(p.path.c_str());
        p.fd = -1;
        return false;
    }
    return true;
}

int flush_pending(Pending &p, int trace_fd)
{
    if (p.fd < 0)
        return 0;
    void *m = mmap(nullptr, kPendingSize, PROT_READ, MAP_SHARED, p.fd, 0);
    close(p.fd);
    p.fd = -1;
    unlink(p.path.c_str());
    if (m == MAP_FAILED)
        return 0;
    const auto *slots = static_cast<const PendingSlot *>(m);
    int lines = 0;
    for (int i = 0; i < kPendingSlots && trace_fd >= 0; i++) {
        const PendingSlot &s = slots[i];
        if (s.state.load(std::memory_order_acquire) != kSlotFull || s.len == 0 || s.len > sizeof s.line)
            continue;
        if (write(trace_fd, s.line, s.len) == static_cast<ssize_t>(s.len))
            lines++;
    }
    munmap(m, kPendingSize);
    return lines;
}

} // namespace zklaunch
