/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The row kernels that every machine has: memcpy, and the pair swap in 8-byte
 * words, which the vector kernels also take for rows shorter than a vector.
 */
#include "frame_copy_row.h"

namespace zk::row {

void CopyPortable(const uint8_t *s, uint8_t *d, uint64_t n)
{
    std::memcpy(d, s, n);
}

void SwapPortable(const uint8_t *s, uint8_t *d, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, s + i, 8);
        v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
        std::memcpy(d + i, &v, 8);
    }
    for (; i < n; i += 2) {
        uint8_t u = s[i];
        d[i] = s[i + 1];
        d[i + 1] = u;
    }
}

} // namespace zk::row
