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
 * The lock is an open file description lock (fcntl F_OFD_SETLK, Linux 3.15) on
 * one byte of a lock file, byte N for chip N. Where the lock files are:
 *
 *   - The chips of this machine: /run/zkpciv/zkpciv.lock. The package makes
 *     /run/zkpciv at boot (tmpfiles.d: root's, mode 3770, group video, the
 *     group that may use the chip's devices) and the file in it (0660).
 *     Without that directory (a build tree, a custom prefix) the lock falls
 *     back to /run/lock/zkpciv.lock (/tmp/zkpciv.lock where there is no
 *     /run/lock), which every local user shares: any of them can then hold
 *     the chips, or keep others from them. On a machine with several users,
 *     make the directory: install -d -m 3770 -o root -g video /run/zkpciv
 *   - The virtual board (ZKBOARD_NAME set by zkboard): one byte per board, in
 *     a directory only this user can write: $XDG_RUNTIME_DIR/zkpciv-boards.lock
 *     when that is a directory of the user's own that nobody else can write,
 *     else /tmp/zkpciv-UID/boards.lock, the directory made 0700 and checked
 *     for its owner and mode. Two boards never block each other.
 *
 * Nothing another user plants steers the lock: the file is opened without
 * following a symbolic link, anything but a regular file with one link is
 * refused with a line that names the path and what is there, and only a file
 * that this call has just created gets its mode set. Nothing is ever written.
 *
 * The process keeps one descriptor of the lock file (at 3 or above,
 * close-on-exec) and takes every chip's lock through it, so the locks go when
 * the process ends or execs another program, and only then: no failed call,
 * and no other descriptor the program closes, gives back a lock it holds. A
 * child made by fork() holds none of them: its copy of the descriptor is closed
 * in the child, so the chips are free once the parent ends whatever its
 * children do, and a child that asks for one of the parent's chips is told the
 * parent's PID. Beside each lock the process holds a record lock (F_SETLK) on
 * byte N + 2^31, only so that others can name it: the owner of an open file
 * description lock cannot be asked. Parts of one program that each carry a
 * copy of this header (shared objects of their own) each keep a descriptor,
 * and a chip that one of them holds is held for the others too.
 *
 * Header-only, usable from C and C++ (POSIX 2008 and the threads' calls);
 * thread-safe; nothing is printed.
 */
#ifndef ZK_CHIP_LOCK_H
#define ZK_CHIP_LOCK_H

/* POSIX 2008 calls and flags (O_CLOEXEC, O_NOFOLLOW, O_DIRECTORY, openat, fstatat, F_DUPFD_CLOEXEC). */
#if defined(__STRICT_ANSI__) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE) && !defined(_GNU_SOURCE) && \
    !defined(_DEFAULT_SOURCE)
#error "zk_chip_lock.h needs POSIX 2008: compile with -D_POSIX_C_SOURCE=200809L or in a GNU mode (-std=gnu11)"
#endif

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "pciv_msg.h"

/* Linux's open file description locks (the same numbers on every architecture),
 * which glibc names only in a GNU mode. */
#ifndef F_OFD_GETLK
#define F_OFD_GETLK 36
#endif
#ifndef F_OFD_SETLK
#define F_OFD_SETLK 37
#endif

/* The package's directory for the chips' locks, made at boot (tmpfiles.d). */
#define ZK_CHIP_LOCK_DIR "/run/zkpciv"
/* Without it, the lock file every user shares; the last one where there is no /run/lock. */
#define ZK_CHIP_LOCK_FALLBACK_DIR "/run/lock"
#define ZK_CHIP_LOCK_LAST_DIR "/tmp"
/* Where /tmp/zkpciv-UID, the board's locks without $XDG_RUNTIME_DIR, is made. */
#define ZK_CHIP_LOCK_BOARD_PARENT "/tmp"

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

/* What a file of this mode is, for the reasons. */
static inline const char *zk_chip_lock_kind(mode_t m)
{
    if (S_ISLNK(m))
        return "a symbolic link";
    if (S_ISDIR(m))
        return "a directory";
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISSOCK(m))
        return "a socket";
    if (S_ISCHR(m))
        return "a character device";
    if (S_ISBLK(m))
        return "a block device";
    return "a regular file";
}

/* The reason, cut to fit why. */
#if defined(__GNUC__)
static inline void zk_chip_lock_say(char *why, size_t why_len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#endif
static inline void zk_chip_lock_say(char *why, size_t why_len, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    (void)vsnprintf(why, why_len, fmt, ap);
    va_end(ap);
}

/* A descriptor of the directory that holds the lock of chip s32Chip (close-on-exec),
 * with the lock file's name in it, its whole path (for the reasons), the byte and
 * the mode a new lock file gets. -1 with the reason in why when no directory
 * serves. */
static inline int zk_chip_lock_dir(int32_t s32Chip, char *path, size_t path_len, const char **name, off_t *byte,
                                   mode_t *mode, char *why, size_t why_len)
{
    const char *board = getenv("ZKBOARD_NAME");
    const unsigned uid = (unsigned)geteuid();
    struct stat st;
    char dir[64];
    int dfd;

    if (board != NULL && board[0] != '\0') {
        /* FNV-1a of the board's name, kept within 31 bits for any off_t. */
        uint64_t h = 14695981039346656037ull;
        const char *p;
        const char *xdg = getenv("XDG_RUNTIME_DIR");

        for (p = board; *p != '\0'; p++)
            h = (h ^ (unsigned char)*p) * 1099511628211ull;
        *byte = (off_t)(h & 0x7fffffffu);
        *mode = 0600;
        /* The user's runtime directory, when it is the user's own and nobody else may write it. */
        if (xdg != NULL && xdg[0] == '/') {
            dfd = open(xdg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0 && fstat(dfd, &st) == 0 && st.st_uid == uid && (st.st_mode & 022) == 0) {
                *name = "zkpciv-boards.lock";
                snprintf(path, path_len, "%s/%s", xdg, *name);
                return dfd;
            }
            if (dfd >= 0)
                close(dfd);
        }
        /* Else a directory of the user's own in /tmp, as it is found: never changed. */
        snprintf(dir, sizeof dir, "%s/zkpciv-%u", ZK_CHIP_LOCK_BOARD_PARENT, uid);
        *name = "boards.lock";
        snprintf(path, path_len, "%s/%s", dir, *name);
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, dir, strerror(errno));
            return -1;
        }
        dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0) {
            const int err = errno;

            if (lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode))
                zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s is %s, not a directory of uid %u (remove it)",
                                 (int)s32Chip, dir, zk_chip_lock_kind(st.st_mode), uid);
            else
                zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, dir, strerror(err));
            return -1;
        }
        if (fstat(dfd, &st) != 0 || st.st_uid != uid || (st.st_mode & 077) != 0) {
            zk_chip_lock_say(
                why, why_len,
                "cannot lock chip %d: %s belongs to uid %u with mode %04o, not 0700 to uid %u: remove it or "
                "set XDG_RUNTIME_DIR",
                (int)s32Chip, dir, (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777), uid);
            close(dfd);
            return -1;
        }
        return dfd;
    }
    *byte = (off_t)s32Chip;
    *name = "zkpciv.lock";
    dfd = open(ZK_CHIP_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        snprintf(path, path_len, "%s/%s", ZK_CHIP_LOCK_DIR, *name);
        if (fstat(dfd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 002) != 0) {
            zk_chip_lock_say(why, why_len,
                             "cannot lock chip %d: %s belongs to uid %u with mode %04o, not to root (3770)",
                             (int)s32Chip, ZK_CHIP_LOCK_DIR, (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
            close(dfd);
            return -1;
        }
        *mode = 0660; /* the directory is set-group-ID: the file goes to its group */
        return dfd;
    }
    if (errno != ENOENT) {
        zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s%s", (int)s32Chip, ZK_CHIP_LOCK_DIR, strerror(errno),
                         errno == EACCES ? " (the chips are for the group of that directory)" : "");
        return -1;
    }
    /* No package here: the lock file that every user shares. */
    *mode = 0666;
    dfd = open(ZK_CHIP_LOCK_FALLBACK_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    snprintf(path, path_len, "%s/%s", dfd >= 0 ? ZK_CHIP_LOCK_FALLBACK_DIR : ZK_CHIP_LOCK_LAST_DIR, *name);
    if (dfd < 0)
        dfd = open(ZK_CHIP_LOCK_LAST_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, ZK_CHIP_LOCK_LAST_DIR,
                         strerror(errno));
    return dfd;
}

/* Opens the lock file `name` in directory dfd for reading and writing, never through
 * a symbolic link and never anything but a regular file with one link; creates it
 * with `mode` when it is not there. The descriptor (3 or above, close-on-exec), or
 * -1 with the reason in why. */
static inline int zk_chip_lock_open(int32_t s32Chip, int dfd, const char *name, const char *path, mode_t mode,
                                    char *why, size_t why_len)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    struct stat st;
    int fd = -1, tries, err = 0;

    for (tries = 0; tries < 8 && fd < 0; tries++) {
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            /* Looked at first, so that nothing but a regular file is ever opened. */
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
                break;
            fd = openat(dfd, name, flags);
            if (fd < 0 && errno != ENOENT && errno != ELOOP) {
                err = errno;
                break;
            }
        } else if (errno == ENOENT) {
            fd = openat(dfd, name, flags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno != EEXIST) {
                err = errno;
                break;
            }
            /* Made just now by this call: whoever comes next may lock it, whatever the umask. */
            if (fd >= 0 && fchmod(fd, mode) != 0) {
                err = errno;
                close(fd);
                fd = -1;
                break;
            }
        } else {
            err = errno;
            break;
        }
    }
    if (fd < 0 && err != 0) {
        zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, path, strerror(err));
        return -1;
    }
    /* What was opened is what was looked at: a regular file of one link. */
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s keeps changing", (int)s32Chip, path);
        else if (S_ISREG(st.st_mode))
            zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s is a file of %u links, not a lock file (remove it)",
                             (int)s32Chip, path, (unsigned)st.st_nlink);
        else
            zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s is %s, not a lock file (remove it)", (int)s32Chip,
                             path, zk_chip_lock_kind(st.st_mode));
        return -1;
    }
    if (fd < 3) {
        /* Never a standard stream: a program's output must not go into the lock file. */
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);

        err = errno;
        close(fd);
        fd = moved;
        if (fd < 0)
            zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, path, strerror(err));
    }
    return fd;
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

/* The lock file this process keeps open for all its chips: the descriptor (-1
 * before the first call), the process that opened it and the file it is. */
struct zk_chip_lock_held {
    pthread_mutex_t mutex;
    int fd;
    pid_t pid;
    dev_t dev;
    ino_t ino;
};

static inline struct zk_chip_lock_held *zk_chip_lock_state(void)
{
    static struct zk_chip_lock_held held = {PTHREAD_MUTEX_INITIALIZER, -1, 0, 0, 0};

    return &held;
}

/* In a child made by fork(): the parent's descriptor is closed here, which leaves
 * the parent's locks as they are (they go with the last descriptor of the open
 * file), and the mutex is a fresh one, in case a thread the child does not have
 * held it. No handler before the fork: one that waited for the mutex there could
 * wait for a caller that holds a lock of the program's own. */
static inline void zk_chip_lock_forked(void)
{
    struct zk_chip_lock_held *held = zk_chip_lock_state();
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;

    if (held->fd >= 0)
        close(held->fd);
    held->fd = -1;
    memcpy(&held->mutex, &fresh, sizeof fresh);
}

static inline void zk_chip_lock_watch_forks(void)
{
    (void)pthread_atfork(NULL, NULL, zk_chip_lock_forked);
}

/* The descriptor of the lock file `name` in dfd that this process keeps, opened on
 * the first call; -1 with the reason in why. Called with the mutex held. A
 * descriptor of the lock file is never closed here: closing one would give back
 * the record locks that name this process. */
static inline int zk_chip_lock_kept(struct zk_chip_lock_held *held, int32_t s32Chip, int dfd, const char *name,
                                    const char *path, mode_t mode, char *why, size_t why_len)
{
    struct stat st;
    int fd;

    if (held->fd >= 0 && held->pid != getpid()) {
        /* Inherited from a parent whose fork went by unseen: the parent's. */
        close(held->fd);
        held->fd = -1;
    }
    if (held->fd >= 0 && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_dev == held->dev && st.st_ino == held->ino)
        return held->fd;
    fd = zk_chip_lock_open(s32Chip, dfd, name, path, mode, why, why_len);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, path, strerror(errno));
        close(fd);
        return -1;
    }
    /* A lock file that is another now (ZKBOARD_NAME changed, or the file was made
     * anew): the one before stays open, with whatever locks it holds. */
    held->fd = fd;
    held->pid = getpid();
    held->dev = st.st_dev;
    held->ino = st.st_ino;
    return fd;
}

/* The byte whose record lock names the holder of the lock on `byte`; -1 where
 * off_t is too narrow for it. */
static inline off_t zk_chip_lock_name_byte(off_t byte)
{
    return sizeof(off_t) >= 8 ? (off_t)((uint64_t)byte + 0x80000000u) : (off_t)-1;
}

/* A lock of another open file description on `at`, asked through fd: 1 with the
 * owner's PID (0 for an open file description lock, or an owner in another PID
 * namespace), 0 when there is none, -1 when the kernel cannot say. */
static inline int zk_chip_lock_holder(int fd, off_t at, pid_t *pid)
{
    struct flock fl;

    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return -1;
    if (fl.l_type == F_UNLCK)
        return 0;
    *pid = fl.l_pid > 0 ? fl.l_pid : 0;
    return 1;
}

/*
 * Takes the lock of chip s32Chip for the rest of the process: 0 on success
 * (also when this process holds it already), -1 with the reason in why, e.g.
 * "chip 1 is in use by PID 4242 (zkcam)". The lock file's descriptor stays
 * open, at 3 or above and close-on-exec, and serves every later call; a
 * failed call gives back nothing that the process holds.
 */
static inline int zk_chip_lock(int32_t s32Chip, char *why, size_t why_len)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    struct zk_chip_lock_held *held = zk_chip_lock_state();
    char path[160], name[64];
    const char *file = "";
    struct flock fl;
    off_t byte = 0, named;
    mode_t mode = 0600;
    pid_t owner = 0;
    int dfd, fd, err;

    (void)pthread_once(&once, zk_chip_lock_watch_forks);
    dfd = zk_chip_lock_dir(s32Chip, path, sizeof path, &file, &byte, &mode, why, why_len);
    if (dfd < 0)
        return -1;
    pthread_mutex_lock(&held->mutex);
    fd = zk_chip_lock_kept(held, s32Chip, dfd, file, path, mode, why, why_len);
    close(dfd);
    if (fd < 0) {
        pthread_mutex_unlock(&held->mutex);
        return -1;
    }
    named = zk_chip_lock_name_byte(byte);

    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        if (named >= 0) {
            /* Only a name: without it the lock holds all the same. */
            fl.l_start = named;
            (void)fcntl(fd, F_SETLK, &fl);
        }
        pthread_mutex_unlock(&held->mutex);
        return 0;
    }
    err = errno;
    if (err != EACCES && err != EAGAIN) {
        pthread_mutex_unlock(&held->mutex);
        zk_chip_lock_say(why, why_len, "cannot lock chip %d: %s: %s", (int)s32Chip, path, strerror(err));
        return -1;
    }
    /* A record lock on the byte itself is an older program's, with its PID; an
     * open file description lock is named by the record lock beside it. */
    if (zk_chip_lock_holder(fd, byte, &owner) == 1 && owner == 0 && named >= 0 &&
        zk_chip_lock_holder(fd, named, &owner) != 1)
        owner = 0;
    pthread_mutex_unlock(&held->mutex);
    if (owner == getpid())
        return 0; /* another part of this program, with a lock file descriptor of its own */
    if (owner <= 0) {
        /* The owner is in another PID namespace, or let go just now. */
        zk_chip_lock_say(why, why_len, "chip %d is in use by another program", (int)s32Chip);
        return -1;
    }
    zk_chip_lock_program(owner, name, sizeof name);
    if (name[0] != '\0')
        zk_chip_lock_say(why, why_len, "chip %d is in use by PID %d (%s)", (int)s32Chip, (int)owner, name);
    else
        zk_chip_lock_say(why, why_len, "chip %d is in use by PID %d", (int)s32Chip, (int)owner);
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
