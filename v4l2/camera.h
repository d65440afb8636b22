/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera and its buffers: one Device per camera of the library's table (its
 * format, buffers, queue and capture thread, shared by every open of its node),
 * the buffers made for it, and the program's memory as the layer reaches it (the
 * kernel's copy, so that a bad address is EFAULT, never a signal).
 */
#ifndef ZKV4L2_CAMERA_H
#define ZKV4L2_CAMERA_H

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zkfront/camera_rules.h>

namespace zkv4l2 {

struct Open;

constexpr uint32_t kMaxBuffers = 32;
constexpr uint32_t kReadBuffers = 2;
// Sizes the frame buffer holds: the library's buffer is three bytes per pixel of 3840x2160.
constexpr uint32_t kMaxWidth = 3840, kMaxHeight = 2160;
static_assert(uint64_t(kMaxWidth) * kMaxHeight * 3 / 2 <= ZK_PICTURE_MAX_BYTES);

// The frame interval a device starts with.
constexpr v4l2_fract kDefaultInterval = {1, 30};

/* Room for a picture in the layer's memory, page-aligned as the frame buffer and
 * the MMAP buffers are: a destination 16 bytes off page alignment, which is what
 * malloc hands out, is where a fast-string copy slows several times. */
struct Room {
    uint8_t *data = nullptr;
    size_t size = 0;
    explicit Room(size_t n); // data null when there is no memory
    ~Room();
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;
};

enum class State { Dequeued, Prepared, Queued, Active, Done };

struct Buffer {
    uint32_t index = 0;
    uint32_t memory = 0;
    uint32_t length = 0; // what the buffer holds (MMAP) or must hold (USERPTR)
    uint32_t offset = 0; // MMAP: the mmap offset
    int memfd = -1;      // MMAP: the pages, shared with every mapping of the program
    uint8_t *mem = nullptr;
    unsigned long userptr = 0; // USERPTR: the program's buffer, as last queued
    uint32_t ulength = 0;
    bool gone = false; // USERPTR: the program unmapped part of it while it was queued
    State state = State::Dequeued;
    bool error = false;
    uint32_t bytesused = 0, sequence = 0;
    timeval timestamp{};
    std::atomic<int> mapped{0};
};

struct Device {
    int camera = 0, node = 0;
    std::mutex mu;
    std::condition_variable cv;
    v4l2_pix_format fmt{};
    v4l2_fract interval = kDefaultInterval;
    int prios[4] = {};     // opens at each priority
    Open *owner = nullptr; // the open that owns the queue
    uint32_t memory = 0;
    std::vector<Buffer *> bufs;
    bool inherited = false; // the queue is the parent's: this process is a child made by fork()
    bool streaming = false;
    bool error = false;         // the link was lost while streaming
    unsigned generation = 0;    // of the capture thread; a STREAMOFF ends one
    bool stopping = false;      // a capture thread is being joined: its buffer may still be written
    bool reading_frame = false; // the capture thread is in the library's frame read
    std::deque<Buffer *> queued, done;
    uint32_t sequence = 0;
    std::thread pump;
    bool fileio = false; // read() owns the queue
    Buffer *reading = nullptr;
    size_t read_pos = 0;
    std::shared_ptr<Room> staging;   // NV12 picture before conversion
    std::shared_ptr<Room> converted; // USERPTR: the picture before it goes to the program
    bool asked = false;              // the slave asked for the size, the link this process's
    bool waiting = true;             // no QBUF since the buffers were made or the stream stopped
    /* The device's readiness, which every open's descriptor watches: readable
     * when a capture driver's poll would answer at once (see file.h). */
    int efd = -1;
    bool ready = false;
};

using Lock = std::unique_lock<std::mutex>;

// The program's mappings of MMAP buffers, by address.
struct Mapping {
    Buffer *buf; // null once the buffer is freed (the pages live on in the mapping)
    size_t len;
};
extern std::mutex g_maps_lock;
extern std::atomic<int> g_mapped;
std::map<uintptr_t, Mapping> &maps();

size_t page_size();
uint64_t page_align(uint64_t n);
uint32_t mmap_offset(uint32_t index);

/* The program's memory: copies that give false for a bad address, and whether a
 * range is memory the program may write. */
bool copy_in(void *to, const void *from, size_t n);
bool copy_out(void *to, const void *from, size_t n);
bool writable(unsigned long p, uint64_t n);

/* USERPTR buffers while queued: held at QBUF, dropped when freed, written through
 * user_write (false when the program unmapped it meanwhile); a munmap marks them gone. */
void user_hold(Buffer *b);
void user_drop(Buffer *b);
bool user_write(Buffer *b, const uint8_t *picture, size_t n);

Buffer *new_buffer(Device *d, uint32_t memory, uint32_t length);
void free_buffers(Device *d);

} // namespace zkv4l2

#endif /* ZKV4L2_CAMERA_H */
