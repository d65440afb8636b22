/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the two preload layers of the trace (libzktrace.so, libzkreplay.so) share
 * to stand in front of the C library: the next definition of an overridden
 * name, found once, and the mode argument of an open.
 */
#ifndef ZKTRACE_INTERPOSE_H
#define ZKTRACE_INTERPOSE_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#include <atomic>

namespace zktrace {

/* The definition after this library's, looked up once per name; two first calls
 * racing find the same one. */
inline void *next_of(const char *name, std::atomic<void *> *slot)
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

} // namespace zktrace

/* The fortified entry points a program built with _FORTIFY_SOURCE calls. */
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
void __chk_fail(void) __attribute__((noreturn));
}

#define NEXT(name) \
    (reinterpret_cast<decltype(&name)>(::zktrace::next_of(#name, [] { \
        static std::atomic<void *> f{nullptr}; \
        return &f; \
    }())))
#define MODE(flags) \
    mode_t mode = 0; \
    do { \
        va_list ap; \
        va_start(ap, flags); \
        mode = ::zktrace::mode_arg(flags, ap); \
        va_end(ap); \
    } while (0)

#endif /* ZKTRACE_INTERPOSE_H */
