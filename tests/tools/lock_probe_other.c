/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A second copy of the chip lock in the probe, as a shared object of a program
 * that carries its own copy of the header has it. */
#include "zk_chip_lock.h"

int other_copy_lock(int32_t s32Chip, char *why, size_t why_len);

int other_copy_lock(int32_t s32Chip, char *why, size_t why_len)
{
    return zk_chip_lock(s32Chip, why, why_len);
}
