/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The interposer front: first the claim tables (whose process they are), the
 * folding of paths as the kernel looks them up, then the overridden libc entry
 * points, each one line that asks whether the call is the layer's and otherwise
 * hands it to the next definition untouched.
 */
#include "zkinterpose/front.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <cstring>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <algorithm>
#include <memory>

#define ZKI_API __attribute__((visibility("default")))

static_assert(sizeof(struct stat) == sizeof(struct stat64), "stat64 is stat on LP64 targets");

namespace zki {
namespace {

// Constant-initialized: a layer installs its table from its own static initializers,
// which may run before this file's.
constinit Layer g_layer{};
std::atomic<bool> g_installed{false};
std::atomic<void *> g_fds[kMaxFd];
thread_local bool t_aside = false;

const Layer *layer()
{
    return g_installed.load(std::memory_order_acquire) ? &g_layer : nullptr;
}

/* ---- the process the claims belong to ----
 * A vfork child shares the memory of its parent, claim tables included, but has a
 * descriptor table of its own: whatever it opened, closed or copied would change
 * the parent's claims. So claims change only in the process whose pid the table
 * holds (the installer's, and after fork the child's): a vfork child's opens,
 * closes and copies go to the next definition, until it execs or ends. The check
 * is a system call, made only where a claim would change: a call on a claimed
 * descriptor (a read, an ioctl) costs none. */
std::atomic<long> g_owner{0};

long own_pid()
{
    return syscall(SYS_getpid);
}

bool owner_process()
{
    return own_pid() == g_owner.load(std::memory_order_relaxed);
}

void after_fork_in_child()
{
    g_owner.store(own_pid(), std::memory_order_relaxed);
}

void *take(int fd)
{
    if (static_cast<unsigned>(fd) >= kMaxFd || !g_fds[fd].load(std::memory_order_relaxed) || !owner_process())
        return nullptr;
    return g_fds[fd].exchange(nullptr, std::memory_order_acq_rel);
}

/* ---- paths as the kernel looks them up ---- */

/* An absolute path with nothing for the kernel to fold: no empty, "." or ".." part. */
bool plain_absolute(const char *p)
{
    if (p[0] != '/')
        return false;
    for (const char *c = p; *c; c++)
        if (c[0] == '/' &&
            (c[1] == '/' ||
             (c[1] == '.' && (c[2] == '/' || c[2] == '\0' || (c[2] == '.' && (c[3] == '/' || c[3] == '\0'))))))
            return false;
    return true;
}

/* What the kernel would look up for `path` relative to dirfd: an absolute path with
 * the working directory (or dirfd's directory) before a relative one, and ".",
 * ".." and repeated slashes folded as the kernel folds them. A ".." takes back the
 * part before it only where that is a directory, and one reached through a link is
 * resolved first; a path that ends in "/" keeps it (only a directory has one).
 * False when it cannot tell (no working directory, /proc not mounted, too long, a
 * part before ".." that is missing): the path is then not the layer's. */
bool normalise(int dirfd, const char *path, char *out)
{
    std::size_t n = 0;
    if (path[0] != '/') {
        long r;
        if (dirfd == AT_FDCWD) {
            r = syscall(SYS_getcwd, out, static_cast<long>(PATH_MAX));
            r = r > 0 ? r - 1 : -1; // the length with its terminator
        } else {
            char proc[32];
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
            r = syscall(SYS_readlinkat, AT_FDCWD, proc, out, static_cast<long>(PATH_MAX - 1));
        }
        if (r <= 0 || out[0] != '/')
            return false;
        n = static_cast<std::size_t>(r);
        if (n == 1)
            n = 0; // "/": the parts below add their own slashes
    }
    out[n] = '\0';
    const char *c = path;
    while (*c) {
        while (*c == '/')
            c++;
        const char *end = c;
        while (*end && *end != '/')
            end++;
        std::size_t len = static_cast<std::size_t>(end - c);
        if (len == 0 || (len == 1 && c[0] == '.')) {
            c = end;
            continue;
        }
        if (len == 2 && c[0] == '.' && c[1] == '.') {
            struct stat st;
            if (n > 0) {
                if (syscall(SYS_newfstatat, AT_FDCWD, out, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    // A name of the layer's is in no file system: the ".." stays after
                    // it, for the layer to answer (a device is no directory).
                    const Layer *l = layer();
                    if (!l || !l->claims_path || !l->claims_path(out) || n + 3 >= PATH_MAX)
                        return false;
                    memcpy(out + n, "/..", 4);
                    n += 3;
                    c = end;
                    continue;
                }
                if (S_ISLNK(st.st_mode)) {
                    char real[PATH_MAX];
                    auto next_realpath = ZKI_NEXT(realpath);
                    if (!next_realpath || !next_realpath(out, real))
                        return false;
                    n = strlen(real);
                    memcpy(out, real, n + 1);
                    if (n == 1)
                        n = 0;
                } else if (!S_ISDIR(st.st_mode)) {
                    return false;
                }
            }
            while (n > 0 && out[n - 1] != '/')
                n--;
            if (n > 0)
                n--;
            out[n] = '\0';
            c = end;
            continue;
        }
        if (n + 1 + len >= PATH_MAX)
            return false;
        out[n++] = '/';
        memcpy(out + n, c, len);
        n += len;
        out[n] = '\0';
        c = end;
    }
    // A last "/", "/." or "/..": what is named must be a directory.
    std::size_t plen = strlen(path);
    bool dir_only = path[plen - 1] == '/' || (plen >= 2 && strcmp(path + plen - 2, "/.") == 0) ||
        (plen >= 3 && strcmp(path + plen - 3, "/..") == 0) || strcmp(path, ".") == 0 || strcmp(path, "..") == 0;
    if (n == 0 || dir_only) {
        if (n + 1 >= PATH_MAX)
            return false;
        if (n == 0 || out[n - 1] != '/')
            out[n++] = '/';
        out[n] = '\0';
    }
    return true;
}

/* Where the symbolic link at the absolute path p leads, folded as the kernel folds
 * it (a relative link from the link's own directory), into out; false when p is
 * no link, or it cannot be told. `room` and out have PATH_MAX bytes each, and out
 * may be where p is. */
bool link_target(const char *p, char *room, char *out)
{
    long r = syscall(SYS_readlinkat, AT_FDCWD, p, room, static_cast<long>(PATH_MAX - 1));
    if (r <= 0)
        return false;
    std::size_t len = static_cast<std::size_t>(r);
    room[len] = '\0';
    if (room[0] != '/') {
        std::size_t dir = static_cast<std::size_t>(strrchr(p, '/') - p);
        if (dir + 1 + len >= PATH_MAX)
            return false;
        memmove(room + dir + 1, room, len + 1);
        memcpy(room, p, dir);
        room[dir] = '/';
    }
    return normalise(AT_FDCWD, room, out);
}

/* The kernel's limit on the links one lookup follows. */
constexpr int kMaxLinks = 40;

/* The layer's name of `path` (relative to dirfd, as for openat), folded as the
 * kernel folds it, or nullptr when the path is not the layer's. With `follow`, a
 * path that is a symbolic link (or a chain of them) is the layer's when it leads
 * to one of its names, as the kernel follows a link at the end of a path for
 * open and stat (the calls ask so only where it matters: see linked); without
 * (lstat, readlink, O_NOFOLLOW), the link is the file system's. `buf` has room
 * for PATH_MAX bytes and may hold the name afterwards. */
const char *claimed_path(int dirfd, const char *path, char *buf, bool follow = true)
{
    const Layer *l = layer();
    if (!l || !l->claims_path || !path || !path[0])
        return nullptr;
    const char *p = plain_absolute(path) ? path : normalise(dirfd, path, buf) ? buf : nullptr;
    if (!p)
        return nullptr;
    char room[PATH_MAX];
    for (int links = 0; !l->claims_path(p); links++) {
        if (!follow || links == kMaxLinks || !link_target(p, room, buf))
            return nullptr;
        p = buf;
    }
    return owner_process() ? p : nullptr;
}

/* For a call that follows a link at the end of the path, after the file system's
 * call found nothing there (ENOENT): the layer's name that the path leads to
 * through links, into *cp, and true; else false with errno as it was. The layer's
 * names are in no file system, so a link to one is one whose target is missing:
 * asking only then costs a call that succeeds nothing. A call that would make a
 * file at the link's target (O_CREAT) asks first instead. */
bool linked(int dirfd, const char *path, char *buf, const char **cp)
{
    int err = errno;
    if (err == ENOENT && (*cp = claimed_path(dirfd, path, buf, true)) != nullptr)
        return true;
    errno = err;
    return false;
}

/* A failed result of the file system's call. */
inline bool fs_failed(int r)
{
    return r < 0;
}
inline bool fs_failed(long r)
{
    return r < 0;
}
inline bool fs_failed(const void *r)
{
    return r == nullptr;
}

/* A number the program has just been given for something of its own (a file, say):
 * whatever the layer had claimed under it has gone, by a way the front did not see. */
int fresh(int fd)
{
    if (fd >= 0 && static_cast<unsigned>(fd) < kMaxFd && g_fds[fd].load(std::memory_order_relaxed)) {
        int err = errno;
        void *stale = take(fd);
        const Layer *l = layer();
        if (stale && l && l->forget)
            l->forget(stale, fd);
        errno = err;
    }
    return fd;
}

int fail(int err)
{
    errno = err;
    return -1;
}

int open_claimed(const char *path, int flags, mode_t mode)
{
    const Layer *l = layer();
    return l->open ? l->open(path, flags, mode) : fail(ENOENT);
}

int stat_claimed(const char *path, struct stat *st)
{
    const Layer *l = layer();
    if (!st)
        return fail(EFAULT);
    return l->stat ? l->stat(path, st) : fail(ENOENT);
}

int fstat_claimed(void *obj, int fd, struct stat *st)
{
    const Layer *l = layer();
    if (!st)
        return fail(EFAULT);
    return l->fstat ? l->fstat(obj, fd, st) : ZKI_NEXT(fstat)(fd, st);
}

// Directory listings that the layer adds names to: the real entries first, then
// the layer's, each name once.
struct Listing {
    const char *const *extra = nullptr;
    size_t next = 0;
    // Which of the names the directory holds itself. No set of strings: its template
    // code would be exported from the layer into the program's symbol space.
    std::unique_ptr<bool[]> seen;
    size_t count = 0;
    struct dirent64 ent {};
};
// Function-local: other libraries' constructors list directories before ours run.
std::mutex g_dirs_lock;
std::atomic<int> g_dirs_open{0};
std::unordered_map<DIR *, Listing> &dirs()
{
    static auto *m = new std::unordered_map<DIR *, Listing>;
    return *m;
}

/* The directory whose listing the layer is asked for: folded as the kernel folds
 * it, without a last "/". */
std::string listed_dir(const char *path)
{
    char buf[PATH_MAX];
    std::string s = plain_absolute(path) || !normalise(AT_FDCWD, path, buf) ? path : buf;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The next added entry of a listing, or nullptr; called with a real entry `real`
// (nullptr at the end of the real ones).
struct dirent64 *listed(DIR *d, struct dirent64 *real)
{
    if (g_dirs_open.load(std::memory_order_acquire) == 0)
        return real;
    std::lock_guard lock(g_dirs_lock);
    auto it = dirs().find(d);
    if (it == dirs().end())
        return real;
    Listing &ls = it->second;
    if (real) {
        for (size_t i = 0; i < ls.count; i++)
            if (std::strcmp(ls.extra[i], real->d_name) == 0)
                ls.seen[i] = true;
        return real;
    }
    while (ls.extra[ls.next]) {
        const char *name = ls.extra[ls.next++];
        if (ls.seen[ls.next - 1])
            continue;
        std::memset(&ls.ent, 0, sizeof ls.ent);
        ls.ent.d_ino = 1;
        ls.ent.d_off = static_cast<off64_t>(ls.next);
        ls.ent.d_reclen = sizeof ls.ent;
        ls.ent.d_type = DT_UNKNOWN; // the program stats the name when it cares
        std::snprintf(ls.ent.d_name, sizeof ls.ent.d_name, "%s", name);
        return &ls.ent;
    }
    return nullptr;
}

void statx_from(const struct stat &st, struct statx *sx)
{
    std::memset(sx, 0, sizeof *sx);
    sx->stx_mask = STATX_BASIC_STATS;
    sx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    sx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    sx->stx_uid = st.st_uid;
    sx->stx_gid = st.st_gid;
    sx->stx_mode = static_cast<uint16_t>(st.st_mode);
    sx->stx_ino = st.st_ino;
    sx->stx_size = static_cast<uint64_t>(st.st_size);
    sx->stx_blocks = static_cast<uint64_t>(st.st_blocks);
    sx->stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
    sx->stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
    sx->stx_ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec), 0};
    sx->stx_rdev_major = major(st.st_rdev);
    sx->stx_rdev_minor = minor(st.st_rdev);
    sx->stx_dev_major = major(st.st_dev);
    sx->stx_dev_minor = minor(st.st_dev);
}

} // namespace

void install(const Layer &l)
{
    static std::once_flag forks;
    std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    g_owner.store(own_pid(), std::memory_order_relaxed);
    g_layer = l;
    g_installed.store(true, std::memory_order_release);
}

bool claim_fd(int fd, void *obj)
{
    if (static_cast<unsigned>(fd) >= kMaxFd || !obj || !owner_process())
        return false;
    g_fds[fd].store(obj, std::memory_order_release);
    return true;
}

void *claimed(int fd)
{
    return static_cast<unsigned>(fd) < kMaxFd && g_installed.load(std::memory_order_relaxed)
        ? g_fds[fd].load(std::memory_order_acquire)
        : nullptr;
}

const Libc &libc()
{
    static const Libc l = [] {
        Libc c;
        c.open = ZKI_NEXT(open);
        c.close = ZKI_NEXT(close);
        c.read = ZKI_NEXT(read);
        c.write = ZKI_NEXT(write);
        c.ioctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
        c.mmap = ZKI_NEXT(mmap);
        c.munmap = ZKI_NEXT(munmap);
        c.fcntl = ZKI_NEXT(fcntl);
        c.fstat = ZKI_NEXT(fstat);
        c.dup3 = ZKI_NEXT(dup3);
        return c;
    }();
    return l;
}

void stdout_aside(bool on)
{
    t_aside = on;
}

// dup's number now names what the old one named (and no longer what it named before).
static int duplicated(const char *call, int oldfd, int cmd, long arg, int result)
{
    int err = errno;
    const Layer *l = layer();
    void *obj = claimed(oldfd);
    if (obj && !owner_process())
        obj = nullptr; // a vfork child's copy: none of the parent's claims
    if (result >= 0 && oldfd != result) {
        if (void *prev = take(result); prev && l && l->forget)
            l->forget(prev, result);
        if (obj && claim_fd(result, obj) && l && l->dup)
            l->dup(obj, oldfd, result);
    }
    errno = err;
    if (obj && l && l->copied)
        l->copied(obj, call, oldfd, cmd, arg, result);
    return result;
}

} // namespace zki

/* ---- the libc entry points ---- */

using namespace zki;

extern "C" {
int __printf_chk(int flag, const char *fmt, ...);
int __vprintf_chk(int flag, const char *fmt, va_list ap);
char *__realpath_chk(const char *p, char *resolved, size_t resolvedlen) __THROW;
ssize_t __readlink_chk(const char *p, char *buf, size_t len, size_t buflen) __THROW;
}

#define MODE(flags) ZKI_MODE(flags)
// Declares cp: the layer's name of the path p (relative to d), or nullptr.
#define CLAIMED(d, p) \
    char cp_buf_[PATH_MAX]; \
    const char *cp = claimed_path(d, p, cp_buf_)
// The same, a link at the end of the path followed first only with `follow`.
#define CLAIMED_IF(d, p, follow) \
    char cp_buf_[PATH_MAX]; \
    const char *cp = claimed_path(d, p, cp_buf_, follow)
// A call that follows a link at the end of the path (unless `follows` is false):
// the layer's when p is its name, else the file system's, then the layer's after
// all when p is a link to its name (see linked).
#define FOLLOWED(d, p, follows, fs_call, claimed_call) \
    CLAIMED_IF(d, p, false); \
    if (cp) \
        return claimed_call; \
    auto r = fs_call; \
    if ((follows) && fs_failed(r) && linked(d, p, cp_buf_, &cp)) \
        return claimed_call; \
    return r
// An open: O_NOFOLLOW takes the link as it is, O_CREAT follows it first.
#define OPENED(d, p, flags, fs_call, claimed_call) \
    CLAIMED_IF(d, p, ((flags) & (O_CREAT | O_NOFOLLOW)) == O_CREAT); \
    if (cp) \
        return claimed_call; \
    auto r = fs_call; \
    if (fs_failed(r) && !((flags) & (O_CREAT | O_NOFOLLOW)) && linked(d, p, cp_buf_, &cp)) \
        return claimed_call; \
    return r
#define OBJ(fd) \
    void *obj = claimed(fd); \
    const Layer *l = obj ? layer() : nullptr

extern "C" {

ZKI_API int open(const char *p, int flags, ...)
{
    MODE(flags);
    OPENED(AT_FDCWD, p, flags, fresh(ZKI_NEXT(open)(p, flags, mode)), open_claimed(cp, flags, mode));
}
ZKI_API int open64(const char *p, int flags, ...)
{
    MODE(flags);
    OPENED(AT_FDCWD, p, flags, fresh(ZKI_NEXT(open64)(p, flags, mode)), open_claimed(cp, flags, mode));
}
ZKI_API int __open_2(const char *p, int flags)
{
    OPENED(AT_FDCWD, p, flags, fresh(ZKI_NEXT(__open_2)(p, flags)), open_claimed(cp, flags, 0));
}
ZKI_API int __open64_2(const char *p, int flags)
{
    OPENED(AT_FDCWD, p, flags, fresh(ZKI_NEXT(__open64_2)(p, flags)), open_claimed(cp, flags, 0));
}
ZKI_API int openat(int d, const char *p, int flags, ...)
{
    MODE(flags);
    OPENED(d, p, flags, fresh(ZKI_NEXT(openat)(d, p, flags, mode)), open_claimed(cp, flags, mode));
}
ZKI_API int openat64(int d, const char *p, int flags, ...)
{
    MODE(flags);
    OPENED(d, p, flags, fresh(ZKI_NEXT(openat64)(d, p, flags, mode)), open_claimed(cp, flags, mode));
}
ZKI_API int __openat_2(int d, const char *p, int flags)
{
    OPENED(d, p, flags, fresh(ZKI_NEXT(__openat_2)(d, p, flags)), open_claimed(cp, flags, 0));
}
ZKI_API int __openat64_2(int d, const char *p, int flags)
{
    OPENED(d, p, flags, fresh(ZKI_NEXT(__openat64_2)(d, p, flags)), open_claimed(cp, flags, 0));
}

ZKI_API int creat(const char *p, mode_t mode)
{
    CLAIMED(AT_FDCWD, p);
    return cp ? open_claimed(cp, O_CREAT | O_WRONLY | O_TRUNC, mode) : fresh(ZKI_NEXT(creat)(p, mode));
}
ZKI_API int creat64(const char *p, mode_t mode)
{
    CLAIMED(AT_FDCWD, p);
    return cp ? open_claimed(cp, O_CREAT | O_WRONLY | O_TRUNC, mode) : fresh(ZKI_NEXT(creat64)(p, mode));
}

/* A descriptor of the layer's own that the program may not close (a vfork child's
 * table is its own: there it may). */
static bool kept(const Layer *l, int fd)
{
    return l && l->keeps && fd >= 0 && l->keeps(fd) && owner_process();
}

static int close_fd(int fd)
{
    const Layer *kl = layer();
    if (kept(kl, fd))
        return fail(EBADF);
    void *obj = take(fd);
    if (obj && kl && kl->close)
        return kl->close(obj, fd);
    int r = ZKI_NEXT(close)(fd);
    const Layer *l = layer();
    if (obj && l && l->forget)
        l->forget(obj, fd);
    return r;
}

// A stream the program has just opened on something of its own.
static FILE *fresh_stream(FILE *f)
{
    if (f)
        fresh(fileno(f));
    return f;
}

// The open flags of a stream's mode.
static int stream_flags(const char *mode)
{
    int flags = O_RDONLY;
    if (mode[0] == 'w' || mode[0] == 'a' || strchr(mode, '+'))
        flags = strchr(mode, '+') ? O_RDWR : O_WRONLY;
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    return flags;
}

// fopen of a claimed path: the layer's descriptor in a stream.
static FILE *fopen_claimed(const char *p, const char *mode)
{
    int fd = open_claimed(p, stream_flags(mode), 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close_fd(fd);
        errno = e;
    }
    return f;
}
ZKI_API FILE *fopen(const char *p, const char *mode)
{
    if (!mode)
        return ZKI_NEXT(fopen)(p, mode);
    OPENED(AT_FDCWD, p, stream_flags(mode), fresh_stream(ZKI_NEXT(fopen)(p, mode)), fopen_claimed(cp, mode));
}
ZKI_API FILE *fopen64(const char *p, const char *mode)
{
    if (!mode)
        return ZKI_NEXT(fopen64)(p, mode);
    OPENED(AT_FDCWD, p, stream_flags(mode), fresh_stream(ZKI_NEXT(fopen64)(p, mode)), fopen_claimed(cp, mode));
}

// freopen: the stream's descriptor ends inside libc (its claim with it), and a
// claimed path puts the layer's descriptor under the stream's number, which libc
// keeps: the stream is first reopened on /dev/null for its mode, then the layer's
// descriptor is copied over that (the front's dup3 moves the claim).
static FILE *reopened(const char *p, const char *mode, FILE *f, FILE *(*next)(const char *, const char *, FILE *))
{
    if (!mode)
        return next(p, mode, f);
    int old = f ? fileno(f) : -1;
    void *obj = old >= 0 ? take(old) : nullptr;
    CLAIMED(AT_FDCWD, p);
    FILE *r = next(cp ? "/dev/null" : p, mode, f);
    const Layer *l = layer();
    if (obj && l && l->forget)
        l->forget(obj, old);
    if (!r || !cp)
        return fresh_stream(r);
    int num = fileno(r);
    int fd = open_claimed(cp, stream_flags(mode) & ~(O_CREAT | O_TRUNC | O_APPEND), 0666);
    if (fd < 0 || dup3(fd, num, strchr(mode, 'e') ? O_CLOEXEC : 0) < 0) {
        int e = errno;
        if (fd >= 0)
            close_fd(fd);
        ZKI_NEXT(fclose)(r);
        errno = e;
        return nullptr;
    }
    close_fd(fd);
    return r;
}
ZKI_API FILE *freopen(const char *p, const char *mode, FILE *f)
{
    return reopened(p, mode, f, ZKI_NEXT(freopen));
}
ZKI_API FILE *freopen64(const char *p, const char *mode, FILE *f)
{
    return reopened(p, mode, f, ZKI_NEXT(freopen64));
}

// libc closes a stream's descriptor inside itself: the claim goes with the stream.
ZKI_API int fclose(FILE *f)
{
    void *obj = f ? take(fileno(f)) : nullptr;
    int fd = obj ? fileno(f) : -1;
    int r = ZKI_NEXT(fclose)(f);
    const Layer *l = layer();
    if (obj && l && l->forget)
        l->forget(obj, fd);
    return r;
}

ZKI_API int close(int fd)
{
    return close_fd(fd);
}

/* Closes [first, last] but the layer's own descriptors, as close_range(…, 0) does;
 * the claimed ones through close_fd, so that the layer hears of each. Without
 * close_range in the kernel (an old emulator), one by one, or by closefrom. */
static int close_span(unsigned first, unsigned last)
{
    int r = ZKI_NEXT(close_range)(first, last, 0);
    if (r == 0 || errno != ENOSYS)
        return r;
    if (last == ~0U) {
        ZKI_NEXT(closefrom)(static_cast<int>(first));
        return 0;
    }
    // No descriptor lies at or above the highest the process may have had.
    long most = sysconf(_SC_OPEN_MAX);
    unsigned top = static_cast<unsigned>(most > kMaxFd ? most : kMaxFd);
    for (unsigned fd = first; fd <= last && fd < top; fd++)
        ZKI_NEXT(close)(static_cast<int>(fd));
    return 0;
}
static int close_between(unsigned first, unsigned last)
{
    const Layer *l = layer();
    unsigned top = last < static_cast<unsigned>(kMaxFd) - 1 ? last : static_cast<unsigned>(kMaxFd) - 1;
    // The claims end with their descriptors: closed one by one, the layer told.
    for (unsigned fd = first; fd <= top && fd >= first; fd++)
        if (g_fds[fd].load(std::memory_order_relaxed) && !kept(l, static_cast<int>(fd)))
            close_fd(static_cast<int>(fd));
    // The rest in spans around the layer's own.
    unsigned from = first;
    if (l && l->keeps)
        for (unsigned fd = first; fd <= top && fd >= first; fd++)
            if (kept(l, static_cast<int>(fd))) {
                if (fd > from && close_span(from, fd - 1) != 0)
                    return -1;
                from = fd + 1;
            }
    return from <= last && from >= first ? close_span(from, last) : 0;
}

ZKI_API int close_range(unsigned first, unsigned last, int flags) __THROW
{
    // Only marked close-on-exec, bad arguments, or a vfork child: nothing of the claims changes.
    if (!layer() || (flags & CLOSE_RANGE_CLOEXEC) || (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC)) ||
        first > last || !owner_process())
        return ZKI_NEXT(close_range)(first, last, flags);
    if ((flags & CLOSE_RANGE_UNSHARE) && unshare(CLONE_FILES) != 0)
        return -1;
    return close_between(first, last);
}
ZKI_API void closefrom(int lowfd) __THROW
{
    if (!layer() || lowfd < 0 || !owner_process()) {
        ZKI_NEXT(closefrom)(lowfd);
        return;
    }
    // close_range of a valid span does not fail (nor does close_span without it).
    close_between(static_cast<unsigned>(lowfd), ~0U);
}

ZKI_API ssize_t read(int fd, void *buf, size_t n)
{
    OBJ(fd);
    return l && l->read ? l->read(obj, fd, buf, n) : ZKI_NEXT(read)(fd, buf, n);
}
ZKI_API ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    if (n > buflen)
        __chk_fail();
    OBJ(fd);
    return l && l->read ? l->read(obj, fd, buf, n) : ZKI_NEXT(__read_chk)(fd, buf, n, buflen);
}
ZKI_API ssize_t write(int fd, const void *buf, size_t n)
{
    OBJ(fd);
    return l && l->write ? l->write(obj, fd, buf, n) : ZKI_NEXT(write)(fd, buf, n);
}

ZKI_API int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    OBJ(fd);
    return l && l->ioctl ? l->ioctl(obj, fd, request, arg) : libc().ioctl(fd, request, arg);
}

// An mmap that the layer did not answer, after the fact.
static void *mapped(void *a, size_t len, int prot, int flags, int fd, off_t off, void *r)
{
    const Layer *l = layer();
    if (l && l->mapped) {
        int err = errno;
        l->mapped(a, len, prot, flags, fd, off, r);
        errno = err;
    }
    return r;
}
ZKI_API void *mmap(void *a, size_t len, int prot, int flags, int fd, off_t off) __THROW
{
    OBJ(fd);
    return l && l->mmap ? l->mmap(obj, a, len, prot, flags, fd, off)
                        : mapped(a, len, prot, flags, fd, off, ZKI_NEXT(mmap)(a, len, prot, flags, fd, off));
}
ZKI_API void *mmap64(void *a, size_t len, int prot, int flags, int fd, off64_t off) __THROW
{
    OBJ(fd);
    return l && l->mmap ? l->mmap(obj, a, len, prot, flags, fd, off)
                        : mapped(a, len, prot, flags, fd, off, ZKI_NEXT(mmap64)(a, len, prot, flags, fd, off));
}
ZKI_API int munmap(void *a, size_t len) __THROW
{
    const Layer *l = layer();
    if (l && l->munmap)
        l->munmap(a, len);
    int r = ZKI_NEXT(munmap)(a, len);
    if (r == 0 && l && l->unmapped)
        l->unmapped(a, len);
    return r;
}
ZKI_API void *mremap(void *old, size_t old_len, size_t new_len, int flags, ...) __THROW
{
    va_list ap;
    va_start(ap, flags);
    void *want = (flags & MREMAP_FIXED) ? va_arg(ap, void *) : nullptr;
    va_end(ap);
    void *r = ZKI_NEXT(mremap)(old, old_len, new_len, flags, want);
    const Layer *l = layer();
    if (r != MAP_FAILED && l && l->remapped) {
        int err = errno;
        l->remapped(old, old_len, new_len, r);
        errno = err;
    }
    return r;
}

ZKI_API int dup(int fd) __THROW
{
    return duplicated("dup", fd, 0, 0, ZKI_NEXT(dup)(fd));
}
ZKI_API int dup2(int fd, int to) __THROW
{
    return duplicated("dup2", fd, 0, 0, ZKI_NEXT(dup2)(fd, to));
}
ZKI_API int dup3(int fd, int to, int flags) __THROW
{
    return duplicated("dup3", fd, 0, flags, ZKI_NEXT(dup3)(fd, to, flags));
}

// fcntl's third argument is an int or a pointer; a long carries either.
#define FCNTL_BODY(next) \
    va_list ap; \
    va_start(ap, cmd); \
    long arg = va_arg(ap, long); \
    va_end(ap); \
    int r = next(fd, cmd, arg); \
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? duplicated("fcntl", fd, cmd, arg, r) : r
ZKI_API int fcntl(int fd, int cmd, ...)
{
    FCNTL_BODY(ZKI_NEXT(fcntl));
}
ZKI_API int fcntl64(int fd, int cmd, ...)
{
    FCNTL_BODY(ZKI_NEXT(fcntl64));
}

ZKI_API int stat(const char *p, struct stat *st) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(stat)(p, st), stat_claimed(cp, st));
}
ZKI_API int stat64(const char *p, struct stat64 *st) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(stat64)(p, st), stat_claimed(cp, reinterpret_cast<struct stat *>(st)));
}
ZKI_API int lstat(const char *p, struct stat *st) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    return cp ? stat_claimed(cp, st) : ZKI_NEXT(lstat)(p, st);
}
ZKI_API int lstat64(const char *p, struct stat64 *st) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    return cp ? stat_claimed(cp, reinterpret_cast<struct stat *>(st)) : ZKI_NEXT(lstat64)(p, st);
}
ZKI_API int fstat(int fd, struct stat *st) __THROW
{
    OBJ(fd);
    return l ? fstat_claimed(obj, fd, st) : ZKI_NEXT(fstat)(fd, st);
}
ZKI_API int fstat64(int fd, struct stat64 *st) __THROW
{
    OBJ(fd);
    return l ? fstat_claimed(obj, fd, reinterpret_cast<struct stat *>(st)) : ZKI_NEXT(fstat64)(fd, st);
}
ZKI_API int fstatat(int d, const char *p, struct stat *st, int flags) __THROW
{
    if (p && !p[0] && (flags & AT_EMPTY_PATH)) {
        OBJ(d);
        if (l)
            return fstat_claimed(obj, d, st);
    }
    FOLLOWED(d, p, !(flags & AT_SYMLINK_NOFOLLOW), ZKI_NEXT(fstatat)(d, p, st, flags), stat_claimed(cp, st));
}
ZKI_API int fstatat64(int d, const char *p, struct stat64 *st, int flags) __THROW
{
    if (p && !p[0] && (flags & AT_EMPTY_PATH)) {
        OBJ(d);
        if (l)
            return fstat_claimed(obj, d, reinterpret_cast<struct stat *>(st));
    }
    FOLLOWED(d, p, !(flags & AT_SYMLINK_NOFOLLOW), ZKI_NEXT(fstatat64)(d, p, st, flags),
             stat_claimed(cp, reinterpret_cast<struct stat *>(st)));
}
ZKI_API int statx(int d, const char *p, int flags, unsigned mask, struct statx *sx) __THROW
{
    struct stat st;
    int r = -2;
    if (p && !p[0] && (flags & AT_EMPTY_PATH)) {
        OBJ(d);
        if (l)
            r = fstat_claimed(obj, d, &st);
    }
    CLAIMED_IF(d, p, false);
    if (r == -2 && cp)
        r = stat_claimed(cp, &st);
    if (r == -2) {
        int fs = ZKI_NEXT(statx)(d, p, flags, mask, sx);
        if (fs == 0 || (flags & AT_SYMLINK_NOFOLLOW) || !linked(d, p, cp_buf_, &cp))
            return fs;
        r = stat_claimed(cp, &st);
    }
    if (r == 0) {
        if (!sx)
            return fail(EFAULT);
        statx_from(st, sx);
    }
    return r;
}

// The versioned stat entry points of programs built against glibc before 2.33.
#define XSTAT(name, follow, type, claimed_call) \
    ZKI_API int name(int ver, const char *p, type *st) \
    { \
        auto next = ZKI_NEXT(name); \
        FOLLOWED(AT_FDCWD, p, follow, next ? next(ver, p, st) : fail(ENOSYS), claimed_call); \
    }
extern "C" {
int __xstat(int, const char *, struct stat *);
int __lxstat(int, const char *, struct stat *);
int __xstat64(int, const char *, struct stat64 *);
int __lxstat64(int, const char *, struct stat64 *);
int __fxstat(int, int, struct stat *);
int __fxstat64(int, int, struct stat64 *);
}
XSTAT(__xstat, true, struct stat, stat_claimed(cp, st))
XSTAT(__lxstat, false, struct stat, stat_claimed(cp, st))
XSTAT(__xstat64, true, struct stat64, stat_claimed(cp, reinterpret_cast<struct stat *>(st)))
XSTAT(__lxstat64, false, struct stat64, stat_claimed(cp, reinterpret_cast<struct stat *>(st)))
ZKI_API int __fxstat(int ver, int fd, struct stat *st)
{
    OBJ(fd);
    if (l)
        return fstat_claimed(obj, fd, st);
    auto next = ZKI_NEXT(__fxstat);
    return next ? next(ver, fd, st) : fail(ENOSYS);
}
ZKI_API int __fxstat64(int ver, int fd, struct stat64 *st)
{
    OBJ(fd);
    if (l)
        return fstat_claimed(obj, fd, reinterpret_cast<struct stat *>(st));
    auto next = ZKI_NEXT(__fxstat64);
    return next ? next(ver, fd, st) : fail(ENOSYS);
}

// A claimed path is what it says once folded: no link to follow (glibc's realpath
// would look it up by system calls the front does not see).
ZKI_API char *realpath(const char *p, char *resolved) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    if (!cp) {
        char *r = ZKI_NEXT(realpath)(p, resolved);
        if (r || !linked(AT_FDCWD, p, cp_buf_, &cp))
            return r;
    }
    if (strlen(cp) >= PATH_MAX)
        return errno = ENAMETOOLONG, nullptr;
    return resolved ? strcpy(resolved, cp) : strdup(cp);
}
ZKI_API ssize_t readlink(const char *p, char *buf, size_t len) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    return cp ? fail(EINVAL) : ZKI_NEXT(readlink)(p, buf, len);
}
ZKI_API char *__realpath_chk(const char *p, char *resolved, size_t resolvedlen) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    if (!cp) {
        char *r = ZKI_NEXT(__realpath_chk)(p, resolved, resolvedlen);
        if (r || !linked(AT_FDCWD, p, cp_buf_, &cp))
            return r;
    }
    if (resolved && resolvedlen < PATH_MAX)
        __chk_fail();
    return realpath(p, resolved);
}
ZKI_API ssize_t __readlink_chk(const char *p, char *buf, size_t len, size_t buflen) __THROW
{
    if (len > buflen)
        __chk_fail();
    CLAIMED_IF(AT_FDCWD, p, false);
    return cp ? fail(EINVAL) : ZKI_NEXT(__readlink_chk)(p, buf, len, buflen);
}

// A claimed path has no extended attributes (ls -l asks for its security label).
ZKI_API ssize_t getxattr(const char *p, const char *n, void *v, size_t len) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(getxattr)(p, n, v, len), fail(ENODATA));
}
ZKI_API ssize_t lgetxattr(const char *p, const char *n, void *v, size_t len) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    return cp ? fail(ENODATA) : ZKI_NEXT(lgetxattr)(p, n, v, len);
}
ZKI_API ssize_t listxattr(const char *p, char *list, size_t len) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(listxattr)(p, list, len), 0);
}
ZKI_API ssize_t llistxattr(const char *p, char *list, size_t len) __THROW
{
    CLAIMED_IF(AT_FDCWD, p, false);
    return cp ? 0 : ZKI_NEXT(llistxattr)(p, list, len);
}

static int access_claimed(const char *p, int mode)
{
    const Layer *l = layer();
    return l->access ? l->access(p, mode) : fail(ENOENT);
}
ZKI_API int access(const char *p, int mode) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(access)(p, mode), access_claimed(cp, mode));
}
ZKI_API int faccessat(int d, const char *p, int mode, int flags) __THROW
{
    FOLLOWED(d, p, !(flags & AT_SYMLINK_NOFOLLOW), ZKI_NEXT(faccessat)(d, p, mode, flags), access_claimed(cp, mode));
}
ZKI_API int euidaccess(const char *p, int mode) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(euidaccess)(p, mode), access_claimed(cp, mode));
}
ZKI_API int eaccess(const char *p, int mode) __THROW
{
    FOLLOWED(AT_FDCWD, p, true, ZKI_NEXT(eaccess)(p, mode), access_claimed(cp, mode));
}

// A directory that is not there but that the layer lists: an empty directory stream
// (of a directory removed at once) that carries only the layer's names.
static DIR *empty_dir()
{
    char dir[] = "/tmp/zki-listing-XXXXXX";
    if (!mkdtemp(dir))
        return nullptr;
    DIR *d = ZKI_NEXT(opendir)(dir);
    rmdir(dir);
    return d;
}

ZKI_API DIR *opendir(const char *p)
{
    DIR *d = ZKI_NEXT(opendir)(p);
    const Layer *l = layer();
    const char *const *only = nullptr;
    if (!d && errno == ENOENT && p && l && l->listing && (only = l->listing(listed_dir(p).c_str())) && only[0]) {
        d = empty_dir();
        if (!d)
            errno = ENOENT;
    }
    if (d && p && l && l->listing)
        if (const char *const *extra = l->listing(listed_dir(p).c_str()); extra && extra[0]) {
            std::lock_guard lock(g_dirs_lock);
            Listing ls;
            ls.extra = extra;
            while (extra[ls.count])
                ls.count++;
            ls.seen = std::make_unique<bool[]>(ls.count);
            if (dirs().insert_or_assign(d, std::move(ls)).second)
                g_dirs_open++;
        }
    return d;
}
ZKI_API struct dirent64 *readdir64(DIR *d)
{
    return listed(d, ZKI_NEXT(readdir64)(d));
}
ZKI_API struct dirent *readdir(DIR *d)
{
    static_assert(sizeof(struct dirent) == sizeof(struct dirent64), "dirent64 is dirent on LP64 targets");
    return reinterpret_cast<struct dirent *>(listed(d, reinterpret_cast<struct dirent64 *>(ZKI_NEXT(readdir)(d))));
}
ZKI_API void rewinddir(DIR *d) __THROW
{
    {
        std::lock_guard lock(g_dirs_lock);
        if (auto it = dirs().find(d); it != dirs().end()) {
            it->second.next = 0;
            std::fill_n(it->second.seen.get(), it->second.count, false);
        }
    }
    ZKI_NEXT(rewinddir)(d);
}
ZKI_API int closedir(DIR *d)
{
    {
        std::lock_guard lock(g_dirs_lock);
        if (g_dirs_open.load() > 0 && dirs().erase(d))
            g_dirs_open--;
    }
    return ZKI_NEXT(closedir)(d);
}

// glibc's scandir reads the directory inside itself: a listing with the layer's
// names goes through the front's own readdir instead.
} // extern "C"
template <typename Ent>
static int scan(const char *p, Ent ***out, int (*keep)(const Ent *), int (*order)(const Ent **, const Ent **))
{
    DIR *d = opendir(p);
    if (!d)
        return -1;
    Ent **list = nullptr;
    size_t n = 0, room = 0;
    while (Ent *e = reinterpret_cast<Ent *>(readdir64(d))) {
        if (keep && !keep(e))
            continue;
        if (n == room) {
            room = room ? room * 2 : 16;
            auto *grown = static_cast<Ent **>(realloc(list, room * sizeof *list));
            if (!grown)
                break;
            list = grown;
        }
        auto *copy = static_cast<Ent *>(malloc(sizeof(Ent)));
        if (!copy)
            break;
        memcpy(copy, e, sizeof(Ent));
        list[n++] = copy;
    }
    closedir(d);
    if (order && n > 1)
        qsort(list, n, sizeof *list, reinterpret_cast<int (*)(const void *, const void *)>(order));
    *out = list;
    return static_cast<int>(n);
}
static bool listed_by_layer(const char *p)
{
    const Layer *l = layer();
    return p && l && l->listing && l->listing(listed_dir(p).c_str());
}
extern "C" {
ZKI_API int scandir(const char *p, struct dirent ***out, int (*keep)(const struct dirent *),
                    int (*order)(const struct dirent **, const struct dirent **))
{
    return listed_by_layer(p) ? scan(p, out, keep, order) : ZKI_NEXT(scandir)(p, out, keep, order);
}
ZKI_API int scandir64(const char *p, struct dirent64 ***out, int (*keep)(const struct dirent64 *),
                      int (*order)(const struct dirent64 **, const struct dirent64 **))
{
    return listed_by_layer(p) ? scan(p, out, keep, order) : ZKI_NEXT(scandir64)(p, out, keep, order);
}

/* Lines of a thread that set stdout_aside go to standard error. */
ZKI_API int vprintf(const char *fmt, va_list ap)
{
    return t_aside ? vfprintf(stderr, fmt, ap) : ZKI_NEXT(vprintf)(fmt, ap);
}
ZKI_API int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = t_aside ? vfprintf(stderr, fmt, ap) : ZKI_NEXT(vprintf)(fmt, ap);
    va_end(ap);
    return r;
}
ZKI_API int __vprintf_chk(int flag, const char *fmt, va_list ap)
{
    return t_aside ? vfprintf(stderr, fmt, ap) : ZKI_NEXT(__vprintf_chk)(flag, fmt, ap);
}
ZKI_API int __printf_chk(int flag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = t_aside ? vfprintf(stderr, fmt, ap) : ZKI_NEXT(__vprintf_chk)(flag, fmt, ap);
    va_end(ap);
    return r;
}
ZKI_API int puts(const char *s)
{
    return t_aside ? (fputs(s, stderr) < 0 ? EOF : fputc('\n', stderr)) : ZKI_NEXT(puts)(s);
}
ZKI_API int putchar(int c)
{
    return t_aside ? fputc(c, stderr) : ZKI_NEXT(putchar)(c);
}

} // extern "C"
