/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The interposer front's lookup of next definitions, for the front itself and for
 * the few names a layer defines on its own (the replay's _exit): the next
 * definition of an overridden name, the mode argument of an open, and the
 * fortified entry points a program built with _FORTIFY_SOURCE calls. Header only.
 */
#ifndef ZKINTERPOSE_NEXT_H
#define ZKINTERPOSE_NEXT_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#include <atomic>

namespace zki {

/* The next definition of an overridden name after the calling shared object,
 * looked up once; two first calls racing find the same one. Internal to each
 * object that includes it, so that the lookup is always relative to that object. */
static inline void *next_of(const char *name, std::atomic<void *> *slot)
{
    void *p = slot->load(std::memory_order_relaxed);
    if (!p) {
        p = dlsym(RTLD_NEXT, name);
        slot->store(p, std::memory_order_relaxed);
    }
    return p;
}

/* The mode of an open that creates: only then is the third argument there. */
inline mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace zki

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
void __chk_fail(void) __attribute__((noreturn));
}

/* A name's next definition, typed as the name: ZKI_NEXT(open)(path, flags, mode). */
#define ZKI_NEXT(name) \
    (reinterpret_cast<decltype(&name)>(::zki::next_of(#name, [] { \
        static std::atomic<void *> f{nullptr}; \
        return &f; \
    }())))
/* Declares `mode`, the mode argument of the open variadic function taking `flags`. */
#define ZKI_MODE(flags) \
    mode_t mode = 0; \
    do { \
        va_list ap; \
        va_start(ap, flags); \
        mode = ::zki::mode_arg(flags, ap); \
        va_end(ap); \
    } while (0)

#endif /* ZKINTERPOSE_NEXT_H */
