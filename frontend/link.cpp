/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The link's bring-up: the devices, the chip's lock, the stale replies, MediaLibInit. */
#include <zkfront/link.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <zkfront/chip_devices.h>

#include "pciv_msg.h"
#include "sample_pciv_host.h"
#include "zk_chip_lock.h"

namespace {

// Brings the link up in a fixed order: device nodes, chip lock, optional drain of old replies,
// then MediaLibInit through zkfront_call. Each step that fails returns its own status and a
// sentence, and the later steps are not tried. The mutex is held for the whole sequence, so a
// second thread waits and then finds g_up set. Only CallInit sets g_up, and nothing here clears
// it.
std::mutex g_up_mutex; // one bring-up at a time
// Atomic because CallInit may set it after the waiting caller has returned and released
// g_up_mutex, and zkfront_link_is_up reads it without the mutex.
std::atomic<bool> g_up{false};

struct Init {
    int32_t result = 0;
};

void CallInit(void *arg)
{
    auto *init = static_cast<Init *>(arg);
    init->result = MediaLibInit();
    if (init->result == 1)
        g_up = true; // also when its caller has stopped waiting
}

void ReleaseInit(void *arg)
{
    delete static_cast<Init *>(arg);
}

void Say(char *why, size_t size, const std::string &text)
{
    if (why != nullptr && size > 0)
        std::snprintf(why, size, "%s", text.c_str());
}

} // namespace

extern "C" {

int zkfront_link_is_up(void)
{
    return g_up ? 1 : 0;
}

int zkfront_drain_control_port(unsigned quiet_ms, unsigned max_ms)
{
    constexpr unsigned kPollMs = 10; // the library's own poll interval
    int32_t local = -1, count = 0, remote[32] = {0};
    if (SamplePcivEnumChip(&local, remote, &count) != 0 || count < 1)
        return -1;
    const int32_t slave = remote[0];
    if (PCIV_OpenMsgPort(slave, SAMPLE_PCIV_CTRL_PORT) != 0)
        return -1;
    SAMPLE_PCIV_MSG_S msg;
    int stale = 0;
    unsigned quiet = 0;
    // Ends after enough empty polls in a row: with quiet_ms 100 that is ten sleeps of 10 ms. A
    // reply after the sixth sets quiet back to 0, so ten more are needed.
    for (unsigned t = 0; t < max_ms && quiet < quiet_ms;) {
        if (PCIV_ReadMsg(slave, SAMPLE_PCIV_CTRL_PORT, &msg) == 0) {
            stale++;
            quiet = 0;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        quiet += kPollMs;
        t += kPollMs;
    }
    // Closed again because MediaLibInit opens the port itself.
    PCIV_CloseMsgPort(slave, SAMPLE_PCIV_CTRL_PORT);
    return stale;
}

zkfront_up_status zkfront_bring_up(const zkfront_up_opts *opts, char *why, size_t size,
                                   zkfront_call_status *call_status, int *drained)
{
    if (call_status != nullptr)
        *call_status = ZKFRONT_CALL_DONE;
    if (drained != nullptr)
        *drained = 0;
    std::lock_guard<std::mutex> lock(g_up_mutex);
    if (g_up)
        return ZKFRONT_UP_OK;
    // Without /dev/pcie_dma MediaLibInit would end the process: look first.
    std::string missing;
    for (const std::string &m : zkfront::MissingChipDevices())
        missing += (missing.empty() ? "" : "; ") + m;
    if (!missing.empty()) {
        Say(why, size, missing);
        return ZKFRONT_UP_NO_DEVICE;
    }
    // One program per chip: another one's requests would take this one's replies.
    char locked[256];
    // Must come before the drain, which would otherwise read away replies meant for the program
    // that holds the chip.
    if (zk_chip_lock_slave(locked, sizeof locked) != 0) {
        Say(why, size, locked);
        return ZKFRONT_UP_BUSY;
    }
    if (opts != nullptr && opts->drain != 0) {
        const unsigned quiet = opts->drain_quiet_ms > 0 ? opts->drain_quiet_ms : ZKFRONT_DRAIN_QUIET_MS;
        const int n = zkfront_drain_control_port(quiet, quiet * 10);
        // A drain that found no chip or port (-1) is reported as 0 and does not stop the bring-up;
        // MediaLibInit gives the reason.
        if (drained != nullptr)
            *drained = n > 0 ? n : 0;
    }
    zkfront_call_opts call{};
    if (opts != nullptr)
        call = opts->call;
    if (call.what == nullptr)
        call.what = "the link to come up";
    // The worker may finish the call after its caller has gone: it owns its result then.
    auto *init = new Init;
    // Replaces any release the caller set, since the argument is this function's own Init.
    call.release = ReleaseInit;
    const zkfront_call_status s = zkfront_call(CallInit, init, &call);
    if (call_status != nullptr)
        *call_status = s;
    if (s != ZKFRONT_CALL_DONE && s != ZKFRONT_CALL_LATE) {
        char report[512];
        zkfront_call_report(s, call.what, call.timeout_s, report, sizeof report);
        Say(why, size, report);
        // After a timeout or a cancel the call may still write to init, so ReleaseInit frees it
        // instead.
        if (s != ZKFRONT_CALL_TIMEOUT && s != ZKFRONT_CALL_CANCELLED)
            delete init; // never made
        return ZKFRONT_UP_CALL;
    }
    const int32_t result = init->result;
    delete init;
    if (result != 1) {
        Say(why, size,
            "the link to the slave chip did not come up (MediaLibInit returned " + std::to_string(result) + ")");
        return ZKFRONT_UP_FAILED;
    }
    return ZKFRONT_UP_OK;
}

} // extern "C"
