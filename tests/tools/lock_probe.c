/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The chip lock as a program of C sees it, for chip_lock_test.sh:
 *
 *   lock_probe CHIP          "locked" with status 0, or the reason with status 1
 *   lock_probe CHIP hold     the same, then holds the lock until standard input ends
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zk_chip_lock.h"

int main(int argc, char **argv)
{
    char why[160];
    char buf[64];

    if (argc < 2) {
        fputs("usage: lock_probe CHIP [hold]\n", stderr);
        return 2;
    }
    if (zk_chip_lock((int32_t)atoi(argv[1]), why, sizeof why) != 0) {
        printf("%s\n", why);
        return 1;
    }
    printf("locked\n");
    fflush(stdout);
    if (argc > 2 && strcmp(argv[2], "hold") == 0)
        while (read(STDIN_FILENO, buf, sizeof buf) > 0)
            ;
    return 0;
}
