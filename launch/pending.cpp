/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The launcher's side of the calls in progress (zklaunch/pending.h). */
#include "zklaunch/pending.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zklaunch {

bool make_pending(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, static_cast<off_t>(kPendingSize)) == 0;
    close(fd);
    if (!ok)
        unlink(path.c_str());
    return ok;
}

int flush_pending(const std::string &path, const std::string &trace)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    void *p = mmap(nullptr, kPendingSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    unlink(path.c_str());
    if (p == MAP_FAILED)
        return 0;
    const auto *slots = static_cast<const PendingSlot *>(p);
    int out = -1, lines = 0;
    for (int i = 0; i < kPendingSlots; i++) {
        const PendingSlot &s = slots[i];
        if (s.state.load(std::memory_order_acquire) != kSlotFull || s.len == 0 || s.len > sizeof s.line)
            continue;
        if (out < 0)
            out = open(trace.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out < 0)
            break;
        if (write(out, s.line, s.len) == static_cast<ssize_t>(s.len))
            lines++;
    }
    if (out >= 0)
        close(out);
    munmap(p, kPendingSize);
    return lines;
}

} // namespace zklaunch
