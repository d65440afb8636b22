/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Recording into segments: the directory, the pipelines, retention, the announcements. */
#include "record.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <gst/video/video.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zkserve {
namespace {

// Pictures queued toward a file before the newest are dropped (and the
// recording waits for a key frame again): the disk fell behind this far.
constexpr guint64 kQueuedBytes = 32u << 20;
// How many of a camera's newest closed segments say how large the next may grow.
constexpr int kHeadroomSegments = 3;
// How often a recording that cannot write tries again.
constexpr guint kRetryS = 3;
// Paths waiting for --on-segment's program; beyond, the oldest are let go.
constexpr size_t kMaxAnnounced = 1000;
// A fragment (a part of the file that plays once written) this often: what a
// kill loses is at most this and the pictures on their way.
constexpr guint kFragmentMs = 500;

// While recording, a key frame at least this often, so that playback and an
// export start near any time asked for.
constexpr guint64 kKeyFrameS = 10;

/* Whether the picture is one a decoder can start at: its first slice an IDR
 * one (the parameter sets and SEI before it looked past). */
bool Idr(GstBuffer *buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return false;
    bool idr = false;
    for (gsize i = 0; i + 3 < map.size; i++) {
        if (map.data[i] != 0 || map.data[i + 1] != 0 || map.data[i + 2] != 1)
            continue;
        const int type = map.data[i + 3] & 0x1f;
        if (type >= 1 && type <= 5) {
            idr = type == 5;
            break;
        }
        i += 3;
    }
    gst_buffer_unmap(buffer, &map);
    return idr;
}

std::string Errno(int err)
{
    return std::strerror(err);
}

std::string Octal(mode_t m)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(m & 07777));
    return text;
}

/* A directory the server may write into and nobody else may: the server's
 * user's, a directory, not a link, no write bit for the group or others.
 * Empty, or why not. */
std::string OwnDirectory(int fd, const std::string &path)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return path + ": " + Errno(errno);
    if (!S_ISDIR(st.st_mode))
        return path + " is not a directory";
    if (st.st_uid != geteuid())
        return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to the server's user (uid " +
            std::to_string(geteuid()) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " can be written by others (mode " + Octal(st.st_mode) + "): chmod go-w " + path;
    return "";
}

/*
 * The directory `name` in `at`, made (0700) when it is not there, opened without
 * following a link, and checked as the server's own. -1 and why.
 */
int OpenOwn(int at, const std::string &name, const std::string &shown, std::string &why)
{
    if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + shown + ": " + Errno(errno);
        return -1;
    }
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            why = shown + " is a symbolic link: give the directory itself";
        else if (err == ENOTDIR)
            why = shown + " is not a directory";
        else
            why = shown + ": " + Errno(err);
        return -1;
    }
    why = OwnDirectory(fd, shown);
    if (!why.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * The directory at `path` the way the kernel's protected_symlinks rule has it
 * whatever the machine's setting: each component opened in turn from the one
 * before, a symbolic link on the way followed only when it is the user's own
 * or its directory's owner's, or that directory is not both sticky and
 * writable by everyone (/tmp). The last component is made when it is not there
 * and is never a link. -1 and why.
 */
int OpenRecordingDirectory(const std::string &path, std::string &why)
{
    std::vector<std::string> parts;
    auto split = [](const std::string &p, std::vector<std::string> &into, size_t at) {
        std::vector<std::string> add;
        for (size_t from = 0; from <= p.size();) {
            size_t to = p.find('/', from);
            if (to == std::string::npos)
                to = p.size();
            if (to > from && p.compare(from, to - from, ".") != 0)
                add.push_back(p.substr(from, to - from));
            from = to + 1;
        }
        into.insert(into.begin() + long(at), add.begin(), add.end());
    };
    split(path, parts, 0);
    int fd = open(path.empty() || path[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + Errno(errno);
        return -1;
    }
    if (parts.empty()) {
        close(fd);
        fd = open(path.empty() || path[0] != '/' ? "." : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        why = fd < 0 ? Errno(errno) : OwnDirectory(fd, path);
        if (!why.empty() && fd >= 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    int links = 0;
    for (size_t i = 0; i < parts.size();) {
        const std::string &part = parts[i];
        if (i + 1 == parts.size()) {
            const int own = OpenOwn(fd, part, path, why);
            close(fd);
            return own;
        }
        struct stat st;
        if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            struct stat dir;
            fstat(fd, &dir);
            const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
            if (shared && st.st_uid != geteuid() && st.st_uid != dir.st_uid) {
                why = path + ": the symbolic link " + part +
                    " on the way is another user's in a directory everyone "
                    "may write: not followed";
                close(fd);
                return -1;
            }
            char target[4096];
            const ssize_t n = readlinkat(fd, part.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++links > 40) {
                why = path + ": " + (n <= 0 ? Errno(errno) : Errno(ELOOP));
                close(fd);
                return -1;
            }
            const std::string to(target, size_t(n));
            parts.erase(parts.begin() + long(i));
            if (to[0] == '/') {
                close(fd);
                fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                parts.erase(parts.begin(), parts.begin() + long(i));
                i = 0;
            }
            split(to, parts, i);
            if (parts.empty()) {
                why = path + ": a link to the root";
                close(fd);
                return -1;
            }
            continue;
        }
        const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            why = path + ": " + Errno(errno);
            close(fd);
            return -1;
        }
        close(fd);
        fd = next;
        i++;
    }
    close(fd);
    why = path + ": no directory";
    return -1;
}

} // namespace

Recorder::Recorder(const RecordOptions &options, const std::vector<int> &cameras) : options_(options), cameras_(cameras)
{
    for (int c = 0; c < ZK_CAMERA_COUNT; c++)
        cams_[c].camera = c;
}

Recorder::~Recorder()
{
    Stop();
    if (retry_ != 0)
        g_source_remove(retry_);
    if (program_timeout_ != 0)
        g_source_remove(program_timeout_);
    for (Cam &cam : cams_)
        if (cam.dir >= 0)
            close(cam.dir);
    if (dir_ >= 0)
        close(dir_);
}

std::string Recorder::CameraPath(int camera) const
{
    return dir_path_ + "/cam" + std::to_string(camera);
}

bool Recorder::OpenDirectories(std::string &why)
{
    const int dir = OpenRecordingDirectory(options_.dir, why);
    if (dir < 0)
        return false;
    if (dir_ >= 0)
        close(dir_);
    dir_ = dir;
    for (int c : cameras_) {
        const std::string name = "cam" + std::to_string(c);
        const int fd = OpenOwn(dir_, name, options_.dir + "/" + name, why);
        if (fd < 0)
            return false;
        std::lock_guard<std::mutex> hold(cams_[c].lock);
        if (cams_[c].dir >= 0)
            close(cams_[c].dir);
        cams_[c].dir = fd;
    }
    return true;
}

bool Recorder::Start()
{
    std::string why;
    if (!OpenDirectories(why)) {
        std::fprintf(stderr, "zkcam-serve: cannot record: %s\n", why.c_str());
        return false;
    }
    if (options_.dir[0] == '/') {
        dir_path_ = options_.dir;
    } else {
        gchar *cwd = g_get_current_dir();
        dir_path_ = std::string(cwd) + "/" + options_.dir;
        g_free(cwd);
    }
    while (dir_path_.size() > 1 && dir_path_.back() == '/')
        dir_path_.pop_back();
    if (!options_.on_segment.empty()) {
        gchar *found = options_.on_segment.find('/') == std::string::npos
            ? g_find_program_in_path(options_.on_segment.c_str())
            : (access(options_.on_segment.c_str(), X_OK) == 0 ? g_strdup(options_.on_segment.c_str()) : nullptr);
        if (found == nullptr) {
            std::fprintf(stderr, "zkcam-serve: --on-segment %s: no such program that can be run\n",
                         options_.on_segment.c_str());
            return false;
        }
        program_path_ = found;
        g_free(found);
    }
    for (const char *element : {"appsrc", "h264parse", "mp4mux", "filesink"}) {
        GstElementFactory *f = gst_element_factory_find(element);
        if (f == nullptr) {
            std::fprintf(stderr, "zkcam-serve: cannot record: no GStreamer element %s (package %s)\n", element,
                         std::strcmp(element, "h264parse") == 0    ? "gstreamer1.0-plugins-bad"
                             : std::strcmp(element, "mp4mux") == 0 ? "gstreamer1.0-plugins-good"
                                                                   : "gstreamer1.0-plugins-base");
            return false;
        }
        gst_object_unref(f);
    }
    Prune();
    for (int c : cameras_) {
        std::lock_guard<std::mutex> hold(cams_[c].lock);
        cams_[c].enabled = true;
    }
    std::string limits;
    if (options_.keep_s > 0)
        limits += ", kept " + DurationText(options_.keep_s);
    if (options_.min_free_percent > 0)
        limits += ", at least " + std::to_string(options_.min_free_percent) + "% left free";
    std::printf("zkcam-serve: recording into %s: segments of %s%s\n", dir_path_.c_str(),
                DurationText(options_.segment_s).c_str(), limits.c_str());
    return true;
}

/*
 * A new segment of the camera: its file, made here, and its pipeline, which
 * writes it through the descriptor (the sink opens the file made, not a name
 * looked up again). Null and why. The camera's lock is held.
 */
Recorder::Seg *Recorder::Open(Cam &cam, std::string &why)
{
    if (cam.dir < 0) {
        why = "no directory cam" + std::to_string(cam.camera);
        return nullptr;
    }
    const int64_t now = g_get_real_time();
    std::string name;
    int fd = -1;
    for (int repeat = 0; repeat < 100 && fd < 0; repeat++) {
        name = SegmentFileName(now, repeat);
        fd = openat(cam.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            why = "cannot make cam" + std::to_string(cam.camera) + "/" + name + ": " + Errno(errno);
            return nullptr;
        }
    }
    if (fd < 0) {
        why = "no free name for a segment of camera " + std::to_string(cam.camera);
        return nullptr;
    }
    // The new name on the disk too.
    fsync(cam.dir);
    GstElement *pipe = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("appsrc", nullptr);
    GstElement *parse = gst_element_factory_make("h264parse", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement *mux = gst_element_factory_make("mp4mux", nullptr);
    GstElement *sink = gst_element_factory_make("filesink", nullptr);
    GstCaps *caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", kQueuedBytes, "block", FALSE, nullptr);
    gst_caps_unref(caps);
    GstCaps *avc = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
    g_object_set(filter, "caps", avc, nullptr);
    gst_caps_unref(avc);
    // A fragment every half second, each written as it is made: nothing waits
    // in the sink's buffer for a kill to lose.
    g_object_set(mux, "fragment-duration", kFragmentMs, nullptr);
    const std::string location = "/proc/self/fd/" + std::to_string(fd);
    // Each write reaches the disk before the next (O_SYNC): a power cut loses no
    // more than a kill does.
    g_object_set(sink, "location", location.c_str(), "buffer-mode", 2 /* unbuffered */, "o-sync", TRUE, "sync", FALSE,
                 "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipe), src, parse, filter, mux, sink, nullptr);
    auto *seg = new Seg;
    // What goes to the file, fragment by fragment: a buffer on its way means
    // the ones before it were written, so the second fragment's start means
    // the recording writes again; and a file cut short by a failed write is cut
    // back to the fragments it holds whole.
    GstPad *in = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
            auto *seg = static_cast<Seg *>(data);
            GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
            char type[4] = {};
            if (gst_buffer_get_size(b) >= 8)
                gst_buffer_extract(b, 4, type, 4);
            if (std::memcmp(type, "moof", 4) == 0) {
                seg->fragment_at.store(seg->offset.load());
                if (seg->fragments.fetch_add(1) + 1 == 2) {
                    Cam &cam = seg->owner->cams_[seg->camera];
                    std::lock_guard<std::mutex> hold(cam.lock);
                    if (cam.failing_said)
                        std::printf("zkcam-serve: recording camera %d again: cam%d/%s\n", seg->camera, seg->camera,
                                    seg->name.c_str());
                    cam.failing_said = false;
                }
            }
            seg->offset.fetch_add(gst_buffer_get_size(b));
            return GST_PAD_PROBE_OK;
        },
        seg, nullptr);
    gst_object_unref(in);
    seg->owner = this;
    seg->camera = cam.camera;
    seg->name = name;
    seg->pipeline = pipe;
    seg->src = GST_APP_SRC(src);
    if (!gst_element_link_many(src, parse, filter, mux, sink, nullptr)) {
        why = "cannot link the recording's pipeline";
    } else {
        GstBus *bus = gst_element_get_bus(pipe);
        seg->bus_watch = gst_bus_add_watch(bus, OnBus, seg);
        gst_object_unref(bus);
        if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            why = "cannot write cam" + std::to_string(cam.camera) + "/" + name;
    }
    close(fd);
    if (!why.empty()) {
        if (seg->bus_watch != 0)
            g_source_remove(seg->bus_watch);
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
        unlinkat(cam.dir, name.c_str(), 0);
        delete seg;
        return nullptr;
    }
    return seg;
}

/* The segment's pipeline gone; its file announced (and pruned for) when asked
 * and it holds a picture, removed when it holds none; one cut short by a
 * failed write is cut back to its whole fragments first. Main loop. */
void Recorder::Close(Seg *seg, bool announce)
{
    if (seg->bus_watch != 0) {
        g_source_remove(seg->bus_watch);
        seg->bus_watch = 0;
    }
    gst_element_set_state(seg->pipeline, GST_STATE_NULL);
    gst_object_unref(seg->pipeline);
    Cam &cam = cams_[seg->camera];
    bool empty = false;
    {
        std::lock_guard<std::mutex> hold(cam.lock);
        cam.closing.erase(std::remove(cam.closing.begin(), cam.closing.end(), seg), cam.closing.end());
        if (cam.current == seg)
            cam.current = nullptr;
        struct stat st;
        empty = cam.dir >= 0 && fstatat(cam.dir, seg->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && (st.st_size == 0 || (seg->cut_short && seg->fragments.load() < 2));
        if (!empty && seg->cut_short && cam.dir >= 0) {
            // The fragment whose write failed goes; those before it stay whole.
            const int fd = openat(cam.dir, seg->name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                if (ftruncate(fd, off_t(seg->fragment_at.load())) != 0)
                    std::fprintf(stderr, "zkcam-serve: cannot cut cam%d/%s back to its whole fragments: %s\n",
                                 seg->camera, seg->name.c_str(), Errno(errno).c_str());
                close(fd);
            }
        }
        if (empty)
            unlinkat(cam.dir, seg->name.c_str(), 0);
    }
    if (!empty && announce)
        SegmentClosed(seg->camera, seg->name);
    delete seg;
}

void Recorder::Stop()
{
    stopping_ = true;
    for (int c : cameras_) {
        Cam &cam = cams_[c];
        std::vector<Seg *> ending;
        {
            std::lock_guard<std::mutex> hold(cam.lock);
            cam.enabled = false;
            if (cam.current != nullptr) {
                gst_app_src_end_of_stream(cam.current->src);
                cam.closing.push_back(cam.current);
                cam.current = nullptr;
            }
            ending = cam.closing;
        }
        // Each file completed: its last fragment and its length.
        for (Seg *seg : ending) {
            if (seg->bus_watch != 0) {
                g_source_remove(seg->bus_watch);
                seg->bus_watch = 0;
            }
            GstBus *bus = gst_element_get_bus(seg->pipeline);
            GstMessage *m =
                gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (m != nullptr)
                gst_message_unref(m);
            gst_object_unref(bus);
            const std::string path = CameraPath(seg->camera) + "/" + seg->name;
            Close(seg, false);
            if (!options_.on_segment.empty() &&
                faccessat(cam.dir, path.substr(path.rfind('/') + 1).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
                announce_.push_back(path);
        }
    }
    // The program is not run on the way out, nor left running: each segment it
    // was not run for, or did not finish, is named, for whoever catches up on them.
    if (program_ != 0) {
        kill(-program_, SIGTERM);
        std::printf("zkcam-serve: --on-segment: not run for %s: the server ended\n", program_segment_.c_str());
    }
    for (const std::string &path : announce_)
        std::printf("zkcam-serve: --on-segment: not run for %s: the server ended\n", path.c_str());
    announce_.clear();
}

void Recorder::Cut(int camera)
{
    Cam &cam = cams_[camera];
    std::lock_guard<std::mutex> hold(cam.lock);
    if (cam.current == nullptr)
        return;
    gst_app_src_end_of_stream(cam.current->src);
    cam.closing.push_back(cam.current);
    cam.current = nullptr;
}

void Recorder::Push(int camera, GstBuffer *buffer)
{
    Cam &cam = cams_[camera];
    bool ask = false;
    std::string fault;
    {
        std::lock_guard<std::mutex> hold(cam.lock);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (!cam.enabled || cam.failing || !GST_CLOCK_TIME_IS_VALID(pts))
            return;
        const bool key = Idr(buffer);
        const gint64 now = g_get_monotonic_time();
        auto want = [&]() {
            // Asked for again while none comes, twice a second at most.
            if (now - cam.asked_us >= G_USEC_PER_SEC / 2) {
                cam.asked_us = now;
                ask = true;
            }
        };
        Seg *seg = cam.current;
        if (seg != nullptr && gst_app_src_get_current_level_bytes(seg->src) > kQueuedBytes) {
            // The disk falls behind: the segment ends here, the next starts at a key frame.
            std::fprintf(stderr,
                         "zkcam-serve: recording camera %d fell behind: pictures dropped up to the next key frame\n",
                         camera);
            gst_app_src_end_of_stream(seg->src);
            cam.closing.push_back(seg);
            cam.current = seg = nullptr;
        }
        const GstClockTime length = GstClockTime(options_.segment_s) * GST_SECOND;
        if (seg != nullptr && pts >= seg->first_pts + length) {
            if (key) {
                // The segment is long enough: this key frame starts the next.
                gst_app_src_end_of_stream(seg->src);
                cam.closing.push_back(seg);
                cam.current = seg = nullptr;
            } else {
                want();
            }
        }
        if (seg == nullptr && !key) {
            want();
        } else if (seg == nullptr) {
            seg = cam.current = Open(cam, fault);
            if (seg == nullptr) {
                cam.failing = true;
            } else {
                seg->first_pts = pts;
            }
        }
        if (seg != nullptr && pts >= seg->first_pts) {
            GstBuffer *b = gst_buffer_copy(buffer);
            const GstClockTime at = pts - seg->first_pts;
            GST_BUFFER_PTS(b) = at;
            const GstClockTime dts = GST_BUFFER_DTS(buffer);
            GST_BUFFER_DTS(b) = GST_CLOCK_TIME_IS_VALID(dts) && dts >= seg->first_pts ? dts - seg->first_pts : at;
            if (key)
                cam.last_key = pts;
            else if (GST_CLOCK_TIME_IS_VALID(cam.last_key) && pts - cam.last_key >= kKeyFrameS * GST_SECOND)
                want();
            cam.pictures++;
            gst_app_src_push_buffer(seg->src, b);
        }
    }
    if (!fault.empty()) {
        auto *f = new std::pair<Recorder *, std::pair<int, std::string>>(this, {camera, fault});
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto *f = static_cast<std::pair<Recorder *, std::pair<int, std::string>> *>(data);
                f->first->Failed(f->second.first, f->second.second);
                delete f;
                return G_SOURCE_REMOVE;
            },
            f);
    }
    if (ask && want_key_frame)
        want_key_frame(camera);
}

gboolean Recorder::OnBus(GstBus *, GstMessage *message, gpointer data)
{
    auto *seg = static_cast<Seg *>(data);
    Recorder &r = *seg->owner;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        seg->bus_watch = 0; // removed by the return
        r.Close(seg, true);
        return G_SOURCE_REMOVE;
    case GST_MESSAGE_ERROR: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &err, &debug);
        // The sink names the file by its descriptor; the system's reason, when
        // it gives one, says more.
        std::string why = "cam" + std::to_string(seg->camera) + "/" + seg->name + ": ";
        const char *system = debug != nullptr ? std::strstr(debug, "system error: ") : nullptr;
        if (system != nullptr)
            why += system + 14;
        else if (err != nullptr && err->domain == GST_RESOURCE_ERROR && err->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT)
            why += Errno(ENOSPC);
        else
            why += err != nullptr ? err->message : "an error";
        if (err != nullptr)
            g_error_free(err);
        g_free(debug);
        const int camera = seg->camera;
        {
            std::lock_guard<std::mutex> hold(r.cams_[camera].lock);
            r.cams_[camera].failing = true;
        }
        seg->bus_watch = 0;
        // What was written of it whole stays, and is announced.
        seg->cut_short = true;
        r.Close(seg, true);
        r.Failed(camera, why);
        return G_SOURCE_REMOVE;
    }
    default: break;
    }
    return G_SOURCE_CONTINUE;
}

/* The camera's recording cannot write: said once, and tried again every few
 * seconds. Main loop. */
void Recorder::Failed(int camera, const std::string &why)
{
    Cam &cam = cams_[camera];
    {
        std::lock_guard<std::mutex> hold(cam.lock);
        if (!cam.failing_said)
            std::fprintf(stderr, "zkcam-serve: recording camera %d stopped: %s; it goes on when it can\n", camera,
                         why.c_str());
        cam.failing_said = true;
    }
    if (retry_ == 0 && !stopping_)
        retry_ = g_timeout_add_seconds(kRetryS, OnRetry, this);
}

gboolean Recorder::OnRetry(gpointer data)
{
    auto &r = *static_cast<Recorder *>(data);
    std::string why;
    if (!r.OpenDirectories(why))
        return G_SOURCE_CONTINUE;
    r.Prune();
    // The next key frame starts a segment; a failure there comes back here.
    for (int c : r.cameras_) {
        Cam &cam = r.cams_[c];
        std::lock_guard<std::mutex> hold(cam.lock);
        cam.failing = false;
        cam.asked_us = 0;
    }
    r.retry_ = 0;
    return G_SOURCE_REMOVE;
}

void Recorder::SegmentClosed(int camera, const std::string &name)
{
    cams_[camera].closed++;
    if (!options_.on_segment.empty())
        Announce(CameraPath(camera) + "/" + name);
    Prune();
}

std::vector<Segment> Recorder::List() const
{
    std::vector<Segment> all;
    for (int c : cameras_) {
        const Cam &cam = cams_[c];
        if (cam.dir < 0)
            continue;
        const int fd = openat(cam.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (d == nullptr) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        std::string writing;
        {
            std::lock_guard<std::mutex> hold(cam.lock);
            if (cam.current != nullptr)
                writing = cam.current->name;
        }
        std::vector<Segment> mine;
        while (struct dirent *e = readdir(d)) {
            Segment s;
            s.camera = c;
            s.name = e->d_name;
            struct stat st;
            if (!SegmentName(s.name, &s.start_s) || fstatat(cam.dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            s.size = uint64_t(st.st_size);
            s.end_us = int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
            s.writing = s.name == writing;
            mine.push_back(s);
        }
        closedir(d);
        std::sort(mine.begin(), mine.end(), [](const Segment &a, const Segment &b) {
            return a.start_s != b.start_s        ? a.start_s < b.start_s
                : a.name.size() != b.name.size() ? a.name.size() < b.name.size()
                                                 : a.name < b.name;
        });
        all.insert(all.end(), mine.begin(), mine.end());
    }
    return all;
}

int Recorder::OpenSegment(int camera, const std::string &name) const
{
    if (camera < 0 || camera >= ZK_CAMERA_COUNT || cams_[camera].dir < 0 || !SegmentName(name) ||
        std::find(cameras_.begin(), cameras_.end(), camera) == cameras_.end()) {
        errno = ENOENT;
        return -1;
    }
    const int fd = openat(cams_[camera].dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

bool Recorder::Writing(int camera) const
{
    const Cam &cam = cams_[camera];
    std::lock_guard<std::mutex> hold(cam.lock);
    return cam.current != nullptr && !cam.failing && !cam.failing_said;
}

int Recorder::NewUnnamed(int camera) const
{
    if (camera < 0 || camera >= ZK_CAMERA_COUNT || cams_[camera].dir < 0) {
        errno = ENOENT;
        return -1;
    }
    return openat(cams_[camera].dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

void Recorder::Prune()
{
    if (options_.keep_s <= 0 && options_.min_free_percent <= 0)
        return;
    std::vector<Segment> all = List();
    std::stable_sort(all.begin(), all.end(), [](const Segment &a, const Segment &b) {
        return a.start_s != b.start_s ? a.start_s < b.start_s : a.end_us < b.end_us;
    });
    const int64_t now = g_get_real_time();
    // The segments being written grow until they close, when this runs again:
    // room is kept for each of them to grow as large as half as much again as
    // its camera's largest of the last few, so the floor holds meanwhile.
    double headroom = 0;
    for (int c : cameras_) {
        uint64_t largest = 0;
        int seen = 0;
        for (auto s = all.rbegin(); s != all.rend() && seen < kHeadroomSegments; ++s) {
            if (s->camera != c || s->writing)
                continue;
            largest = std::max(largest, s->size);
            seen++;
        }
        headroom += 1.5 * double(largest);
    }
    auto free_short = [&]() {
        struct statvfs v;
        if (options_.min_free_percent <= 0 || dir_ < 0 || fstatvfs(dir_, &v) != 0 || v.f_blocks == 0)
            return false;
        const double unit = double(v.f_frsize);
        return double(v.f_bavail) * unit * 100.0 <
            double(v.f_blocks) * unit * options_.min_free_percent + headroom * 100.0;
    };
    for (const Segment &s : all) {
        if (s.writing)
            continue;
        const bool old = options_.keep_s > 0 && now - s.end_us > options_.keep_s * 1000000;
        const bool space = !old && free_short();
        if (!old && !space) {
            if (options_.keep_s > 0)
                continue; // a younger one may still be in the way of the floor
            break;
        }
        const int dir = cams_[s.camera].dir;
        if (unlinkat(dir, s.name.c_str(), 0) != 0) {
            std::fprintf(stderr, "zkcam-serve: cannot remove cam%d/%s: %s\n", s.camera, s.name.c_str(),
                         Errno(errno).c_str());
            continue;
        }
        std::printf("zkcam-serve: removed cam%d/%s: %s\n", s.camera, s.name.c_str(),
                    old ? ("older than " + DurationText(options_.keep_s)).c_str()
                        : ("less than " + std::to_string(options_.min_free_percent) + "% free").c_str());
    }
}

void Recorder::Announce(const std::string &path)
{
    if (announce_.size() >= kMaxAnnounced) {
        std::fprintf(stderr, "zkcam-serve: --on-segment: %s not announced: %zu segments wait already\n",
                     announce_.front().c_str(), announce_.size());
        announce_.pop_front();
    }
    announce_.push_back(path);
    if (program_ == 0)
        RunNext();
}

void Recorder::RunNext()
{
    while (program_ == 0 && !announce_.empty() && !stopping_) {
        const std::string path = announce_.front();
        announce_.pop_front();
        // The path is the program's one argument: no shell reads it.
        gchar *argv[] = {const_cast<gchar *>(program_path_.c_str()), const_cast<gchar *>(path.c_str()), nullptr};
        GError *err = nullptr;
        GPid pid = 0;
        const gboolean ok = g_spawn_async(
            nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
            // Its own process group, so that a timeout ends what it started too.
            [](gpointer) { setpgid(0, 0); }, nullptr, &pid, &err);
        if (!ok) {
            std::fprintf(stderr, "zkcam-serve: --on-segment %s %s: %s\n", options_.on_segment.c_str(), path.c_str(),
                         err != nullptr ? err->message : "cannot run it");
            if (err != nullptr)
                g_error_free(err);
            continue;
        }
        program_ = pid;
        program_segment_ = path;
        program_killed_ = false;
        auto *held = new std::pair<Recorder *, std::string>(this, path);
        g_child_watch_add_full(
            G_PRIORITY_DEFAULT, pid,
            [](GPid p, gint status, gpointer data) {
                auto *h = static_cast<std::pair<Recorder *, std::string> *>(data);
                Recorder &r = *h->first;
                GError *e = nullptr;
                if (r.program_killed_)
                    std::fprintf(stderr, "zkcam-serve: --on-segment %s %s: still running after %d s: ended\n",
                                 r.options_.on_segment.c_str(), h->second.c_str(), r.options_.on_segment_timeout_s);
                else if (!g_spawn_check_wait_status(status, &e))
                    std::fprintf(stderr, "zkcam-serve: --on-segment %s %s: %s\n", r.options_.on_segment.c_str(),
                                 h->second.c_str(), e->message);
                if (e != nullptr)
                    g_error_free(e);
                g_spawn_close_pid(p);
                r.program_ = 0;
                if (r.program_timeout_ != 0) {
                    g_source_remove(r.program_timeout_);
                    r.program_timeout_ = 0;
                }
                r.RunNext();
            },
            held, [](gpointer data) { delete static_cast<std::pair<Recorder *, std::string> *>(data); });
        program_timeout_ = g_timeout_add_seconds(guint(options_.on_segment_timeout_s), OnProgramTimeout, this);
    }
}

gboolean Recorder::OnProgramTimeout(gpointer data)
{
    auto &r = *static_cast<Recorder *>(data);
    if (r.program_ == 0) {
        r.program_timeout_ = 0;
        return G_SOURCE_REMOVE;
    }
    // SIGTERM first, SIGKILL a few seconds on.
    kill(-r.program_, r.program_killed_ ? SIGKILL : SIGTERM);
    r.program_killed_ = true;
    r.program_timeout_ = g_timeout_add_seconds(5, OnProgramTimeout, data);
    return G_SOURCE_REMOVE;
}

} // namespace zkserve
