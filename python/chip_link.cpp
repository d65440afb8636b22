/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The link's bring-up on the front ends' core, waited for as Python waits. */
#include "chip_link.h"

#include <zkfront/link.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "console.h"
#include "devices.h"
#include "dma_claim.h"
#include "errors.h"
#include "library_calls.h"
#include "sample_pciv_host.h"
#include "waits.h"

namespace zkpy {

namespace {

/* One bring-up, made on a helper thread of its own: the core's bring-up waits
 * for the slave without looking at Python's signals, so the caller waits for
 * the helper instead, with Ctrl+C and its time limit. A bring-up that its
 * caller left goes on; the next caller waits for it first. */
struct Attempt {
    std::mutex mutex;
    bool done = false;
    zkfront_up_status status = ZKFRONT_UP_OK;
    zkfront_call_status call = ZKFRONT_CALL_DONE;
    std::string why, console;
    int host = -1, slave = -1;
};

Chips g_chips;
std::shared_ptr<Attempt> g_attempt; // with the GIL

void bring_up_on(const std::shared_ptr<Attempt> &a, double timeout)
{
    const unsigned long long mark = console_mark();
    zkfront_up_opts opts{};
    opts.call.timeout_s = timeout; // on this thread; the core's watchdog marks the link stuck at the limit
    opts.drain = 1;                // what a former program of this chip left on the control port
    char why[512] = "";
    zkfront_call_status call = ZKFRONT_CALL_DONE;
    const zkfront_up_status status = zkfront_bring_up(&opts, why, sizeof why, &call, nullptr);
    int32_t local = -1, remote[32] = {0}, count = 0;
    if (status == ZKFRONT_UP_OK && (SamplePcivEnumChip(&local, remote, &count) != 0 || count < 1))
        remote[0] = -1;
    std::string printed = console_since(mark);
    std::lock_guard<std::mutex> lock(a->mutex);
    a->status = status;
    a->call = call;
    a->why = why;
    a->console = std::move(printed);
    a->host = local;
    a->slave = remote[0];
    a->done = true;
}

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
    claim_dma_for_camera();
    take_console();
    if (g_attempt == nullptr) {
        auto a = std::make_shared<Attempt>();
        g_attempt = a;
        start_thread([a, timeout] { bring_up_on(a, timeout); });
    }
    std::shared_ptr<Attempt> a = g_attempt;
    auto done = [a] {
        std::lock_guard<std::mutex> lock(a->mutex);
        return a->done;
    };
    if (!wait_until(done, timeout, 1000))
        fail(errors().slave_timeout,
             "no reply from the slave chip in " + seconds(timeout) +
                 " s (waiting for the link to come up); is the slave chip's firmware running?");
    g_attempt = nullptr; // a failed one may be tried again
    switch (a->status) {
    case ZKFRONT_UP_OK: break;
    case ZKFRONT_UP_NO_DEVICE: fail(errors().no_chip, "no slave chip: " + a->why);
    case ZKFRONT_UP_BUSY: chip_busy(a->why);
    case ZKFRONT_UP_FAILED: fail(errors().link_down, a->why + ": " + last_line(a->console));
    case ZKFRONT_UP_CALL:
        fail(a->call == ZKFRONT_CALL_FAILED ? errors().error : errors().link_down,
             a->why + "; is the slave chip's firmware running?");
    }
    g_chips.up = true;
    g_chips.host = a->host;
    g_chips.slave = a->slave;
}

const Chips &chips()
{
    return g_chips;
}

} // namespace zkpy
