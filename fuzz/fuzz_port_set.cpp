/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Link bring-up and the stream port set: the enumeration against any remote
 * id list and local id, the wait and the control port with refused connects,
 * then announcements, withdrawals and interrupt notices against echoes of any
 * type and result, failed opens of the 258 ports and short writes. Every
 * fault the interface lets end the process ends in the assertion report.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "harness.h"
#include "sample_pciv_host.h"

namespace {

constexpr int32_t kUntouched = 0x5A5A5A5A;

void Enumerate()
{
    auto local = std::make_unique<int32_t>(kUntouched);
    auto count = std::make_unique<int32_t>(kUntouched);
    auto ids = std::make_unique<int32_t[]>(32); // the room the callers give
    std::fill(ids.get(), ids.get() + 32, kUntouched);
    standin::Input &in = standin::In();
    const uint8_t nulls = in.U8() % 16;
    const int32_t ret = SamplePcivEnumChip(nulls == 1 ? nullptr : local.get(), nulls == 2 ? nullptr : ids.get(),
                                           nulls == 3 ? nullptr : count.get());
    if (ret == ZK_SUCCESS) {
        if (*count < 0 || *count > SAMPLE_PCIV_MAX_REMOTE)
            standin::Fail("the enumeration counted " + std::to_string(*count) + " remote chips");
        for (int i = 0; i < *count; i++)
            if (ids[i] == -1)
                standin::Fail("the end marker was taken for a chip");
        if (*count < 32 && ids[*count] != kUntouched)
            standin::Fail("the enumeration wrote past its count");
    } else if (*count != kUntouched) {
        standin::Fail("a failed enumeration wrote the count");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zkfuzz::Run(data, size, [] {
        standin::Input &in = standin::In();
        Enumerate();
        const int32_t target = in.U8() % 4;
        if (SamplePcivInitComm(target) != ZK_SUCCESS)
            return;
        for (int op = 0; op < 8 && !in.Done(); op++) {
            switch (in.U8() % 3) {
            case 0:
                if (SamplePcivInitMsgPort(target) != ZK_SUCCESS)
                    standin::Fail("SamplePcivInitMsgPort returned other than 0");
                break;
            case 1: SamplePcivExitMsgPort(target); break;
            default:
                if (SamplePciv_HostCaptureCtrlC(target) != ZK_SUCCESS)
                    standin::Fail("SamplePciv_HostCaptureCtrlC returned other than 0");
                break;
            }
        }
    });
    return 0;
}
