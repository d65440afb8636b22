/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * How far a replay came: a file that `zkboard replay` makes for each recording it
 * replays and names in ZKREPLAY_PROGRESS, shared by the processes that replay it
 * (the launcher's child, and whatever that runs with the replay layer in it),
 * and read by the launcher once they have ended.
 */
#ifndef ZKLAUNCH_PROGRESS_H
#define ZKLAUNCH_PROGRESS_H

#include <atomic>
#include <cstdint>

namespace zklaunch {

struct ReplayProgress {
    std::atomic<int64_t> owner;     // the first process that loaded the layer (0: none did)
    std::atomic<uint64_t> furthest; // the recorded calls answered, in the process that came furthest
};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "shared between processes");

} // namespace zklaunch

#endif // ZKLAUNCH_PROGRESS_H
