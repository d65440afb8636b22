/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The chip lock as a program of C sees it, for chip_lock_test.sh:
 *
 *   lock_probe CHIP[,CHIP...] [WORD...]
 *
 * takes the chips' locks in turn, one call each, and prints a line for each:
 * "locked", or the reason; status 0 when every call succeeded, else 1. A chip
 * written oN is taken through a second copy of the header (lock_probe_other.c),
 * as a part of the program with its own copy takes it. The words:
 *
 *   hold     then holds the locks until standard input ends
 *   fds      then prints "descriptors N", the descriptors the process has open
 *   closed   standard input is moved to descriptor 9 first (hold reads it there)
 *            and standard error is closed, so that the lock's descriptors start
 *            on the standard streams' numbers
 *   fork     then a child made by fork() asks for the first chip again and prints
 *            "child: " and its line; the parent ends as soon as the child has
 *            asked, and the child holds until standard input ends
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "zk_chip_lock.h"

int other_copy_lock(int32_t s32Chip, char *why, size_t why_len);

static int has_word(int argc, char **argv, const char *word)
{
    int i;

    for (i = 2; i < argc; i++)
        if (strcmp(argv[i], word) == 0)
            return 1;
    return 0;
}

/* The descriptors open in this process, the one that reads them left out. */
static int open_descriptors(void)
{
    DIR *d = opendir("/proc/self/fd");
    struct dirent *e;
    int n = 0;

    if (d == NULL)
        return -1;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;
}

static void hold(int in)
{
    char buf[64];

    while (read(in, buf, sizeof buf) > 0)
        ;
}

int main(int argc, char **argv)
{
    char why[160];
    char chips[256];
    char *chip, *rest = NULL;
    int first = -1, failed = 0, in = STDIN_FILENO;

    if (argc < 2 || strlen(argv[1]) >= sizeof chips) {
        fputs("usage: lock_probe CHIP[,CHIP...] [hold] [fds] [closed] [fork]\n", stderr);
        return 2;
    }
    if (has_word(argc, argv, "closed")) {
        if (dup2(STDIN_FILENO, 9) != 9)
            return 2;
        close(STDIN_FILENO);
        close(STDERR_FILENO);
        in = 9;
    }
    strcpy(chips, argv[1]);
    for (chip = strtok_r(chips, ",", &rest); chip != NULL; chip = strtok_r(NULL, ",", &rest)) {
        const int other = chip[0] == 'o';
        const int32_t id = (int32_t)atoi(chip + other);

        if (first < 0)
            first = id;
        if ((other ? other_copy_lock(id, why, sizeof why) : zk_chip_lock(id, why, sizeof why)) != 0) {
            printf("%s\n", why);
            failed = 1;
        } else {
            printf("locked\n");
        }
    }
    if (has_word(argc, argv, "fds"))
        printf("descriptors %d\n", open_descriptors());
    fflush(stdout);
    if (has_word(argc, argv, "fork")) {
        int asked[2];
        char c = 0;
        pid_t pid;

        if (pipe(asked) != 0 || (pid = fork()) < 0)
            return 2;
        if (pid == 0) {
            close(asked[0]);
            if (zk_chip_lock((int32_t)first, why, sizeof why) != 0)
                printf("child: %s\n", why);
            else
                printf("child: locked\n");
            fflush(stdout);
            close(asked[1]);
            hold(in);
            return 0;
        }
        close(asked[1]);
        if (read(asked[0], &c, 1) < 0)
            return 2;
        return failed;
    }
    if (has_word(argc, argv, "hold"))
        hold(in);
    return failed;
}
