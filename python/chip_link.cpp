/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The chip's lock and the link's bring-up, once per process. */
#include "chip_link.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "console.h"
#include "devices.h"
#include "dma_claim.h"
#include "errors.h"
#include "library_calls.h"
#include "sample_pciv_host.h"
#include "zk_chip_lock.h"

namespace zkpy {

namespace {

Chips g_chips;
/* MediaLibInit's result, kept by the call itself: a call that its caller left
 * (Ctrl+C) may still bring the link up, and it succeeds once per process. */
std::shared_ptr<std::atomic<int>> g_init = std::make_shared<std::atomic<int>>(0);

[[noreturn]] void chip_busy(const std::string &why)
{
    Failure f{errors().chip_busy, why, -1, {}};
    int chip = -1, pid = -1;
    char name[64] = "";
    if (std::sscanf(why.c_str(), "chip %d is in use by PID %d (%63[^)])", &chip, &pid, name) >= 2) {
        f.pid = pid;
        f.program = name;
    }
    throw f;
}

} // namespace

void bring_up(double timeout)
{
    if (g_chips.up)
        return;
    require_devices();
    // One program per chip: another one's requests would take this one's replies.
    char why[160];
    if (zk_chip_lock_slave(why, sizeof why) != 0)
        chip_busy(why);
    claim_dma_for_camera();
    auto init = g_init;
    auto ids = std::make_shared<std::array<int32_t, 34>>();
    std::string console = run(
        "the link to come up",
        [init, ids] {
            if (init->load() != 1)
                init->store(MediaLibInit());
            int32_t count = 0;
            if (SamplePcivEnumChip(&(*ids)[0], &(*ids)[2], &count) != 0 || count < 1)
                (*ids)[2] = -1;
        },
        timeout);
    if (init->load() != 1)
        fail(errors().link_down,
             "the link to the slave chip did not come up (MediaLibInit returned " + std::to_string(init->load()) +
                 "): " + last_line(console));
    g_chips.up = true;
    g_chips.host = (*ids)[0];
    g_chips.slave = (*ids)[2];
}

const Chips &chips()
{
    return g_chips;
}

} // namespace zkpy
