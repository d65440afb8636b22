/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The capture process: the only part of the server that talks to the chip.
 *
 * The library brings the link up once per process and keeps the chip's lock and
 * its conversations until the process ends, and a broken protocol with the slave
 * ends the process. So the server runs the capture in a process of its own: when
 * nobody watches it ends, and the chip is free for another program; when the
 * slave dies it ends, and the server starts a new one once the chip answers.
 *
 * One zkpcivsrc pipeline per camera the server asks for, its pictures put in a
 * ring of shared memory the server maps, and a note of each sent on
 * descriptor 3 (capture_wire.h). The library's console lines are kept out of
 * the server's own: with --verbose on standard error as they come, else the
 * last of them kept and shown when the capture fails.
 *
 * The slave's replies on the control port are matched to requests by order
 * alone. A slave that comes back answers what a former capture sent while it
 * was gone, and the former capture's last request is answered after it ended:
 * those answers wait on the control port and the next capture would take them
 * for its own, one off for ever. So a capture first takes the chip's lock and
 * reads them away, until the port has been quiet for a while.
 */
#include "capture_main.h"
#include "capture_wire.h"
#include "timestamps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include <gst/app/gstappsink.h>
#include "zk_chip_lock.h"
#include <gst/gst.h>
#include <fcntl.h>
#include <gst/video/video.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zkfront/console.h>
#include <zkfront/env.h>
#include <zkfront/link.h>

namespace zkserve {
namespace {

std::mutex g_write_lock;
GMainLoop *g_loop = nullptr;
int g_status = 0;
std::map<int, GstElement *> g_pipelines;
/* For measurements (bench/bench_serve.py): with ZKCAM_SERVE_READ_LOG=FILE, one
 * line per picture read, "CAMERA SEQUENCE NANOSECONDS" on CLOCK_MONOTONIC. */
FILE *g_read_log = nullptr;

/* One datagram to the server, with a descriptor when fd >= 0; false when the
 * server has gone. */
bool Send(const void *data, size_t n, int fd = -1)
{
    iovec iov{const_cast<void *>(data), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t w = sendmsg(kPictureFd, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        return w == ssize_t(n);
    }
}

/* Tells the server why the capture ends, and says it on standard error with
 * the library's last lines; under g_write_lock. */
void SendFault(int camera, const std::string &why)
{
    std::fprintf(stderr, "zkcam-serve: %s\n", why.c_str());
    zkfront_show_library_lines("zkcam-serve");
    const std::string text = why.substr(0, kMaxFaultBytes);
    PictureHeader h{kFaultMagic, camera, 0, 0, uint32_t(text.size()), 0, 0, 0};
    char datagram[sizeof h + kMaxFaultBytes];
    std::memcpy(datagram, &h, sizeof h);
    std::memcpy(datagram + sizeof h, text.data(), text.size());
    Send(datagram, sizeof h + text.size());
}

void SayFault(int camera, const std::string &why)
{
    std::lock_guard<std::mutex> hold(g_write_lock);
    SendFault(camera, why);
}

/* The capture's side of a ring: mapped whole, the memfd sent and closed. */
struct Ring {
    uint32_t id = 0;
    uint8_t *base = nullptr;
    size_t map_bytes = 0;
    uint32_t slots = 0;
    uint64_t slot_bytes = 0;
    uint32_t next = 0; // where the search for a free slot starts

    RingControl *Control() const { return reinterpret_cast<RingControl *>(base); }
    uint8_t *Slot(uint32_t k) const { return base + kRingControlBytes + k * slot_bytes; }
};

uint32_t g_rings = 0; // rings made, under g_write_lock

void Unmap(Ring &ring)
{
    if (ring.base != nullptr)
        munmap(ring.base, ring.map_bytes);
    ring = Ring{};
}

/* A new ring for pictures of `bytes` bytes, offered to the server; under
 * g_write_lock. False when the server has gone; a ring that cannot be made
 * ends the capture with the reason. */
bool MakeRing(int camera, size_t bytes, Ring &ring)
{
    Unmap(ring);
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t slot_bytes = (uint64_t(bytes) + page - 1) / page * page;
    const uint32_t slots = uint32_t(std::clamp<uint64_t>(kRingBudgetBytes / slot_bytes, kMinRingSlots, kMaxRingSlots));
    const size_t map_bytes = size_t(kRingControlBytes + slots * slot_bytes);
    const int fd = memfd_create("zkcam-serve-pictures", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        SendFault(camera,
                  "camera " + std::to_string(camera) + ": no shared memory for its pictures: " + std::strerror(errno));
        _exit(1);
    }
    // Sealed at its size: neither side can cut the pages under the other's map.
    void *p = MAP_FAILED;
    if (ftruncate(fd, off_t(map_bytes)) == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        p = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        close(fd);
        SendFault(camera,
                  "camera " + std::to_string(camera) + ": no shared memory of " + std::to_string(map_bytes) +
                      " bytes for its pictures: " + std::strerror(e));
        _exit(1);
    }
    ring.id = ++g_rings;
    ring.base = static_cast<uint8_t *>(p);
    ring.map_bytes = map_bytes;
    ring.slots = slots;
    ring.slot_bytes = slot_bytes;
    RingControl *control = new (ring.base) RingControl{kRingMagic, slots, {}};
    for (auto &state : control->state)
        state.store(kSlotFree, std::memory_order_relaxed);
    const RingOffer offer{kRingMagic, camera, ring.id, slots, slot_bytes};
    const bool sent = Send(&offer, sizeof offer, fd);
    close(fd);
    return sent;
}

/* A slot the server does not hold, or -1. */
int FreeSlot(Ring &ring)
{
    for (uint32_t i = 0; i < ring.slots; i++) {
        const uint32_t k = (ring.next + i) % ring.slots;
        if (ring.Control()->state[k].load(std::memory_order_acquire) == kSlotFree) {
            ring.next = (k + 1) % ring.slots;
            return int(k);
        }
    }
    return -1;
}

struct Camera {
    explicit Camera(int c) : camera(c) {}
    int camera;
    uint32_t sequence = 0;
    Ring ring;
    uint64_t dropped = 0; // pictures that found every slot held
    ~Camera() { Unmap(ring); }
};

GstFlowReturn OnSample(GstAppSink *sink, gpointer data)
{
    auto *cam = static_cast<Camera *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr)
        return GST_FLOW_EOS;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t read_ns = uint64_t(now.tv_sec) * 1000000000ULL + uint64_t(now.tv_nsec);
    if (g_read_log != nullptr)
        std::fprintf(g_read_log, "%d %u %llu\n", cam->camera, cam->sequence, static_cast<unsigned long long>(read_ns));
    GstVideoInfo info;
    GstBuffer *buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    bool ok = true;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        PictureNote note{{kPictureMagic, cam->camera, uint32_t(GST_VIDEO_INFO_WIDTH(&info)),
                          uint32_t(GST_VIDEO_INFO_HEIGHT(&info)), uint32_t(map.size), cam->sequence++, read_ns,
                          TakenAt(sink, buf, read_ns)},
                         0,
                         0};
        // A new ring when the picture does not fit the last one's slots, or
        // fills less than half of each (the camera started again at another
        // size). The ring is this streaming thread's; the lock keeps the
        // count of rings and the order of what goes to the server.
        Ring &ring = cam->ring;
        if (ring.base == nullptr || map.size > ring.slot_bytes || map.size * 2 < ring.slot_bytes) {
            std::lock_guard<std::mutex> hold(g_write_lock);
            ok = MakeRing(cam->camera, map.size, ring);
        }
        if (ok) {
            const int k = FreeSlot(ring);
            if (k >= 0) {
                std::memcpy(ring.Slot(uint32_t(k)), map.data, map.size);
                ring.Control()->state[k].store(kSlotHeld, std::memory_order_release);
                note.ring = ring.id;
                note.slot = uint32_t(k);
                std::lock_guard<std::mutex> hold(g_write_lock);
                ok = Send(&note, sizeof note);
            } else if (cam->dropped++ % 30 == 0) {
                // The server's consumers hold every slot: this picture is not taken.
                std::fprintf(stderr, "zkcam-serve: camera %d: every shared slot held, %llu pictures dropped\n",
                             cam->camera, static_cast<unsigned long long>(cam->dropped));
            }
        }
        gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    if (!ok) {
        // The server went away: nothing more to capture for.
        _exit(0);
    }
    return GST_FLOW_OK;
}

gboolean OnBus(GstBus *, GstMessage *msg, gpointer data)
{
    const int camera = GPOINTER_TO_INT(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        SayFault(camera, "camera " + std::to_string(camera) + ": " + (err ? err->message : "capture failed"));
        g_clear_error(&err);
        g_status = 1;
        g_main_loop_quit(g_loop);
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
        SayFault(camera, "camera " + std::to_string(camera) + ": the pictures ended");
        g_status = 1;
        g_main_loop_quit(g_loop);
    }
    return TRUE;
}

void Stop(int camera)
{
    auto it = g_pipelines.find(camera);
    if (it == g_pipelines.end())
        return;
    gst_element_set_state(it->second, GST_STATE_NULL);
    // The watch holds the bus, and the bus its descriptors, past the pipeline.
    GstBus *bus = gst_element_get_bus(it->second);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    gst_object_unref(it->second);
    g_pipelines.erase(it);
    // Its ring is unmapped here with its pipeline; the server lets it go too.
    const RingOffer none{kRingMagic, camera, 0, 0, 0};
    std::lock_guard<std::mutex> hold(g_write_lock);
    Send(&none, sizeof none);
}

bool Start(int camera, int width, int height, int fps, int timeout)
{
    if (g_pipelines.count(camera))
        return true;
    char launch[512];
    std::snprintf(
        launch, sizeof launch,
        "zkpcivsrc camera=%d timeout=%d drain=false ! video/x-raw,format=NV12,width=%d,height=%d,framerate=%d/1 ! "
        "appsink name=out sync=false max-buffers=2 drop=false",
        camera, timeout, width, height, fps);
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(launch, &err);
    if (pipeline == nullptr || err != nullptr) {
        std::fprintf(stderr, "zkcam-serve: camera %d: %s\n", camera, err ? err->message : "no pipeline");
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Camera(camera),
                               [](gpointer p) { delete static_cast<Camera *>(p); });
    gst_object_unref(sink);
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, OnBus, GINT_TO_POINTER(camera));
    gst_object_unref(bus);
    g_pipelines[camera] = pipeline;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The element has posted its reason on the bus; OnBus says it and ends.
        return true;
    }
    return true;
}

gboolean OnCommand(GIOChannel *channel, GIOCondition, gpointer)
{
    gchar *line = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(channel, &line, &len, nullptr, nullptr);
    if (st == G_IO_STATUS_AGAIN)
        return TRUE;
    if (st != G_IO_STATUS_NORMAL) {
        // The server closed our input: the end, as asked.
        g_main_loop_quit(g_loop);
        return FALSE;
    }
    std::istringstream in(line);
    g_free(line);
    std::string verb;
    int camera = -1, width = 0, height = 0, fps = 0, timeout = 0;
    in >> verb >> camera;
    if (verb == "start" && (in >> width >> height >> fps >> timeout)) {
        if (!Start(camera, width, height, fps, timeout)) {
            g_status = 1;
            g_main_loop_quit(g_loop);
        }
    } else if (verb == "stop") {
        Stop(camera);
    }
    return TRUE;
}

/* Takes the chip's lock and reads away what waits on the control port; false,
 * after saying why, when the chip is another program's. */
bool DrainControlPort()
{
    char why[160];
    if (zk_chip_lock_slave(why, sizeof why) != 0) {
        SayFault(-1, why);
        return false;
    }
    // No slave or port answering: MediaLibInit finds none either, and says so.
    const int stale = zkfront_drain_control_port(ZKFRONT_DRAIN_QUIET_MS, 10 * ZKFRONT_DRAIN_QUIET_MS);
    if (stale > 0)
        std::fprintf(stderr, "zkcam-serve: %d answers meant for a former capture read away\n", stale);
    return true;
}

} // namespace

int CaptureMain(int argc, char **argv)
{
    bool verbose = false;
    for (int i = 2; i < argc; i++)
        verbose = verbose || std::strcmp(argv[i], kVerboseArg) == 0;
    // Descriptor 3 carries the notes of the pictures; standard output is the
    // library's alone.
    zkfront_take_library_lines(verbose ? ZKFRONT_LINES_SHOW : ZKFRONT_LINES_KEEP, "zkcam-serve");
    if (!DrainControlPort())
        return kBusyStatus;
    if (const char *log = std::getenv(zkfront::env::kServeReadLog)) {
        g_read_log = std::fopen(log, "a");
        if (g_read_log != nullptr)
            setvbuf(g_read_log, nullptr, _IOLBF, 0);
    }
    gst_init(nullptr, nullptr);
    g_loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel *ch = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnCommand, nullptr);
    g_main_loop_run(g_loop);
    while (!g_pipelines.empty())
        Stop(g_pipelines.begin()->first);
    g_io_channel_unref(ch);
    return g_status;
}

} // namespace zkserve
