/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A C program that links the front ends' core alone, as the last library on its
 * line, and brings the link up: the core brings the library it calls along. It
 * says how the bring-up went (off the board: the missing device nodes). */
#include <stdio.h>

#include <zkfront/link.h>

int main(void)
{
    char why[1024] = "";
    const zkfront_up_status s = zkfront_bring_up(NULL, why, sizeof why, NULL, NULL);
    printf("%d %s\n", (int)s, why);
    return 0;
}
