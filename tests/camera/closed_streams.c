/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library in a process whose standard input, output and error are all
 * closed, as a service may be started: the link comes up, a property and a
 * picture go through the slave, the PCIV driver answers; no device lands on
 * a standard stream, every descriptor the library opened is closed on exec,
 * and a program started from here holds none of them.
 *
 * usage: closed_streams REPORT
 * Writes what it saw to REPORT, a line each. To check the program it starts,
 * it runs itself as: closed_streams --held REPORT FD:DEV:INO...
 * (through the command in ZKBOARD_EMULATOR when there is one), which adds the
 * line "exec: held none", or "exec: held FD" for each descriptor it still holds.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mpi_pciv.h"
#include "sample_pciv_host.h"

enum { kMaxFd = 1024, kWidth = 1280, kHeight = 720 };

static int Held(const char *report, int n, char **entries)
{
    FILE *rep = fopen(report, "ae");
    int held = 0;
    if (rep == NULL)
        return 1;
    for (int i = 0; i < n; i++) {
        int fd = -1;
        unsigned long dev = 0, ino = 0;
        struct stat st;
        if (sscanf(entries[i], "%d:%lu:%lu", &fd, &dev, &ino) != 3)
            return 2;
        /* The same number may be something of this program's own: only the same object counts. */
        if (fstat(fd, &st) == 0 && (unsigned long)st.st_dev == dev && (unsigned long)st.st_ino == ino) {
            fprintf(rep, "exec: held %d\n", fd);
            held++;
        }
    }
    if (held == 0)
        fprintf(rep, "exec: held none\n");
    return fclose(rep) == 0 ? 0 : 1;
}

/* Starts this program in --held mode on the descriptors in entries; its exit status, or -1. */
static int StartChecker(const char *self, const char *report, int n, char **entries)
{
    char *argv[kMaxFd + 8];
    int a = 0;
    const char *emu = getenv("ZKBOARD_EMULATOR");
    pid_t pid;
    int status = 0;
    if (emu != NULL && *emu != '\0') {
        argv[a++] = "/bin/sh";
        argv[a++] = "-c";
        argv[a++] = "exec $ZKBOARD_EMULATOR \"$0\" \"$@\"";
    }
    argv[a++] = (char *)self;
    argv[a++] = "--held";
    argv[a++] = (char *)report;
    for (int i = 0; i < n; i++)
        argv[a++] = entries[i];
    argv[a] = NULL;
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int main(int argc, char **argv)
{
    static char spec_text[kMaxFd][64];
    static char *entries[kMaxFd];
    static unsigned char before[kMaxFd];
    int32_t size[2] = {kWidth, kHeight}, got[2] = {0, 0};
    int32_t len = 0, ret;
    uint8_t *picture;
    FILE *rep;
    int n = 0;

    if (argc >= 3 && strcmp(argv[1], "--held") == 0)
        return Held(argv[2], argc - 3, argv + 3);
    if (argc != 2) {
        fprintf(stderr, "usage: closed_streams REPORT\n");
        return 2;
    }
    /* Appending, as the program started below adds its line to the same file. */
    rep = fopen(argv[1], "ae");
    if (rep == NULL)
        return 1;
    setvbuf(rep, NULL, _IOLBF, 0);
    /* The virtual board keeps a descriptor of its bus memory from the first open of
     * /dev/pcie_dma on; it is made to take it now, while the streams are open, so that
     * what follows judges the library's descriptors alone. */
    close(open(ZK_PCIE_DMA_DEV_PATH, O_RDWR | O_CLOEXEC));
    close(0);
    close(1);
    close(2);
    for (int fd = 0; fd < kMaxFd; fd++)
        before[fd] = fcntl(fd, F_GETFD) != -1;

    ret = MediaLibInit();
    fprintf(rep, "init %d\n", ret);
    if (ret != 1)
        return 1;
    fprintf(rep, "set size %d\n", SetCameraProperty(0, SAMPLE_PCIV_CAM_PROP_SIZE, size));
    ret = GetCameraProperty(0, SAMPLE_PCIV_CAM_PROP_SIZE, got);
    fprintf(rep, "get size %d %dx%d\n", ret, got[0], got[1]);
    picture = calloc((size_t)kWidth * kHeight * 3 / 2, 1);
    if (picture == NULL)
        return 1;
    ret = ReadFrameFromCamera(0, picture, &len);
    fprintf(rep, "picture %d: %d bytes, luma starts %02x %02x %02x %02x\n", ret, len, picture[0], picture[1],
            picture[2], picture[3]);
    free(picture);
    fprintf(rep, "local id %d\n", ZK_MPI_PCIV_GetLocalId());

    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            fprintf(rep, "standard stream %d taken\n", fd);
    /* What the calls above opened and kept: the library's descriptors (and the board's). */
    for (int fd = 0; fd < kMaxFd; fd++) {
        int flags = fcntl(fd, F_GETFD);
        struct stat st;
        if (flags == -1 || before[fd] || fstat(fd, &st) != 0)
            continue;
        if (!(flags & FD_CLOEXEC))
            fprintf(rep, "descriptor %d inherited on exec\n", fd);
        snprintf(spec_text[n], sizeof spec_text[n], "%d:%lu:%lu", fd, (unsigned long)st.st_dev,
                 (unsigned long)st.st_ino);
        entries[n] = spec_text[n];
        n++;
    }
    fprintf(rep, "kept %s\n", n >= 3 ? "at least 3" : "fewer than 3");
    fprintf(rep, "checker status %d\n", StartChecker(argv[0], argv[1], n, entries));
    return fclose(rep) == 0 ? 0 : 1;
}
