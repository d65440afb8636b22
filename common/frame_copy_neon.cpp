/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The row kernels of AArch64: 32-byte copies, NEON rev16 pair swaps, and the
 * same with non-temporal pair stores (stnp) for pictures too large to stay in
 * the caches.
 */
#include "frame_copy_row.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace zk::row {

void CopyNeon(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    ZK_COPY_LOOP(U8x32);
}

#define ZK_LOADQ(p) vld1q_u8(p)
#define ZK_STOREQ(p, v) vst1q_u8((p), (v))
#define ZK_IDENT(v) (v)

void SwapNeon(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n < 16) {
        SwapPortable(s, d, n);
        return;
    }
    ZK_SWAP_LOOP(uint8x16_t, 16, ZK_LOADQ, vrev16q_u8, ZK_STOREQ);
}

/* Two vectors, 32 bytes, stored past the caches. stnp needs no alignment; the loop keeps
 * its pairs on 32-byte boundaries all the same, so that none spans two cache lines. */
typedef struct {
    uint8x16_t lo, hi;
} U8x16x2;

inline U8x16x2 Load2(const uint8_t *p)
{
    return {vld1q_u8(p), vld1q_u8(p + 16)};
}
inline void Store2(uint8_t *p, U8x16x2 v)
{
    vst1q_u8(p, v.lo);
    vst1q_u8(p + 16, v.hi);
}
inline void Stream2(uint8_t *p, U8x16x2 v)
{
    asm volatile("stnp %q0, %q1, [%2]" : : "w"(v.lo), "w"(v.hi), "r"(p) : "memory");
}
inline U8x16x2 Rev16x2(U8x16x2 v)
{
    return {vrev16q_u8(v.lo), vrev16q_u8(v.hi)};
}

void CopyStreamNeon(const uint8_t *s, uint8_t *d, uint64_t n)
{
    ZK_STREAM_LOOP(U8x16x2, 32, Load2, ZK_IDENT, Store2, Stream2, CopyNeon, false);
}

void SwapStreamNeon(const uint8_t *s, uint8_t *d, uint64_t n)
{
    ZK_STREAM_LOOP(U8x16x2, 32, Load2, Rev16x2, Store2, Stream2, SwapNeon, true);
}

void FenceStreamStores()
{
    asm volatile("dmb ishst" : : : "memory");
}

} // namespace zk::row

#endif /* __aarch64__ */
