/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The calls in progress of a traced program, which a trace cannot write itself
 * when the program is killed in the middle of one: a file that the launcher
 * makes and names in ZKTRACE_PENDING, shared by the program's processes, with
 * one slot per call in progress holding the line that the call has if it never
 * returns ("= ? <unfinished ...>"). The layer fills a slot as a call begins and
 * empties it as the call returns; after the program has ended, the launcher
 * appends the lines of the slots still full to the trace (as strace writes
 * a call that a signal cut short) and removes the file. The launchers (zkboard,
 * zktrace) and the trace layer share it; the layout is theirs alone.
 */
#ifndef ZKLAUNCH_PENDING_H
#define ZKLAUNCH_PENDING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zklaunch {

struct PendingSlot {
    std::atomic<uint32_t> state; // kSlotFree, kSlotTaken while written, kSlotFull
    uint32_t len;
    char line[4088];
};
static_assert(sizeof(PendingSlot) == 4096, "one page a slot");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotTaken = 1;
constexpr uint32_t kSlotFull = 2;
/* Calls in progress at once beyond these are not followed. */
constexpr int kPendingSlots = 64;
constexpr std::size_t kPendingSize = kPendingSlots * sizeof(PendingSlot);

/* The launcher's side: the file, beside the trace at the absolute path `trace`
 * (trace + ".pending", made new as zklaunch/files.h makes a file beside one),
 * empty, and held open. */
struct Pending {
    int fd = -1;
    std::string path;
};
/* False after `why` says what is wrong. */
bool make_pending(const std::string &trace, Pending &p, std::string &why);
/* Appends the lines of the calls still in progress to the trace (trace_fd, open
 * for appending), removes and closes the file; the number of lines. */
int flush_pending(Pending &p, int trace_fd);

} // namespace zklaunch

#endif // ZKLAUNCH_PENDING_H
