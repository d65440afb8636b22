/*
 * libzkreplay.so: the devices of the link answered from a recording, preloaded
 * into a program by `zkboard replay DIR`. No board, no slave: each call on
 * /dev/mcc_userdev, /dev/pcie_dma or /dev/pciv takes the next event of
 * DIR/trace.json, which must be the same call with the same inputs, and gets
 * the recorded result, errno, driver record and message; at the echo of each
 * picture request the recorded picture (DIR/pictures) is put into the frame
 * buffer. At the first call that differs from the recording, the process ends
 * with status 125 after a report on standard error of which call it was, as
 * recorded and as now.
 *
 * The calls are answered one at a time, in the order of the recording: a
 * program whose threads call the devices in another order than they did when
 * it was recorded stops at the first call out of place.
 *
 * First half: the recording and the answers. Second half: the overridden libc
 * entry points. Descriptors that are not the devices' go to the next definition.
 */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "interpose.h"
#include "mpi_pciv.h"
#include "pictures.h"

#define ZKR_API __attribute__((visibility("default")))

namespace zktrace {
namespace {

/* The status of a program stopped at a call that differs from the recording. */
constexpr int kDiffers = 125;
/* The size of a replayed /dev/pcie_dma buffer, as the board's. */
constexpr long kDmaBufSize = 32L << 20;

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    return syscall(nr, a, b, c, d, e, f);
}

void say(const char *s, std::size_t n)
{
    while (n) {
        long w = sys(SYS_write, 2, reinterpret_cast<long>(s), static_cast<long>(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

void say(Str s)
{
    say(s.p, s.n);
}

struct Recording {
    bool loaded = false;
    char *text = nullptr; // trace.json, its lines ended by '\0' in place
    char **lines = nullptr;
    std::size_t count = 0;
    std::size_t next = 0; // the next event to answer
    PictureReader pictures;
    bool has_pictures = false;
    int dma_fd = -1; // the replayed frame buffer: the last /dev/pcie_dma opened
};

Recording g_rec;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

[[noreturn]] void give_up(const char *why)
{
    say(Str("zkboard replay: "));
    say(Str(why));
    say(Str("\n", 1));
    _exit(kDiffers);
}

char *read_file(const char *path, std::size_t &size)
{
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (sys(SYS_fstat, fd, reinterpret_cast<long>(&st)) != 0) {
        sys(SYS_close, fd);
        return nullptr;
    }
    size = static_cast<std::size_t>(st.st_size);
    char *buf = static_cast<char *>(std::malloc(size + 1));
    std::size_t got = 0;
    while (buf && got < size) {
        long r = sys(SYS_read, fd, reinterpret_cast<long>(buf + got), static_cast<long>(size - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    sys(SYS_close, fd);
    if (!buf || got != size) {
        std::free(buf);
        return nullptr;
    }
    buf[size] = '\0';
    return buf;
}

void load()
{
    if (g_rec.loaded)
        return;
    g_rec.loaded = true;
    const char *dir = std::getenv("ZKREPLAY_DIR");
    if (!dir || !*dir)
        give_up("ZKREPLAY_DIR names no recording");
    char path[4096];
    std::size_t dl = std::strlen(dir);
    if (dl + 16 > sizeof path)
        give_up("the recording's directory name is too long");
    std::memcpy(path, dir, dl);
    std::memcpy(path + dl, "/trace.json", 12);
    std::size_t size = 0;
    g_rec.text = read_file(path, size);
    if (!g_rec.text)
        give_up("cannot read the recording's trace.json");
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; i++)
        n += g_rec.text[i] == '\n';
    g_rec.lines = static_cast<char **>(std::malloc((n + 1) * sizeof(char *)));
    char *p = g_rec.text;
    char *end = g_rec.text + size;
    while (p < end) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl)
            nl = end;
        *nl = '\0';
        if (nl > p)
            g_rec.lines[g_rec.count++] = p;
        p = nl + 1;
    }
    std::memcpy(path + dl, "/pictures", 10);
    struct stat st{};
    if (stat(path, &st) == 0) {
        if (!g_rec.pictures.load(path))
            give_up("cannot read the recording's pictures");
        g_rec.has_pictures = true;
    }
}

/* An event's text without its time, thread and descriptor: what a replay compares. */
Str compared(const Event &e, char *buf, std::size_t cap, bool with_result)
{
    Event c = e;
    c.time_us = 0;
    c.tid = 0;
    c.fd = -1;
    // Addresses in the program's memory are this run's own.
    for (int i = 0; i < c.nfields; i++)
        if (c.fields[i].key == Str("arg") || c.fields[i].key == Str("addr"))
            c.fields[i].v = Value{false, 0, Str("?", 1)};
    if (!with_result) {
        c.ret = Value{false, 0, Str("?", 1)};
        c.err = 0;
    }
    std::size_t n = format_text(c, buf, cap);
    // "00:00:00.000000 [0] " is the same in every line.
    constexpr std::size_t kSkip = 20;
    return n > kSkip ? Str(buf + kSkip, n - kSkip - 1) : Str(buf, n);
}

[[noreturn]] void differs(std::size_t index, const Event *rec, const Event &now, bool with_result)
{
    char a[4096], b[4096];
    char num[24];
    Out o(num, sizeof num);
    o.dec(static_cast<int64_t>(index + 1));
    say(Str("zkboard replay: call "));
    say(num, o.size());
    if (rec) {
        say(Str(" differs from the recording\n  recorded: "));
        say(compared(*rec, a, sizeof a, with_result));
    } else {
        say(Str(" is past the end of the recording"));
    }
    say(Str("\n  now:      "));
    say(compared(now, b, sizeof b, with_result));
    say(Str("\n", 1));
    _exit(kDiffers);
}

/* The next recorded event, read in place. */
bool take(Event &rec, std::size_t &index)
{
    load();
    index = g_rec.next;
    if (g_rec.next >= g_rec.count)
        return false;
    char *line = g_rec.lines[g_rec.next++];
    if (!parse_json(line, std::strlen(line), rec))
        give_up("the recording's trace.json is damaged");
    return true;
}

const Value *field(const Event &e, Str key)
{
    for (int i = 0; i < e.nfields; i++)
        if (e.fields[i].key == key)
            return &e.fields[i].v;
    return nullptr;
}

/* Hex text into bytes, at most cap; the number of bytes. */
std::size_t unhex(Str s, void *dst, std::size_t cap)
{
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    uint8_t *d = static_cast<uint8_t *>(dst);
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < s.n && n < cap; i += 2)
        d[n++] = static_cast<uint8_t>(digit(s.p[i]) << 4 | digit(s.p[i + 1]));
    return n;
}

bool same(const Event &rec, const Event &now, bool with_result)
{
    char a[4096], b[4096];
    return compared(rec, a, sizeof a, with_result) == compared(now, b, sizeof b, with_result);
}

/* The recorded call first: the same device and call, or the report. */
void expect(const Event &rec, std::size_t index, bool found, const Event &now, bool with_result)
{
    if (!found)
        differs(index, nullptr, now, with_result);
    if (!same(rec, now, with_result))
        differs(index, &rec, now, with_result);
}

long recorded_result(const Event &rec)
{
    errno = static_cast<int>(rec.err);
    return rec.ret.is_num ? rec.ret.num : 0;
}

/* ---- the answers; each runs under g_lock ---- */

int answer_open(Dev d, const char *path, int flags)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    int r = -1;
    int e = found ? static_cast<int>(rec.err) : 0;
    if (found && rec.ret.is_num && rec.ret.num >= 0) {
        // A descriptor of our own stands for the device; the frame buffer's can be mapped.
        r = static_cast<int>(sys(SYS_memfd_create, reinterpret_cast<long>("zkreplay"),
                                 (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0));
        if (r < 0)
            give_up("cannot make a descriptor for a device");
        if (d == kDma) {
            sys(SYS_ftruncate, r, kDmaBufSize);
            g_rec.dma_fd = r;
        }
        note_open(r, d);
        e = 0;
    }
    Ev now(d, -1, "open");
    open_event(now, path, flags, r, e);
    // The descriptor's number is this run's own; whether the open failed, and how, is the recording's.
    if (found && rec.ret.is_num && rec.ret.num >= 0)
        now.ret = rec.ret;
    expect(rec, index, found, now, true);
    errno = e;
    return r;
}

int answer_close(Dev d, int fd)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    sys(SYS_close, fd);
    if (g_rec.dma_fd == fd)
        g_rec.dma_fd = -1;
    long r = found ? recorded_result(rec) : -1;
    int e = errno;
    Ev now(d, fd, "close");
    close_event(now, static_cast<int>(r), e);
    expect(rec, index, found, now, true);
    errno = e;
    return static_cast<int>(r);
}

ssize_t answer_read(Dev d, int fd, void *buf, std::size_t n)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    long r = -1;
    int e = 0;
    if (found && rec.call == Str("read")) {
        r = recorded_result(rec);
        e = errno;
        const Value *data = field(rec, "_data");
        if (r > 0 && data)
            r = static_cast<long>(unhex(data->str, buf, n));
        const Value *pic = field(rec, "_picture");
        if (pic && g_rec.has_pictures && g_rec.dma_fd >= 0) {
            const uint8_t *bytes = nullptr;
            std::size_t len = 0, off = 0;
            while (g_rec.pictures.index() < pic->num && g_rec.pictures.next(bytes, len, off)) {
            }
            if (g_rec.pictures.index() != pic->num || !bytes)
                give_up("the recording's pictures end before its trace");
            // The slave's DMA, as the recording saw its result.
            sys(SYS_pwrite64, g_rec.dma_fd, reinterpret_cast<long>(bytes), static_cast<long>(len),
                static_cast<long>(off));
        }
    }
    Ev now(d, fd, "read");
    transfer_event(now, fd, buf, n, r, e);
    expect(rec, index, found, now, true);
    errno = e;
    return r;
}

ssize_t answer_write(Dev d, int fd, const void *buf, std::size_t n)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    long r = found ? recorded_result(rec) : -1;
    int e = errno;
    // The message as the program sends it now, in full, against the one recorded.
    Ev now(d, fd, "write");
    transfer_event(now, fd, buf, n, r > 0 || !found ? static_cast<ssize_t>(n) : r, e);
    expect(rec, index, found, now, true);
    errno = e;
    return r;
}

int answer_ioctl(Dev d, int fd, unsigned long request, void *arg)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    // The inputs first: the program's record now against the recorded one, as the
    // driver left it (a driver changes no input field of these records).
    Ev in_now(d, fd, "ioctl");
    ioctl_event(in_now, fd, request, arg, -1, 0);
    if (!found)
        differs(index, nullptr, in_now, false);
    // A DMA task holds a pointer of the recorded process: compared as decoded then,
    // never read back. Nothing else of the program's is in a record.
    const Value *out = static_cast<uint32_t>(request) == PCIV_IOC_DMA_TASK ? nullptr : field(rec, "_out");
    std::size_t size = _IOC_SIZE(static_cast<uint32_t>(request));
    if (out && arg && size <= 1024) {
        Ev in_rec(d, fd, "ioctl");
        uint8_t recorded[1024] = {};
        unhex(out->str, recorded, size);
        ioctl_event(in_rec, fd, request, recorded, -1, 0);
        if (!same(in_rec, in_now, false) || !(rec.call == Str("ioctl")))
            differs(index, &rec, in_now, false);
        std::memcpy(arg, recorded, size);
    } else if (!(rec.call == Str("ioctl")) || !(rec.what == in_now.what) ||
               ((static_cast<uint32_t>(request) == PCIV_IOC_DMA_TASK || (rec.ret.is_num && rec.ret.num == -1)) &&
                !same(rec, in_now, false))) {
        // Without the record as the driver left it, the recorded event holds the inputs alone.
        differs(index, &rec, in_now, false);
    }
    long r = recorded_result(rec);
    int e = errno;
    Ev now(d, fd, "ioctl");
    ioctl_event(now, fd, request, arg, static_cast<int>(r), e);
    errno = e;
    return static_cast<int>(r);
}

void *answer_mmap(Dev d, int fd, void *addr, std::size_t len, int prot, int flags, int64_t off)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    void *r = MAP_FAILED;
    int e = found ? static_cast<int>(rec.err) : 0;
    if (found && !rec.ret.is_num) {
        long p = sys(SYS_mmap, reinterpret_cast<long>(addr), static_cast<long>(len), prot, flags, fd,
                     static_cast<long>(off));
        if (p == -1)
            give_up("cannot map a replayed device");
        r = reinterpret_cast<void *>(p);
        e = 0;
    }
    Ev now(d, fd, "mmap");
    mmap_event(now, addr, len, prot, flags, off, r, e);
    // Where the mapping lies is this run's own.
    if (r != MAP_FAILED)
        now.ret = rec.ret;
    expect(rec, index, found, now, true);
    errno = e;
    return r;
}

struct Locked {
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
};

} // namespace
} // namespace zktrace

/* ---- second half: the libc entry points ---- */

using namespace zktrace;

#define ANSWER_OPEN(path, flags, call) \
    do { Dev d = dev_of_path(path); if (d) { Locked l; return answer_open(d, path, flags); } return call; } while (0)

extern "C" {

ZKR_API int open(const char *path, int flags, ...) { MODE(flags); ANSWER_OPEN(path, flags, NEXT(open)(path, flags, mode)); }
ZKR_API int open64(const char *path, int flags, ...) { MODE(flags); ANSWER_OPEN(path, flags, NEXT(open64)(path, flags, mode)); }
ZKR_API int __open_2(const char *path, int flags) { ANSWER_OPEN(path, flags, NEXT(__open_2)(path, flags)); }
ZKR_API int __open64_2(const char *path, int flags) { ANSWER_OPEN(path, flags, NEXT(__open64_2)(path, flags)); }
ZKR_API int openat(int dirfd, const char *path, int flags, ...) { MODE(flags); ANSWER_OPEN(path, flags, NEXT(openat)(dirfd, path, flags, mode)); }
ZKR_API int openat64(int dirfd, const char *path, int flags, ...) { MODE(flags); ANSWER_OPEN(path, flags, NEXT(openat64)(dirfd, path, flags, mode)); }
ZKR_API int __openat_2(int dirfd, const char *path, int flags) { ANSWER_OPEN(path, flags, NEXT(__openat_2)(dirfd, path, flags)); }
ZKR_API int __openat64_2(int dirfd, const char *path, int flags) { ANSWER_OPEN(path, flags, NEXT(__openat64_2)(dirfd, path, flags)); }

ZKR_API int close(int fd) { Dev d = forget(fd); if (d) { Locked l; return answer_close(d, fd); } return NEXT(close)(fd); }

ZKR_API ssize_t read(int fd, void *buf, size_t n) { Dev d = dev_of_fd(fd); if (d) { Locked l; return answer_read(d, fd, buf, n); } return NEXT(read)(fd, buf, n); }
ZKR_API ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) { Dev d = dev_of_fd(fd); if (d) { if (n > buflen) __chk_fail(); Locked l; return answer_read(d, fd, buf, n); } return NEXT(__read_chk)(fd, buf, n, buflen); }
ZKR_API ssize_t write(int fd, const void *buf, size_t n) { Dev d = dev_of_fd(fd); if (d) { Locked l; return answer_write(d, fd, buf, n); } return NEXT(write)(fd, buf, n); }

ZKR_API int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Dev d = dev_of_fd(fd);
    if (d) {
        Locked l;
        return answer_ioctl(d, fd, request, arg);
    }
    return NEXT(ioctl)(fd, request, arg);
}

ZKR_API void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW { Dev d = dev_of_fd(fd); if (d) { Locked l; return answer_mmap(d, fd, addr, len, prot, flags, off); } return NEXT(mmap)(addr, len, prot, flags, fd, off); }
ZKR_API void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW { Dev d = dev_of_fd(fd); if (d) { Locked l; return answer_mmap(d, fd, addr, len, prot, flags, off); } return NEXT(mmap64)(addr, len, prot, flags, fd, off); }

} // extern "C"
