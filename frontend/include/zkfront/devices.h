/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The look at the chip's device nodes before the link comes up, and what a front
 * end tells its user when they are missing: on the chip's own kind of host the
 * drivers are not loaded; on a development machine the line that runs the very
 * same command on the virtual board ("zkboard run -- …"), and the package that
 * has zkboard when it is not installed.
 */
#ifndef ZKFRONT_DEVICES_H
#define ZKFRONT_DEVICES_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Debian package that holds zkboard. */
#define ZKFRONT_BOARD_PACKAGE "zkpciv-board"

typedef struct zkfront_devices {
    /* The device nodes the library needs (the message device, the DMA buffer
     * device) that cannot be opened here (0: all open, or the board's emulation
     * answers for them). */
    int missing;
    /* Each of them as "PATH: reason", joined by "; ". */
    char missing_text[512];
    /* 1: this is an AArch64 host, as the chip's own is, outside the virtual board
     * (no ZKBOARD_EMULATOR) and without zkboard: the chip's drivers are not
     * loaded, and no board line is offered. */
    int chip_host;
    /* 1: zkboard was found, beside the program or on the PATH. */
    int board_installed;
    /* The line that runs this command on the virtual board: the launcher ("zkboard"
     * when it is on the PATH or nowhere, its path when it is beside the program),
     * "run", the run options, "--" and the command's words, each quoted for a POSIX
     * shell where it needs it; cut at a word with " ..." where it would not fit. */
    char run_line[4096];
} zkfront_devices;

/* Looks at the device nodes and fills *out. `run_options`: the words between
 * "run" and "--" ("--v4l2"), NULL or "" for none. argc/argv: the command's words
 * for the run line; argv NULL: the process's own command line as the kernel has
 * it (/proc/self/cmdline), so that an interpreter's whole line is there
 * ("python3 -c CODE", "python3 script.py ARGS"). The launcher is looked for
 * beside argv[0] when it names a directory (the process's executable when argv
 * is NULL), then on the PATH. Returns out->missing. */
int zkfront_check_devices(const char *run_options, int argc, const char *const *argv, zkfront_devices *out);

/* Writes the lines a command-line program prints for missing devices to f (each
 * line begins "PROGRAM: " but the run line, which is indented by two spaces):
 *     PROGRAM: /dev/pcie_dma: No such file or directory        (each missing node)
 *   then either
 *     PROGRAM: the slave chip's kernel drivers are not loaded on this machine
 *   or
 *     PROGRAM: this machine has no slave chip; on a development machine run it on the virtual board:
 *       RUN_LINE
 *     PROGRAM: zkboard is not installed: it comes with the package zkpciv-board (apt install zkpciv-board)
 *   (the last line only when zkboard was not found). Nothing when none is missing. */
void zkfront_say_devices(FILE *f, const char *program, const zkfront_devices *d);

/* The same as one sentence, for an exception or an element's error, into
 * buf[size] (snprintf's return):
 *   "no slave chip: MISSING; the slave chip's kernel drivers are not loaded"
 *   "no slave chip: MISSING; on a development machine run the program on the virtual board: RUN_LINE"
 *   "" when none is missing. */
int zkfront_devices_sentence(const zkfront_devices *d, char *buf, size_t size);

/* How the user starts zkboard, into buf[size]: its path when it is beside `self`
 * (a program's path with a directory), "zkboard" when it is on the PATH; 1 then,
 * else 0 and "". */
int zkfront_board_launcher(const char *self, char *buf, size_t size);

/* A word of a command line for a POSIX shell into buf[size]: as it is when it
 * needs no quotes, else in single quotes (snprintf's return). */
int zkfront_shell_word(const char *word, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
