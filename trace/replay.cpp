/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libzkreplay.so: the devices of the link answered from a recording, preloaded
 * into a program by `zkboard replay DIR`. No board, no slave: each call on
 * /dev/mcc_userdev, /dev/pcie_dma or /dev/pciv takes the next event of
 * DIR/trace.json, which must be the same call with the same inputs, and gets
 * the recorded result, errno, driver record and message; at the echo of each
 * picture request the recorded picture (DIR/pictures) is put into the frame
 * buffer. At the first call that differs from the recording, the process ends
 * with status 125 after a report on standard error of which call it was, as
 * recorded and as the program makes it now. So it does when the program reads
 * the echo of a picture request whose picture the recording does not hold, and
 * when it ends before the recording does (unless ZKREPLAY_EARLY_END=1): the
 * process that the launcher started makes that check as it ends, over how far
 * any of its processes came (ZKREPLAY_PROGRESS names a file they share for it).
 * Copies of the devices' descriptors (dup, dup2, dup3, fcntl) are answered too.
 *
 * The calls are answered one at a time, in the order of the recording: a
 * program whose threads call the devices in another order than they did when
 * it was recorded stops at the first call out of place.
 *
 * First half: the recording and the answers. Second half: the layer's table for
 * the interposer front, which owns the libc entry points (but _exit and _Exit,
 * defined here). Descriptors that are not the devices' go to the next definition.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "zkinterpose/front.h"
#include "zkboard/devices.h"
#include "pictures.h"
#include "zklaunch/progress.h"
#include "zklaunch/env.h"

#define ZKR_API __attribute__((visibility("default")))

namespace zktrace {
namespace {

/* The status of a program stopped at a call that differs from the recording. */
constexpr int kDiffers = 125;
/* The layer's own descriptors lie at this number or above, out of the program's way. */
constexpr long kOwnFloor = 1000;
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
    int fb_fd = -1; // the replayed frame buffer; each /dev/pcie_dma opened is a copy of it
};

Recording g_rec;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* How far the replay came, shared by the processes of one replay (zklaunch/progress.h). */
using Progress = zklaunch::ReplayProgress;
Progress *g_progress = nullptr;
int64_t g_loaded_in = 0; // the process this library was loaded into
bool g_checks_end = false;

[[noreturn]] void end_now(int status)
{
    for (;;)
        sys(SYS_exit_group, status);
}

[[noreturn]] void give_up(const char *why)
{
    say(Str("zkboard replay: "));
    say(Str(why));
    say(Str("\n", 1));
    end_now(kDiffers);
}

char *read_file(const char *path, std::size_t &size)
{
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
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
    const char *dir = std::getenv(zklaunch::env::kReplayDir);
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
    if (!g_rec.lines)
        give_up("no memory for the recording's trace.json");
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
    struct stat st {};
    if (stat(path, &st) == 0) {
        if (!g_rec.pictures.open(path, static_cast<std::size_t>(kDmaBufSize)))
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

/* The report of a call out of place: the recorded call with its result, and the
 * program's call as it makes it now (its inputs; no result, since none was given). */
[[noreturn]] void differs(std::size_t index, const Event *rec, const Event &made)
{
    char a[4096], b[4096];
    char num[24];
    Out o(num, sizeof num);
    o.dec(static_cast<int64_t>(index + 1));
    say(Str("zkboard replay: call "));
    say(num, o.size());
    if (rec) {
        say(Str(" differs from the recording\n  recorded: "));
        say(compared(*rec, a, sizeof a, true));
    } else {
        say(Str(" is past the end of the recording"));
    }
    say(Str("\n  now:      "));
    say(compared(made, b, sizeof b, false));
    say(Str("\n", 1));
    end_now(kDiffers);
}

/* The replayed frame buffer, made at its first use and kept out of the program's way. */
int frame_buffer()
{
    if (g_rec.fb_fd >= 0)
        return g_rec.fb_fd;
    long fd = sys(SYS_memfd_create, reinterpret_cast<long>("zkreplay-frame-buffer"), MFD_CLOEXEC);
    if (fd < 0 || sys(SYS_ftruncate, fd, kDmaBufSize) != 0)
        give_up("cannot make the replayed frame buffer");
    long high = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, kOwnFloor);
    if (high >= 0) {
        sys(SYS_close, fd);
        fd = high;
    }
    g_rec.fb_fd = static_cast<int>(fd);
    return g_rec.fb_fd;
}

/* The echo of a picture request that the recording holds no picture for. */
[[noreturn]] void no_picture(std::size_t index, const Event &rec, const Event &made)
{
    char a[4096], b[4096];
    char num[24];
    Out o(num, sizeof num);
    o.dec(static_cast<int64_t>(index + 1));
    say(Str("zkboard replay: call "));
    say(num, o.size());
    say(
        Str(" reads the echo of a picture request, and the recording holds no picture for it "
            "(recorded without --pictures, or without the frame buffer mapped)\n  recorded: "));
    say(compared(rec, a, sizeof a, true));
    say(Str("\n  now:      "));
    say(compared(made, b, sizeof b, false));
    say(Str("\n", 1));
    end_now(kDiffers);
}

/* A picture of the recording that the replay does not take, and why. */
[[noreturn]] void refused_picture(std::size_t index, const char *why)
{
    char num[24];
    Out o(num, sizeof num);
    o.dec(static_cast<int64_t>(index + 1));
    say(Str("zkboard replay: call "));
    say(num, o.size());
    say(Str(" wants a picture of the recording, which the replay refuses: "));
    say(Str(why && *why ? why : "the pictures end before the trace"));
    say(Str("\n", 1));
    end_now(kDiffers);
}

/* The next recorded event, read in place. */
bool take(Event &rec, std::size_t &index)
{
    load();
    index = g_rec.next;
    if (g_rec.next >= g_rec.count)
        return false;
    char *line = g_rec.lines[g_rec.next++];
    if (g_progress) {
        uint64_t v = g_progress->furthest.load(std::memory_order_relaxed);
        while (v < g_rec.next && !g_progress->furthest.compare_exchange_weak(v, g_rec.next)) {}
    }
    if (!parse_json(line, std::strlen(line), rec))
        give_up("the recording's trace.json is damaged");
    if (rec.unfinished) {
        // The recorded program never had this call's answer: nor can this one.
        char text[4096];
        char num[24];
        Out o(num, sizeof num);
        o.dec(static_cast<int64_t>(index + 1));
        say(Str("zkboard replay: call "));
        say(num, o.size());
        say(Str(" was still in progress when the recorded program ended; the recording ends there\n  recorded: "));
        say(compared(rec, text, sizeof text, true));
        say(Str("\n", 1));
        end_now(kDiffers);
    }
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

/* The recorded call first: the same device and call, or the report of the call made. */
void expect(const Event &rec, std::size_t index, bool found, const Event &now, const Event &made)
{
    if (!found)
        differs(index, nullptr, made);
    if (!same(rec, now, true))
        differs(index, &rec, made);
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
        // A descriptor of our own stands for the device; each of the frame buffer's
        // is a copy of one buffer, which the recorded pictures are written into.
        if (d == kDma)
            r = static_cast<int>(sys(SYS_fcntl, frame_buffer(), (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0));
        else
            r = static_cast<int>(
                sys(SYS_memfd_create, reinterpret_cast<long>("zkreplay"), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0));
        if (r < 0)
            give_up("cannot make a descriptor for a device");
        note_open(r, d);
        e = 0;
    }
    Ev now(d, -1, "open");
    open_event(now, path, flags, r, e);
    Ev made = now;
    // The descriptor's number is this run's own; whether the open failed, and how, is the recording's.
    if (found && rec.ret.is_num && rec.ret.num >= 0)
        now.ret = rec.ret;
    expect(rec, index, found, now, made);
    errno = e;
    return r;
}

int answer_close(Dev d, int fd)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    sys(SYS_close, fd);
    long r = found ? recorded_result(rec) : -1;
    int e = errno;
    Ev now(d, fd, "close");
    close_event(now, static_cast<int>(r), e);
    expect(rec, index, found, now, now);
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
        PictureAsked asked{};
        int32_t pitch = 0;
        bool echo = r > 0 && picture_echo(fd, buf, static_cast<std::size_t>(r), asked, pitch);
        if (!pic && echo && g_rec.fb_fd >= 0) {
            // The frame buffer would hold whatever was there before: not the picture the echo announces.
            Ev made(d, fd, "read");
            transfer_asked_event(made, fd, n);
            no_picture(index, rec, made);
        }
        if (pic && g_rec.has_pictures && g_rec.fb_fd >= 0) {
            // The picture is what the echo's pitch and the camera's height say it is (the
            // recording may hold less of it, where the mapping ended), and no more.
            uint64_t want = echo ? static_cast<uint64_t>(pitch) * static_cast<uint64_t>(asked.height) * 3 / 2 : 0;
            std::size_t max_len = want < static_cast<uint64_t>(kDmaBufSize) ? static_cast<std::size_t>(want)
                                                                            : static_cast<std::size_t>(kDmaBufSize);
            const uint8_t *bytes = nullptr;
            std::size_t len = 0, off = 0;
            bool ok = true;
            while (ok && g_rec.pictures.index() < pic->num)
                ok = g_rec.pictures.next(
                    bytes, len, off,
                    g_rec.pictures.index() + 1 == pic->num ? max_len : static_cast<std::size_t>(kDmaBufSize));
            if (!ok || g_rec.pictures.index() != pic->num || !bytes)
                refused_picture(index, g_rec.pictures.why());
            // The slave's DMA, as the recording saw its result.
            sys(SYS_pwrite64, g_rec.fb_fd, reinterpret_cast<long>(bytes), static_cast<long>(len),
                static_cast<long>(off));
        }
    }
    Ev now(d, fd, "read");
    transfer_event(now, fd, buf, n, r, e);
    Ev made(d, fd, "read");
    transfer_asked_event(made, fd, n);
    expect(rec, index, found, now, made);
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
    Ev made(d, fd, "write");
    transfer_event(made, fd, buf, n, static_cast<ssize_t>(n), 0);
    expect(rec, index, found, now, made);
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
        differs(index, nullptr, in_now);
    // A DMA task holds a pointer of the recorded process: compared as decoded then,
    // never read back. Nothing else of the program's is in a record.
    const Value *out = static_cast<uint32_t>(request) == zkboard::dev::kPcivDmaTask ? nullptr : field(rec, "_out");
    std::size_t size = _IOC_SIZE(static_cast<uint32_t>(request));
    if (out && arg && size <= 1024) {
        Ev in_rec(d, fd, "ioctl");
        uint8_t recorded[1024] = {};
        unhex(out->str, recorded, size);
        ioctl_event(in_rec, fd, request, recorded, -1, 0);
        if (!same(in_rec, in_now, false) || !(rec.call == Str("ioctl")))
            differs(index, &rec, in_now);
        std::memcpy(arg, recorded, size);
    } else if (!(rec.call == Str("ioctl")) || !(rec.what == in_now.what) ||
               ((static_cast<uint32_t>(request) == zkboard::dev::kPcivDmaTask ||
                 (rec.ret.is_num && rec.ret.num == -1)) &&
                !same(rec, in_now, false))) {
        // Without the record as the driver left it, the recorded event holds the inputs alone.
        differs(index, &rec, in_now);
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
    Ev made = now;
    // Where the mapping lies is this run's own.
    if (r != MAP_FAILED)
        now.ret = rec.ret;
    expect(rec, index, found, now, made);
    errno = e;
    return r;
}

/* A copy of a device's descriptor, made already (result r, errno e): checked against
 * the recording. cmd and arg are fcntl's; dup3's flags come in cmd. */
int answer_dup(Dev d, Str call, int fd, int cmd, long arg, long r, int e)
{
    Event rec;
    std::size_t index = 0;
    bool found = take(rec, index);
    if (r >= 0)
        e = 0;
    Ev now(d, fd, call);
    dup_event(now, cmd, call == Str("fcntl") ? arg : cmd, static_cast<int>(r), e);
    Ev made = now;
    // The copy's number is this run's own.
    if (r >= 0 && rec.ret.is_num && rec.ret.num >= 0)
        now.ret = rec.ret;
    expect(rec, index, found, now, made);
    if (r >= 0 && r != fd) {
        forget(static_cast<int>(r));
        note_dup(fd, static_cast<int>(r));
    }
    errno = e;
    return static_cast<int>(r);
}

/* As the process the launcher started ends: the calls of the recording that no
 * process of the replay made are reported, and the status is kDiffers. */
void check_end()
{
    if (!g_checks_end || static_cast<int64_t>(sys(SYS_getpid)) != g_loaded_in)
        return;
    g_checks_end = false;
    // Not waited for: the end may come from a signal handler that interrupted an answer.
    bool locked = pthread_mutex_trylock(&g_lock) == 0;
    load();
    uint64_t furthest = g_rec.next;
    if (g_progress && g_progress->furthest.load() > furthest)
        furthest = g_progress->furthest.load();
    if (furthest >= g_rec.count) {
        if (locked)
            pthread_mutex_unlock(&g_lock);
        return;
    }
    char num[48];
    Out o(num, sizeof num);
    o.dec(static_cast<int64_t>(furthest + 1));
    o.put(Str(" of "));
    o.dec(static_cast<int64_t>(g_rec.count));
    say(Str("zkboard replay: the program ended before call "));
    say(num, o.size());
    say(Str(" of the recording (zkboard replay --early-end accepts that)\n  recorded: "));
    Event rec;
    char *line = g_rec.lines[furthest];
    char text[4096];
    if (parse_json(line, std::strlen(line), rec))
        say(compared(rec, text, sizeof text, true));
    say(Str("\n  now:      the program's end\n"));
    end_now(kDiffers);
}

/* A normal end: what the program wrote to its streams goes out before the report. */
__attribute__((destructor)) void at_end()
{
    if (g_checks_end && static_cast<int64_t>(sys(SYS_getpid)) == g_loaded_in) {
        std::fflush(nullptr);
        check_end();
    }
}

__attribute__((constructor)) void at_load()
{
    g_loaded_in = sys(SYS_getpid);
    const char *early = std::getenv(zklaunch::env::kReplayEarlyEnd);
    bool check = !(early && std::strcmp(early, "1") == 0);
    const char *path = std::getenv(zklaunch::env::kReplayProgress);
    if (path && *path) {
        long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        long p = fd >= 0 ? sys(SYS_mmap, 0, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : -1;
        if (fd >= 0)
            sys(SYS_close, fd);
        if (p != -1) {
            g_progress = reinterpret_cast<Progress *>(p);
            int64_t none = 0;
            // The first process of the replay is the launcher's; later ones are its children.
            g_progress->owner.compare_exchange_strong(none, g_loaded_in);
            check = check && g_progress->owner.load() == g_loaded_in;
        }
    }
    g_checks_end = check;
}

struct Locked {
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
};

} // namespace
} // namespace zktrace

/* ---- second half: the layer's table for the interposer front ---- */

namespace zktrace {
namespace {

/* The replay claims the devices' descriptors with this; which device a descriptor
 * stands for stays in the replay's own table (calls.h). */
char g_claim_mark;

bool install_layer()
{
    zki::Layer l;
    l.claims_path = [](const char *path) { return dev_of_path(path) != kNone; };
    l.open = [](const char *path, int flags, mode_t) {
        Dev d = dev_of_path(path);
        Locked lock;
        int r = answer_open(d, path, flags);
        if (r >= 0)
            zki::claim_fd(r, &g_claim_mark);
        return r;
    };
    // What the file system says of a device path is the next definition's answer.
    l.stat = [](const char *path, struct stat *st) { return ZKI_NEXT(stat)(path, st); };
    l.access = [](const char *path, int mode) { return ZKI_NEXT(access)(path, mode); };
    // The replayed frame buffer is not the program's to close.
    l.keeps = [](int fd) { return fd >= 0 && fd == g_rec.fb_fd; };
    l.close = [](void *, int fd) {
        Dev d = forget(fd);
        if (!d)
            return zki::libc().close(fd);
        Locked lock;
        return answer_close(d, fd);
    };
    l.forget = [](void *, int fd) { forget(fd); };
    l.read = [](void *, int fd, void *buf, size_t n) -> ssize_t {
        Dev d = dev_of_fd(fd);
        if (!d)
            return zki::libc().read(fd, buf, n);
        Locked lock;
        return answer_read(d, fd, buf, n);
    };
    l.write = [](void *, int fd, const void *buf, size_t n) -> ssize_t {
        Dev d = dev_of_fd(fd);
        if (!d)
            return zki::libc().write(fd, buf, n);
        Locked lock;
        return answer_write(d, fd, buf, n);
    };
    l.ioctl = [](void *, int fd, unsigned long request, void *arg) {
        Dev d = dev_of_fd(fd);
        if (!d)
            return zki::libc().ioctl(fd, request, arg);
        Locked lock;
        return answer_ioctl(d, fd, request, arg);
    };
    l.mmap = [](void *, void *addr, size_t len, int prot, int flags, int fd, off_t off) {
        Dev d = dev_of_fd(fd);
        if (!d)
            return zki::libc().mmap(addr, len, prot, flags, fd, off);
        Locked lock;
        return answer_mmap(d, fd, addr, len, prot, flags, off);
    };
    // A copy of a device descriptor (made by the front) is checked against the recording.
    l.copied = [](void *, const char *call, int fd, int cmd, long arg, int r) {
        int e = errno;
        Dev d = dev_of_fd(fd);
        if (!d)
            return;
        Str name(call);
        bool is_dup3 = name == Str("dup3");
        Locked lock;
        answer_dup(d, name, fd, is_dup3 ? static_cast<int>(arg) : cmd, is_dup3 ? 0 : arg, r, e);
    };
    zki::install(l);
    return true;
}

[[maybe_unused]] const bool g_installed = install_layer();

} // namespace
} // namespace zktrace

using namespace zktrace;

extern "C" {

/* The ends that run no exit handlers: the check of the end is made here. */
ZKR_API void _exit(int status)
{
    check_end();
    ZKI_NEXT(_exit)(status);
    __builtin_unreachable();
}
ZKR_API void _Exit(int status)
{
    check_end();
    ZKI_NEXT(_Exit)(status);
    __builtin_unreachable();
}

} // extern "C"
