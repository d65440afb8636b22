/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One program per chip: an exclusive advisory lock on the slave chip that a
 * program brings the link up to.
 *
 * The library matches every reply on control port 100 to its request by order
 * alone, so two programs talking to one chip take each other's replies. Every
 * program that calls MediaLibInit first takes this lock, and a second one
 * fails at once with "chip 1 is in use by PID 4242 (zkcam)":
 *
 *     char why[128];
 *     if (zk_chip_lock_slave(why, sizeof why) != 0) {
 *         fprintf(stderr, "%s\n", why);
 *         return 1;
 *     }
 *     MediaLibInit();
 *
 * The lock is a POSIX record lock (fcntl F_SETLK) on one byte of a lock file:
 * byte N of /run/lock/zkpciv.lock for chip N (/tmp/zkpciv.lock where there is
 * no /run/lock). On the virtual board (ZKBOARD_NAME set by zkboard) it is one
 * byte per board, in /tmp/zkpciv-boards-UID.lock, so that two boards never
 * block each other. The lock belongs to the process and goes when it ends;
 * it is not passed to children. Header-only, usable from C and C++ (POSIX
 * 2008); nothing is printed.
 */
#ifndef ZK_CHIP_LOCK_H
#define ZK_CHIP_LOCK_H

/* POSIX 2008 calls and flags (O_CLOEXEC, F_DUPFD_CLOEXEC, fchmod). */
#if defined(__STRICT_ANSI__) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE) && \
    !defined(_DEFAULT_SOURCE)
#error "zk_chip_lock.h needs POSIX 2008: compile with -D_POSIX_C_SOURCE=200809L or in a GNU mode (-std=gnu11)"
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "pciv_msg.h"

#define ZK_CHIP_LOCK_DIR "/run/lock"
#define ZK_CHIP_LOCK_FALLBACK_DIR "/tmp"

/* The chip MediaLibInit brings the link up to: the first remote chip that the
 * message device lists. -1 when it lists none or cannot be asked; MediaLibInit
 * then fails on its own and says why. */
static inline int32_t zk_chip_lock_slave_id(void)
{
    MCC_CONN_ATTR_S attr;
    int32_t id = -1;
    int fd = open(ZK_MCC_DEV_PATH, O_RDWR | O_CLOEXEC);

    if (fd < 0)
        return -1;
    memset(&attr, 0, sizeof attr);
    if (ioctl(fd, ZK_MCC_IOC_DEFAULT_ATTR, &attr) == 0 && ioctl(fd, ZK_MCC_IOC_QUERY_REMOTES, &attr) == 0)
        id = attr.s32RemoteId[0];
    close(fd);
    return (id >= 0 && id < SAMPLE_PCIV_MAX_TARGET) ? id : -1;
}

/* The lock file and the byte in it that stand for the chip. */
static inline void zk_chip_lock_place(int32_t s32Chip, char *path, size_t path_len, off_t *byte)
{
    const char *board = getenv("ZKBOARD_NAME");
    struct stat st;

    if (board != NULL && board[0] != '\0') {
        /* FNV-1a of the board's name, kept within 31 bits for any off_t. */
        uint64_t h = 14695981039346656037ull;
        const char *p;

        for (p = board; *p != '\0'; p++)
            h = (h ^ (unsigned char)*p) * 1099511628211ull;
        snprintf(path, path_len, "%s/zkpciv-boards-%u.lock", ZK_CHIP_LOCK_FALLBACK_DIR, (unsigned)getuid());
        *byte = (off_t)(h & 0x7fffffffu);
        return;
    }
    snprintf(path, path_len, "%s/zkpciv.lock",
             (stat(ZK_CHIP_LOCK_DIR, &st) == 0 && S_ISDIR(st.st_mode)) ? ZK_CHIP_LOCK_DIR : ZK_CHIP_LOCK_FALLBACK_DIR);
    *byte = (off_t)s32Chip;
}

/* The name a process runs under, from /proc; empty when it cannot be read. */
static inline void zk_chip_lock_program(pid_t pid, char *name, size_t name_len)
{
    char path[64];
    FILE *f;

    name[0] = '\0';
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    f = fopen(path, "re");
    if (f == NULL)
        return;
    if (fgets(name, (int)name_len, f) == NULL)
        name[0] = '\0';
    fclose(f);
    name[strcspn(name, "\n")] = '\0';
}

/*
 * Takes the lock of chip s32Chip for the rest of the process: 0 on success
 * (also when this process holds it already), -1 with the reason in why, e.g.
 * "chip 1 is in use by PID 4242 (zkcam)". The lock file's descriptor stays
 * open, at 3 or above and close-on-exec; closing it, or any other descriptor
 * of the lock file in this process, gives the lock back.
 */
static inline int zk_chip_lock(int32_t s32Chip, char *why, size_t why_len)
{
    char path[128], name[64];
    struct flock fl;
    off_t byte;
    int fd, err;

    zk_chip_lock_place(s32Chip, path, sizeof path, &byte);
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && fd < 3) {
        /* Never a standard stream: a program's output must not go into the lock file. */
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);

        close(fd);
        fd = moved;
    }
    if (fd < 0) {
        snprintf(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, path, strerror(errno));
        return -1;
    }
    /* Anyone may lock a chip, whoever made the file first; only its owner can change this. */
    (void)fchmod(fd, 0666);

    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) == 0)
        return 0;
    err = errno;
    if (err != EACCES && err != EAGAIN) {
        close(fd);
        snprintf(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, path, strerror(err));
        return -1;
    }
    fl.l_type = F_WRLCK;
    fl.l_pid = 0;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        fl.l_pid = 0;
    close(fd);
    if (fl.l_pid <= 0) {
        /* The owner is in another PID namespace, or let go just now. */
        snprintf(why, why_len, "chip %d is in use by another program", (int)s32Chip);
        return -1;
    }
    zk_chip_lock_program(fl.l_pid, name, sizeof name);
    if (name[0] != '\0')
        snprintf(why, why_len, "chip %d is in use by PID %d (%s)", (int)s32Chip, (int)fl.l_pid, name);
    else
        snprintf(why, why_len, "chip %d is in use by PID %d", (int)s32Chip, (int)fl.l_pid);
    return -1;
}

/* Takes the lock of the chip that MediaLibInit will bring the link up to
 * (zk_chip_lock_slave_id). 0 also when no chip is listed: there is nothing
 * to talk to, and MediaLibInit fails on its own. */
static inline int zk_chip_lock_slave(char *why, size_t why_len)
{
    int32_t chip = zk_chip_lock_slave_id();

    return chip < 0 ? 0 : zk_chip_lock(chip, why, why_len);
}

#endif /* ZK_CHIP_LOCK_H */
