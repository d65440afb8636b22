/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The calls on the link's devices as events: which descriptors are the
 * devices', and the event of each kind of call with its request or message
 * decoded. The trace layer writes these events; the replay layer builds the
 * same events for the calls it answers and compares them with a recording.
 *
 * Nothing here allocates, locks or calls a function that the layers override.
 */
#ifndef ZKTRACE_CALLS_H
#define ZKTRACE_CALLS_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event.h"
#include "zkboard/devices.h"

namespace zktrace {

/* The devices as the device contract numbers them. */
enum Dev : uint8_t {
    kNone = zkboard::dev::kNoDevice,
    kMcc = zkboard::dev::kMcc,
    kDma = zkboard::dev::kPcieDma,
    kPciv = zkboard::dev::kPciv,
};

/* Record mode: events also carry what a replay needs to answer the call again, in
 * fields whose keys begin with '_' (the text form leaves them out): "_out", the
 * record as the driver left it, and "_data", the bytes of a message read. */
extern std::atomic<bool> g_raw;

Dev dev_of_fd(int fd);
Dev dev_of_path(const char *path);
/* A new descriptor of the device; its conversation is not connected yet. */
void note_open(int fd, Dev d);
/* Forgets a device descriptor (before the number can be handed out again); its device. */
Dev forget(int fd);
/* A copy of a device descriptor (dup, dup2, dup3, fcntl F_DUPFD): the same device and
 * conversation under the number to. */
void note_dup(int from, int to);

/* An event under construction, with room for the texts of its values. A few
 * kilobytes of stack: a program may make a call from a signal handler. */
struct Ev : Event {
    char scratch[3072];
    std::size_t used = 0;

    Ev(Dev d, int descriptor, Str c);
    // A text value formatted by f into the scratch area.
    template <typename F> Str text(F f)
    {
        Out o(scratch + used, sizeof scratch - used);
        f(o);
        Str s(scratch + used, o.size());
        used += o.size();
        return s;
    }
    void add_hex(Str key, uint64_t v);
    // An opaque block: its bytes in hex up to the last that is not zero ("0" for none).
    void add_bytes(Str key, const void *p, std::size_t len);
    // Every byte in hex, for a replay.
    void add_raw(Str key, const void *p, std::size_t len);
    void result(long r, int e);
};

/* The events of the calls, from their arguments and outcome (result r, errno e). */
void open_event(Ev &ev, const char *path, int flags, int r, int e);
void close_event(Ev &ev, int r, int e);
void transfer_event(Ev &ev, int fd, const void *buf, std::size_t n, ssize_t r, int e);
void ioctl_event(Ev &ev, int fd, unsigned long request, void *arg, int r, int e);
void mmap_event(Ev &ev, void *addr, std::size_t len, int prot, int flags, int64_t off, void *r, int e);
/* A copy of a descriptor: call is "dup", "dup2", "dup3" (arg: its flags) or "fcntl"
 * (what: F_DUPFD or F_DUPFD_CLOEXEC, arg: the lowest number). */
void dup_event(Ev &ev, int cmd, long arg, int r, int e);
/* A call as the program makes it, before any answer, from what can be had without
 * reading the program's memory (a record or buffer may not be readable until the
 * driver says so); the result "?". A read or write: the descriptor's conversation
 * and the count. An ioctl: the request and the record's address. */
void transfer_asked_event(Ev &ev, int fd, std::size_t n);
void ioctl_asked_event(Ev &ev, int fd, unsigned long request, void *arg);
void asked(Ev &ev);

/* Picture requests and their echoes as the message descriptors saw them, for a
 * recording of the pictures: the bus address and camera of the last request
 * sent, the size of each camera as last set or read. */
struct PictureAsked {
    uint64_t phyaddr;
    int32_t camera;
    int32_t width;
    int32_t height;
};
/* True if the n bytes read on fd were the echo of a picture request; what it asked for. */
bool picture_echo(int fd, const void *buf, std::size_t n, PictureAsked &asked, int32_t &pitch);

} // namespace zktrace

#endif // ZKTRACE_CALLS_H
