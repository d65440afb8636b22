/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Message ports: open, close, send and read of one message against a device
 * whose connects, writes and reads the input decides (lengths from 0 to past
 * the record, short and failed writes, reads of nothing), the port counter and
 * the link wait.
 */
#include <cstring>
#include <memory>

#include "harness.h"
#include "pciv_msg.h"
#include "pciv_msg_state.h"

namespace {

int32_t Target(standin::Input &in)
{
    const uint8_t b = in.U8();
    return b < 200 ? b % 4 : static_cast<int32_t>(b) - 228; // mostly valid, some out of range
}

int32_t Port(standin::Input &in)
{
    const uint8_t b = in.U8();
    return b < 240 ? 100 + b % 8 : 355 + (b - 240); // 100..107, and 355..370 across the edge
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zkfuzz::Run(data, size, [] {
        standin::Input &in = standin::In();
        for (int op = 0; op < 48 && !in.Done(); op++) {
            const int32_t t = Target(in), p = Port(in);
            switch (in.U8() % 6) {
            case 0: PCIV_OpenMsgPort(t, p); break;
            case 1: PCIV_CloseMsgPort(t, p); break;
            case 2: {
                /* Exactly one record, so that a write past it is caught. */
                auto msg = std::make_unique<SAMPLE_PCIV_MSG_S>();
                in.Bytes(msg.get(), sizeof *msg);
                msg->stMsgHead.u32MsgLen %= in.U8() == 0 ? 0xFFFFFFFFu : 1040u;
                SAMPLE_PCIV_MSG_S copy = *msg;
                if (PCIV_SendMsg(t, p, msg.get()) == ZK_SUCCESS && std::memcmp(msg.get(), &copy, sizeof copy) != 0)
                    standin::Fail("PCIV_SendMsg changed the record");
                break;
            }
            case 3: {
                auto msg = std::make_unique<SAMPLE_PCIV_MSG_S>();
                if (PCIV_ReadMsg(t, p, msg.get()) == ZK_SUCCESS && msg->stMsgHead.u32MsgLen > SAMPLE_PCIV_MSG_MAXLEN)
                    standin::Fail("PCIV_ReadMsg counted more body than the record holds");
                break;
            }
            case 4: {
                int32_t port = -5;
                const int32_t before = g_s32CurMsgPort;
                const int32_t ret = PCIV_AllocMsgPort(in.U8() == 0 ? &port : nullptr);
                if (ret == ZK_SUCCESS && (port != before || port > SAMPLE_PCIV_MSG_PORT_LAST))
                    standin::Fail("PCIV_AllocMsgPort handed out a number it should not");
                break;
            }
            default: PCIV_WaitConnect(t); break;
            }
        }
    });
    return 0;
}
