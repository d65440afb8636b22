/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The capture process seen from the server: started, fed commands, read, ended. */
#include "capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <glib-unix.h>
#include <gst/video/video.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_wire.h"
#include "timestamps.h"

namespace zkserve {
namespace {

constexpr int kMaxBackoffS = 30;
// A consumer holds at most this many pictures before it drops the oldest.
constexpr guint64 kQueuedPictures = 2;

/*
 * The server's map of a ring the capture offered: its slot states writable,
 * its slots read only. Each picture handed to the consumers is a buffer over
 * its slot, no copy, which holds the map; the slot goes back to the capture
 * when the last consumer lets the picture go, and the map when the last
 * picture of a ring the capture has left goes.
 */
struct SharedRing;
struct SlotHold {
    SharedRing *ring;
    uint32_t slot;
    std::atomic<bool> held{false};
};
struct SharedRing {
    std::atomic<int> refs{1};
    uint32_t id = 0, slots = 0;
    uint64_t slot_bytes = 0;
    RingControl *control = nullptr;
    const uint8_t *base = nullptr; // the first slot
    SlotHold holds[kMaxRingSlots];
};

void Unref(SharedRing *ring)
{
    if (ring == nullptr || ring->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    munmap(ring->control, kRingControlBytes);
    munmap(const_cast<uint8_t *>(ring->base), ring->slots * ring->slot_bytes);
    delete ring;
}

void GiveBack(gpointer data)
{
    auto *hold = static_cast<SlotHold *>(data);
    SharedRing *ring = hold->ring;
    hold->held.store(false, std::memory_order_relaxed);
    ring->control->state[hold->slot].store(kSlotFree, std::memory_order_release);
    Unref(ring);
}

/* The ring of an offer, mapped, or null (and the reason) when the memfd is not
 * what the offer says: too small, or not sealed against shrinking, which would
 * let a page vanish under a consumer's read. Takes the descriptor. */
SharedRing *MapRing(const RingOffer &offer, int fd, std::string &why)
{
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t most = (uint64_t(ZK_PICTURE_MAX_BYTES) + page - 1) / page * page;
    struct stat st {};
    const int seals = fcntl(fd, F_GET_SEALS);
    void *control = MAP_FAILED, *slots = MAP_FAILED;
    if (offer.slots < 1 || offer.slots > kMaxRingSlots || offer.slot_bytes == 0 || offer.slot_bytes > most ||
        offer.slot_bytes % page != 0)
        why = "a ring of " + std::to_string(offer.slots) + " slots of " + std::to_string(offer.slot_bytes) + " bytes";
    else if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < kRingControlBytes + offer.slots * offer.slot_bytes)
        why = "a ring smaller than it says";
    else if (seals < 0 || (seals & F_SEAL_SHRINK) == 0)
        why = "a ring not sealed against shrinking";
    else if ((control = mmap(nullptr, kRingControlBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED ||
             (slots = mmap(nullptr, offer.slots * offer.slot_bytes, PROT_READ, MAP_SHARED, fd,
                           off_t(kRingControlBytes))) == MAP_FAILED)
        why = std::string("a ring not mapped: ") + std::strerror(errno);
    close(fd);
    if (why.empty() &&
        (static_cast<RingControl *>(control)->magic != kRingMagic ||
         static_cast<RingControl *>(control)->slots != offer.slots)) {
        why = "a ring whose first page is not its own";
        munmap(slots, offer.slots * offer.slot_bytes);
    }
    if (!why.empty()) {
        if (control != MAP_FAILED)
            munmap(control, kRingControlBytes);
        return nullptr;
    }
    auto *ring = new SharedRing;
    ring->id = offer.ring;
    ring->slots = offer.slots;
    ring->slot_bytes = offer.slot_bytes;
    ring->control = static_cast<RingControl *>(control);
    ring->base = static_cast<const uint8_t *>(slots);
    for (uint32_t k = 0; k < kMaxRingSlots; k++) {
        ring->holds[k].ring = ring;
        ring->holds[k].slot = k;
    }
    return ring;
}

/* The picture of a note, a buffer over its slot; null when the note does not
 * name a slot the capture has filled and the server does not hold. */
GstBuffer *Wrap(SharedRing *ring, const PictureNote &note)
{
    if (ring == nullptr || note.ring != ring->id || note.slot >= ring->slots || note.header.bytes > ring->slot_bytes ||
        ring->control->state[note.slot].load(std::memory_order_acquire) != kSlotHeld ||
        ring->holds[note.slot].held.exchange(true, std::memory_order_relaxed))
        return nullptr;
    ring->refs.fetch_add(1, std::memory_order_relaxed);
    GstMemory *mem = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY,
                                            const_cast<uint8_t *>(ring->base + note.slot * ring->slot_bytes),
                                            ring->slot_bytes, 0, note.header.bytes, &ring->holds[note.slot], GiveBack);
    GstBuffer *buf = gst_buffer_new();
    gst_buffer_append_memory(buf, mem);
    return buf;
}

/* The video range's samples to the full range's, rounded: luma 16..235 and
 * chroma 16..240 (128 the middle) to 0..255. */
struct FullRangeTables {
    uint8_t luma[256], chroma[256];
    FullRangeTables()
    {
        for (int v = 0; v < 256; v++) {
            luma[v] = uint8_t(std::clamp(std::lround((v - 16) * 255.0 / 219), 0L, 255L));
            chroma[v] = uint8_t(std::clamp(std::lround((v - 128) * 255.0 / 224 + 128), 0L, 255L));
        }
    }
};

/* On a JPEG consumer's appsrc: its own copy of the shared picture, stretched
 * to the full range in the consumer's streaming thread. */
GstPadProbeReturn ToFullRange(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
    static const FullRangeTables tables;
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vinfo;
    const bool known = caps != nullptr && gst_video_info_from_caps(&vinfo, caps);
    if (caps != nullptr)
        gst_caps_unref(caps);
    if (buf == nullptr || !known)
        return GST_PAD_PROBE_OK;
    buf = gst_buffer_make_writable(buf);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READWRITE))
        return GST_PAD_PROBE_OK;
    const size_t chroma_at = std::min<size_t>(GST_VIDEO_INFO_PLANE_OFFSET(&vinfo, 1), map.size);
    for (size_t i = 0; i < chroma_at; i++)
        map.data[i] = tables.luma[map.data[i]];
    for (size_t i = chroma_at; i < map.size; i++)
        map.data[i] = tables.chroma[map.data[i]];
    gst_buffer_unmap(buf, &map);
    return GST_PAD_PROBE_OK;
}

std::string StatusText(int status)
{
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

Capture::Capture(const Options &options) : options_(options) {}

Capture::~Capture()
{
    Shutdown();
}

GstCaps *Capture::Caps(Range range) const
{
    // Said, not left to guess: GStreamer takes BT.709 for a picture of HD size
    // without colorimetry, and the encoders would write that into the stream.
    GstVideoColorimetry colorimetry{range == Range::Full ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235,
                                    GST_VIDEO_COLOR_MATRIX_BT601, GST_VIDEO_TRANSFER_BT601,
                                    GST_VIDEO_COLOR_PRIMARIES_SMPTE170M};
    gchar *text = gst_video_colorimetry_to_string(&colorimetry);
    GstCaps *caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, options_.width, "height", G_TYPE_INT,
        options_.height, "framerate", GST_TYPE_FRACTION, options_.fps, 1, "colorimetry", G_TYPE_STRING, text, nullptr);
    g_free(text);
    return caps;
}

bool Capture::Wanted() const
{
    if (keep_open_)
        return true;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &c : consumers_)
        if (!c.empty())
            return true;
    return false;
}

void Capture::Configure(GstAppSrc *src, Range range) const
{
    GstCaps *caps = Caps(range);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "max-buffers",
                 kQueuedPictures, "leaky-type", 2 /* downstream: the oldest goes */, "block", FALSE, nullptr);
    gst_caps_unref(caps);
    if (range == Range::Full) {
        GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(src), "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, ToFullRange, nullptr, nullptr);
        gst_object_unref(pad);
    }
}

void Capture::AddConsumer(int camera, GstAppSrc *src)
{
    bool first;
    {
        std::lock_guard<std::mutex> hold(lock_);
        first = consumers_[camera].empty();
        consumers_[camera].push_back({GST_APP_SRC(gst_object_ref(src))});
    }
    if (retry_id_ != 0 && last_was_busy_) {
        // The chip may be free now: a new client tries at once.
        g_source_remove(retry_id_);
        retry_id_ = 0;
    }
    if (retry_id_ != 0)
        return; // the back-off's end starts it
    const gint64 wait_us = not_before_us_ - g_get_monotonic_time();
    if (pid_ == 0 && wait_us > 0)
        retry_id_ = g_timeout_add(guint(wait_us / 1000 + 1), OnRetry, this);
    else if (pid_ == 0)
        Spawn();
    else if (first && !stopping_ && !keep_open_)
        SendStart(camera);
}

void Capture::RemoveConsumer(int camera, GstAppSrc *src)
{
    bool last = false, found = false, any = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto &v = consumers_[camera];
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->src == src) {
                v.erase(it);
                found = true;
                break;
            }
        last = found && v.empty();
        for (const auto &c : consumers_)
            any = any || !c.empty();
    }
    if (found)
        gst_object_unref(src);
    if (!last || keep_open_ || pid_ == 0 || stopping_)
        return;
    if (!any && options_.idle_release) {
        EndProcess();
    } else {
        SendLine("stop " + std::to_string(camera) + "\n");
        started_[camera] = false;
    }
}

void Capture::KeepOpen()
{
    keep_open_ = true;
    if (pid_ == 0 && retry_id_ == 0)
        Spawn();
}

void Capture::SendLine(const std::string &line)
{
    if (control_fd_ < 0)
        return;
    // A capture that has ended already shows that by its end, not here.
    ssize_t ignored = write(control_fd_, line.data(), line.size());
    (void)ignored;
}

void Capture::SendStart(int camera)
{
    started_[camera] = true;
    SendLine("start " + std::to_string(camera) + " " + std::to_string(options_.width) + " " +
             std::to_string(options_.height) + " " + std::to_string(options_.fps) + " " +
             std::to_string(options_.slave_timeout_s) + "\n");
}

void Capture::Spawn()
{
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    if (self == nullptr) {
        std::fprintf(stderr, "zkcam-serve: cannot find the program's own file for the capture\n");
        return;
    }
    // The notes of the pictures, a datagram each; the pictures are in the
    // rings the capture offers on it.
    int pictures[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pictures) != 0) {
        std::perror("zkcam-serve: socketpair");
        g_free(self);
        return;
    }
    // The library's lines are the capture's own to keep or show (capture_process.cpp).
    const gchar *argv[] = {self, kCaptureArg, options_.verbose ? kVerboseArg : nullptr, nullptr};
    gint source_fds[] = {pictures[1]};
    gint target_fds[] = {kPictureFd};
    GError *err = nullptr;
    GPid pid = 0;
    gint control = -1;
    gboolean ok = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, nullptr,
        GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDERR | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
        nullptr, -1, -1, -1, source_fds, target_fds, 1, &pid, &control, nullptr, nullptr, &err);
    g_free(self);
    close(pictures[1]);
    if (!ok) {
        std::fprintf(stderr, "zkcam-serve: the capture did not start: %s\n", err->message);
        g_clear_error(&err);
        close(pictures[0]);
        return;
    }
    pid_ = pid;
    control_fd_ = control;
    stopping_ = false;
    got_picture_ = false;
    reader_done_ = false;
    reader_ = std::thread(&Capture::ReadPictures, this, pictures[0], pid);
    for (int camera : options_.cameras) {
        bool want = keep_open_;
        {
            std::lock_guard<std::mutex> hold(lock_);
            want = want || !consumers_[camera].empty();
        }
        if (want)
            SendStart(camera);
    }
}

void Capture::ReadPictures(int fd, GPid pid)
{
    const GstClockTime duration = gst_util_uint64_scale_int(GST_SECOND, 1, options_.fps);
    SharedRing *rings[ZK_CAMERA_COUNT] = {};
    fault_.clear();
    for (;;) {
        union {
            PictureNote note;
            RingOffer offer;
            char bytes[sizeof(PictureHeader) + kMaxFaultBytes];
        } in;
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        iovec iov{&in, sizeof in};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the capture has ended
        int passed = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int got;
                std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                if (passed < 0)
                    passed = got;
                else
                    close(got);
            }
        }
        uint32_t magic = 0;
        if (size_t(n) >= sizeof magic)
            std::memcpy(&magic, in.bytes, sizeof magic);
        std::string damage;
        GstBuffer *buf = nullptr;
        int camera = -1;
        if (magic == kRingMagic && size_t(n) == sizeof(RingOffer) && (msg.msg_flags & MSG_TRUNC) == 0) {
            camera = in.offer.camera;
            if (camera < 0 || camera >= ZK_CAMERA_COUNT) {
                damage = "a ring for camera " + std::to_string(camera);
            } else if (passed < 0 && in.offer.slots == 0) {
                // The camera stopped: its ring goes with its last picture.
                Unref(rings[camera]);
                rings[camera] = nullptr;
            } else if (passed < 0) {
                damage = "a ring without its memory";
            } else if (SharedRing *ring = MapRing(in.offer, passed, damage)) {
                Unref(rings[camera]);
                rings[camera] = ring;
            }
            passed = -1;
        } else if (magic == kFaultMagic && size_t(n) >= sizeof(PictureHeader) &&
                   in.note.header.bytes == size_t(n) - sizeof(PictureHeader) &&
                   in.note.header.bytes <= kMaxFaultBytes) {
            fault_.assign(in.bytes + sizeof(PictureHeader), in.note.header.bytes);
        } else if (magic == kPictureMagic && size_t(n) == sizeof(PictureNote)) {
            camera = in.note.header.camera;
            if (camera >= 0 && camera < ZK_CAMERA_COUNT)
                buf = Wrap(rings[camera], in.note);
            if (buf == nullptr)
                damage = "a picture in no slot it may be in";
        } else {
            damage = "a message of " + std::to_string(n) + " bytes";
        }
        if (passed >= 0)
            close(passed);
        if (!damage.empty()) {
            std::fprintf(stderr, "zkcam-serve: the capture sent %s; ending it\n", damage.c_str());
            kill(pid, SIGKILL);
            break;
        }
        if (buf == nullptr)
            continue;
        const PictureHeader &h = in.note.header;
        GST_BUFFER_OFFSET(buf) = h.sequence;
        pictures_[h.camera]++;
        got_picture_ = true;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (Consumer &c : consumers_[h.camera])
                if (GstBuffer *stamped = Stamped(buf, GST_ELEMENT(c.src), h.taken_ns, duration, c.last_pts))
                    gst_app_src_push_buffer(c.src, stamped);
        }
        gst_buffer_unref(buf);
    }
    // The pictures the consumers still hold keep their rings mapped.
    for (SharedRing *ring : rings)
        Unref(ring);
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ended_status_ = status;
    reader_done_ = true;
    g_idle_add(OnEnded, this);
}

gboolean Capture::OnEnded(gpointer data)
{
    auto *self = static_cast<Capture *>(data);
    if (self->reader_.joinable())
        self->reader_.join();
    if (self->control_fd_ >= 0)
        close(self->control_fd_);
    self->control_fd_ = -1;
    self->pid_ = 0;
    std::fill(std::begin(self->started_), std::end(self->started_), false);
    if (self->stopping_) {
        self->stopping_ = false;
        if (self->Wanted())
            self->Spawn();
        return G_SOURCE_REMOVE;
    }
    // Ended on its own: the slave died, the link broke, or the chip was busy.
    if (self->got_picture_)
        self->backoff_s_ = 1;
    const int status = self->ended_status_;
    self->last_was_busy_ = WIFEXITED(status) && WEXITSTATUS(status) == kBusyStatus;
    std::string why = self->last_was_busy_ ? "the capture could not start"
                                           : "the capture ended (" + StatusText(self->ended_status_) + ")";
    if (!self->fault_.empty())
        why += ": " + self->fault_;
    self->last_fault_ = why;
    {
        // Their streams are over: a client that comes now is a new consumer.
        std::lock_guard<std::mutex> hold(self->lock_);
        for (auto &v : self->consumers_) {
            for (Consumer &c : v) {
                gst_app_src_end_of_stream(c.src);
                gst_object_unref(c.src);
            }
            v.clear();
        }
    }
    if (self->on_fault)
        self->on_fault(why);
    // A busy chip is another program's until it leaves, which may be now: the
    // next client tries at once; a slave that failed gets time to come back.
    self->not_before_us_ =
        self->last_was_busy_ ? 0 : g_get_monotonic_time() + gint64(self->backoff_s_) * G_USEC_PER_SEC;
    if (self->options_.restart && self->Wanted() && self->retry_id_ == 0) {
        std::fprintf(stderr, "zkcam-serve: starting the capture again in %d s\n", self->backoff_s_);
        self->retry_id_ = g_timeout_add_seconds(guint(self->backoff_s_), OnRetry, self);
    }
    self->backoff_s_ = std::min(kMaxBackoffS, self->backoff_s_ * 2);
    return G_SOURCE_REMOVE;
}

gboolean Capture::OnRetry(gpointer data)
{
    auto *self = static_cast<Capture *>(data);
    self->retry_id_ = 0;
    if (self->pid_ == 0 && self->Wanted())
        self->Spawn();
    return G_SOURCE_REMOVE;
}

void Capture::EndProcess()
{
    if (pid_ == 0 || stopping_)
        return;
    stopping_ = true;
    std::fill(std::begin(started_), std::end(started_), false);
    // The capture stops its pipelines and leaves when its input ends.
    close(control_fd_);
    control_fd_ = -1;
}

void Capture::Shutdown()
{
    if (retry_id_ != 0)
        g_source_remove(retry_id_);
    retry_id_ = 0;
    keep_open_ = false;
    if (pid_ != 0) {
        stopping_ = true;
        if (control_fd_ >= 0)
            close(control_fd_);
        control_fd_ = -1;
        // A capture waiting on a slave that does not answer ends by its own time
        // limit; give it that, then end it.
        for (int i = 0; i < 10 * (options_.slave_timeout_s + 1) && !reader_done_; i++)
            g_usleep(100000);
        if (!reader_done_)
            kill(pid_, SIGKILL); // not reaped yet: the reader reaps it
        if (reader_.joinable())
            reader_.join();
        pid_ = 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &v : consumers_) {
        for (Consumer &c : v)
            gst_object_unref(c.src);
        v.clear();
    }
}

} // namespace zkserve
