/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Library state per input, the expected end by assertion report, and the check of what is held. */
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "mpi_pciv.h"
#include "pciv_msg.h"
#include "sample_pciv_host.h"
#include "pciv_msg_state.h"
#include "sample_pciv_host_state.h"
#include "mpi_pciv_state.h"

namespace zkfuzz {

namespace {

/* The values the tables have when the library is loaded. */
void ResetLibrary()
{
    std::memset(g_nMsgFd, 0, sizeof g_nMsgFd);
    g_s32CurMsgPort = SAMPLE_PCIV_MSG_PORT_FIRST + 1;
    std::memset(&stPcivManager, 0, sizeof stPcivManager);
    std::memset(&g_stPcivVencCtx, 0, sizeof g_stPcivVencCtx);
    std::memset(astPcivVdecCtx, 0, sizeof astPcivVdecCtx);
    for (int32_t &fd : g_s32PcivFd)
        fd = -1;
}

} // namespace

void CheckHeld()
{
    const standin::Held held = standin::Holding();
    std::set<int> table;
    for (const auto &row : g_nMsgFd)
        for (int64_t e : row)
            if (e > 0)
                table.insert(static_cast<int>(e));
    if (table != std::set<int>(held.mcc.begin(), held.mcc.end()))
        standin::Fail("the port table and the message descriptors held differ (a descriptor leaked or was lost)");
    std::set<int> pciv;
    for (int32_t fd : g_s32PcivFd)
        if (fd >= 0)
            pciv.insert(fd);
    if (pciv != std::set<int>(held.pciv.begin(), held.pciv.end()))
        standin::Fail("the PCIV table and the /dev/pciv descriptors held differ");
    if (held.pcie_dma > 1 || held.mappings > 1)
        standin::Fail("more than one /dev/pcie_dma descriptor or frame buffer mapping held");
}

bool Run(const uint8_t *data, size_t size, const std::function<void()> &fn, Report *report)
{
    standin::Begin(data, size);
    ResetLibrary();
    try {
        fn();
    } catch (const Report &r) {
        if (report)
            *report = r;
        return true; // the process would have ended here, as the interface says
    }
    CheckHeld();
    return false;
}

} // namespace zkfuzz

/* The library's console lines go nowhere unless asked for; libFuzzer reports on stderr. */
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (std::getenv("ZKFUZZ_VERBOSE") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}
