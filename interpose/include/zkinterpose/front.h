/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The interposer front that a preload layer stands on: the libc entry points a
 * layer overrides (every open variant with its mode argument, the fortified and
 * 64-bit names, close, read, write, ioctl, mmap, munmap, dup, fcntl, the stat
 * family, access and directory listings), each of them one decision: is this a
 * path or a descriptor the layer claimed? If so the layer answers, otherwise the
 * next definition (libc, or the next preloaded layer) gets the call untouched.
 *
 * A layer links the static library whole into its shared object (the entry
 * points must be in it) and installs one Layer table before the first call it
 * wants to see; unset hooks mean "not mine". Claims:
 *   - a path: Layer::claims_path says yes, then open/creat/fopen/freopen/stat/
 *     access of that path go to the layer's hooks (an open may give a claimed
 *     descriptor, or a plain one, e.g. a memfd with a file's contents). The layer
 *     is asked with the path the kernel would look up: absolute (the working
 *     directory, or the directory descriptor of an *at call, before a relative
 *     one), with ".", ".." and repeated slashes folded as the kernel folds them,
 *     and where the path is a symbolic link (or a chain of them, relative ones
 *     from their own directory), with the name it leads to, for the calls that
 *     follow a link at the end (not lstat, readlink, O_NOFOLLOW or
 *     AT_SYMLINK_NOFOLLOW, for which the link is the file system's). A layer's
 *     names are in no file system, so the link is looked at once the file
 *     system has found nothing there (a call that would make a file at the
 *     link's target, O_CREAT, looks first): a layer that claims a name the file
 *     system has too gets the name, and the links to it go to the file system;
 *   - a descriptor: the layer calls claim_fd() on a descriptor it made (an
 *     eventfd, say); the front then hands every call on it, and on every number
 *     dup/dup2/dup3/fcntl(F_DUPFD) give it, to the layer, and tells the layer
 *     when a number stops naming it. A claim lives exactly as long as its
 *     descriptor: close, close_range (but CLOSE_RANGE_CLOEXEC, which keeps it
 *     until the exec), closefrom, fclose and freopen of its stream, dup2/dup3
 *     over it; a number the program is given for a file of its own is never
 *     claimed, whatever ended the descriptor before.
 * Claims are the process's that installed the layer (and of a fork child): a
 * vfork child, which shares the parent's memory but has descriptors of its own,
 * claims nothing and changes none of the parent's claims; its opens, closes and
 * copies go to the next definition.
 * The layer reaches libc itself through libc(), never through the names the
 * front overrides (which would come back into the layer).
 *
 * A layer may answer a claimed call itself (the board's emulation, the V4L2
 * layer) or look at it and pass it on (the trace): libc() is the next definition
 * after the layer's object, so a hook that calls libc().read hands the call to the
 * next preloaded layer, or to libc. A wrapping layer also wants to see what
 * happens to everything else: the copies of its descriptors, failed ones too
 * (copied), and the mappings of the process (mapped, unmapped, remapped).
 *
 * Also here: lines that the calling thread prints for standard output can be
 * moved to standard error (stdout_aside), for layers that call a library that
 * prints while the program writes data to its standard output.
 */
#ifndef ZKINTERPOSE_FRONT_H
#define ZKINTERPOSE_FRONT_H

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include "zkinterpose/next.h"

namespace zki {

struct Layer {
    /* Paths. claims_path sees the path folded as the kernel looks it up (above). */
    bool (*claims_path)(const char *path) = nullptr;
    int (*open)(const char *path, int flags, mode_t mode) = nullptr;
    int (*stat)(const char *path, struct stat *st) = nullptr;
    int (*access)(const char *path, int mode) = nullptr;
    /* Names the layer adds to the listing of directory `dir` (a null-terminated
     * array that stays valid), or nullptr for none. A directory that does not
     * exist but has names here lists as a directory of those names alone. */
    const char *const *(*listing)(const char *dir) = nullptr;

    /* Descriptors claimed with claim_fd; `obj` is what the layer claimed it with. */
    void (*forget)(void *obj, int fd) = nullptr;            // fd no longer names obj (already closed)
    void (*dup)(void *obj, int oldfd, int newfd) = nullptr; // newfd names obj as well
    /* After every dup, dup2, dup3 or fcntl(F_DUPFD[_CLOEXEC]) of a claimed fd, failed or
     * not (after forget and dup): `call` is the name ("dup", "dup2", "dup3", "fcntl"),
     * cmd and arg fcntl's (dup3's flags in arg), result and errno the call's. */
    void (*copied)(void *obj, const char *call, int fd, int cmd, long arg, int result) = nullptr;
    /* Closes a claimed descriptor (through libc()) instead of the front, which has
     * dropped the claim already and tells forget nothing then. */
    int (*close)(void *obj, int fd) = nullptr;
    ssize_t (*read)(void *obj, int fd, void *buf, size_t n) = nullptr;
    ssize_t (*write)(void *obj, int fd, const void *buf, size_t n) = nullptr;
    int (*ioctl)(void *obj, int fd, unsigned long request, void *arg) = nullptr;
    void *(*mmap)(void *obj, void *addr, size_t len, int prot, int flags, int fd, off_t off) = nullptr;
    int (*fstat)(void *obj, int fd, struct stat *st) = nullptr;

    /* Any munmap, told before libc unmaps the range. */
    void (*munmap)(void *addr, size_t len) = nullptr;
    /* After the fact: an mmap the layer did not answer (result MAP_FAILED or the
     * mapping), a munmap that worked, an mremap that worked. */
    void (*mapped)(void *addr, size_t len, int prot, int flags, int fd, off_t off, void *result) = nullptr;
    void (*unmapped)(void *addr, size_t len) = nullptr;
    void (*remapped)(void *old, size_t old_len, size_t new_len, void *result) = nullptr;
    /* A descriptor of the layer's own that the program may not close: EBADF, as
     * for a number it never had; close_range and closefrom pass over it. It lies
     * below kMaxFd. */
    bool (*keeps)(int fd) = nullptr;
};

/* Installs the layer's table (copied); calls before it pass everything on. */
void install(const Layer &layer);

/* Descriptor numbers the front can track: claim_fd refuses larger ones. */
constexpr int kMaxFd = 1 << 16;
/* The layer claims fd with obj (not null). False when fd is out of range. */
bool claim_fd(int fd, void *obj);
/* What fd was claimed with, or nullptr. */
void *claimed(int fd);

/* libc's own entry points, for the layer's use. */
struct Libc {
    int (*open)(const char *, int, ...);
    int (*close)(int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    int (*ioctl)(int, unsigned long, ...);
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    int (*munmap)(void *, size_t);
    int (*fcntl)(int, int, ...);
    int (*fstat)(int, struct stat *);
    int (*dup3)(int, int, int);
};
const Libc &libc();

/* While on, what this thread prints to standard output through printf, puts,
 * putchar and vprintf goes to standard error instead. Other threads unaffected. */
void stdout_aside(bool on);

} // namespace zki

#endif /* ZKINTERPOSE_FRONT_H */
