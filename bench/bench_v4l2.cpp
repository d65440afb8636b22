/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The V4L2 layer's speed against zkcam on the virtual board, in one run:
 *
 *   bench_v4l2 [--size WxH] [-n N] [-r R]
 *
 * reads N pictures with `zkcam stats` (the library called directly) and N
 * pictures through the layer with a small V4L2 client (this program with
 * --client, run by `zkboard run --v4l2` with unpaced reads), for NV12 and each
 * converted format, R times interleaved, and prints the medians: pictures per
 * second and CPU time per picture of each, NV12's ratios to zkcam against their
 * targets (rate at least 0.95, CPU at most 1.1), and each converted format's
 * extra CPU per picture over NV12 as a ratio to libyuv's own time for that
 * conversion (target at most 1.5), measured here on the same size as the layer
 * calls it: once per picture at the board's pace (after the library's 10 ms
 * poll, which leaves the core's caches and clock cold), from a picture just
 * copied, into one of four buffers in turn; and, for comparison, hot (back to
 * back, the same buffers every time), which is three to four times cheaper.
 * USERPTR runs (NV12 and YUYV) state what the program's own buffers cost over
 * MMAP: the check of the memory at each QBUF and the kernel's copy into it, by
 * which a buffer the program unmaps gives an error and never a signal.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

namespace {

double cpu_ms()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int xioctl(int fd, unsigned long req, void *arg)
{
    int r;
    do
        r = ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The V4L2 client: N pictures of FOURCC at WxH from /dev/video0, four buffers,
// MMAP or the program's own (USERPTR).
int client(const char *fourcc, int w, int h, int n, bool user)
{
    int fd = open("/dev/video0", O_RDWR);
    if (fd < 0)
        return std::perror("open /dev/video0"), 1;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = static_cast<uint32_t>(w);
    f.fmt.pix.height = static_cast<uint32_t>(h);
    f.fmt.pix.pixelformat = v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    if (xioctl(fd, VIDIOC_S_FMT, &f) < 0)
        return std::perror("VIDIOC_S_FMT"), 1;
    v4l2_requestbuffers rb{};
    rb.count = 4;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = user ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &rb) < 0)
        return std::perror("VIDIOC_REQBUFS"), 1;
    std::vector<void *> mem(rb.count);
    for (uint32_t i = 0; i < rb.count; i++) {
        v4l2_buffer b{};
        b.type = rb.type;
        b.memory = rb.memory;
        b.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) < 0)
            return std::perror("VIDIOC_QUERYBUF"), 1;
        if (user) {
            b.length = f.fmt.pix.sizeimage;
            mem[i] = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            b.m.userptr = reinterpret_cast<unsigned long>(mem[i]);
        } else {
            mem[i] = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        }
        if (mem[i] == MAP_FAILED || xioctl(fd, VIDIOC_QBUF, &b) < 0)
            return std::perror("buffer"), 1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) < 0)
        return std::perror("VIDIOC_STREAMON"), 1;
    double t0 = 0, c0 = 0;
    long bytes = 0;
    for (int i = -2; i < n; i++) { // two pictures to start up, not counted
        if (i == 0) {
            t0 = now_s();
            c0 = cpu_ms();
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = rb.memory;
        if (xioctl(fd, VIDIOC_DQBUF, &b) < 0 || xioctl(fd, VIDIOC_QBUF, &b) < 0)
            return std::perror("VIDIOC_DQBUF/QBUF"), 1;
        bytes += b.bytesused;
    }
    double secs = now_s() - t0, cpu = cpu_ms() - c0;
    std::printf("{\"fps\": %.2f, \"cpu_ms_per_picture\": %.3f, \"bytes\": %ld}\n", n / secs, cpu / n, bytes);
    return 0;
}

double json_number(const std::string &text, const char *key)
{
    std::string k = std::string("\"") + key + "\": ";
    auto at = text.rfind(k);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + k.size());
}

std::string run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, got);
        pclose(p);
    }
    return out;
}

double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// libyuv's own CPU time for one NV12 picture into FOURCC at WxH, as the layer
// calls it (hot = false: one picture every 10 ms poll, the source just copied from
// a frame, the destination one of four buffers in turn) or hot (back to back, the
// same source and destination every time).
double libyuv_ms(const std::string &fourcc, int w, int h, bool hot)
{
    const size_t nv12 = size_t(w) * h * 3 / 2, out = size_t(w) * h * 3;
    std::vector<uint8_t> frame(nv12), src(nv12), tmp(size_t(w) * h / 2);
    for (size_t i = 0; i < nv12; i++)
        frame[i] = static_cast<uint8_t>(i * 7);
    std::vector<std::vector<uint8_t>> dsts(hot ? 1 : 4, std::vector<uint8_t>(out, 1));
    const uint8_t *uv = src.data() + w * h;
    uint8_t *u = tmp.data(), *v = u + (w / 2) * (h / 2);
    const int rounds = hot ? 60 : 40;
    double spent = 0;
    for (int r = 0; r < rounds; r++) {
        if (!hot) {
            usleep(10000); // the library's poll for the picture
            std::memcpy(src.data(), frame.data(), nv12);
        } else if (r == 0) {
            std::memcpy(src.data(), frame.data(), nv12);
        }
        uint8_t *dst = dsts[static_cast<size_t>(r) % dsts.size()].data();
        double c0 = thread_cpu_ms();
        if (fourcc == "YUYV") {
            libyuv::SplitUVPlane(uv, w, u, w / 2, v, w / 2, w / 2, h / 2);
            libyuv::I420ToYUY2(src.data(), w, u, w / 2, v, w / 2, dst, w * 2, w, h);
        } else if (fourcc == "YU12") {
            libyuv::NV12ToI420(src.data(), w, uv, w, dst, w, dst + w * h, w / 2, dst + w * h * 5 / 4, w / 2, w, h);
        } else if (fourcc == "RGB3") {
            libyuv::NV12ToRAW(src.data(), w, uv, w, dst, w * 3, w, h);
        } else {
            libyuv::NV12ToRGB24(src.data(), w, uv, w, dst, w * 3, w, h);
        }
        spent += thread_cpu_ms() - c0;
    }
    return spent / rounds;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string self_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string s = buf;
    return s.substr(0, s.rfind('/'));
}

} // namespace

int main(int argc, char **argv)
{
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "--client") == 0)
        return client(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      argc == 7 && std::strcmp(argv[6], "userptr") == 0);
    int w = 640, h = 480, n = 200, reps = 5;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2) {
            i++;
        } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc && (n = std::atoi(argv[i + 1])) > 0) {
            i++;
        } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc && (reps = std::atoi(argv[i + 1])) > 0) {
            i++;
        } else {
            std::fprintf(stderr, "usage: bench_v4l2 [--size WxH] [-n N] [-r R]\n");
            return 2;
        }
    }
    std::string dir = self_dir(), size = std::to_string(w) + "x" + std::to_string(h);
    std::string board = dir + "/zkboard run ";
    auto measure = [&](const std::string &fourcc, const char *memory) {
        return run("ZKV4L2_PACE=0 " + board + "--v4l2 -- " + dir + "/bench_v4l2 --client " + fourcc + " " +
                   std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(n) + " " + memory +
                   " 2>/dev/null");
    };
    // The runs, interleaved so that the machine's load falls on all alike.
    struct Series {
        std::string name, fourcc;
        const char *memory;
        std::vector<double> fps, cpu;
    };
    std::vector<Series> series = {{"zkcam", "", nullptr, {}, {}}};
    for (const char *f : {"NV12", "YUYV", "YU12", "RGB3", "BGR3"})
        series.push_back({std::string("V4L2 ") + f, f, "mmap", {}, {}});
    for (const char *f : {"NV12", "YUYV"})
        series.push_back({std::string("USERPTR ") + f, f, "userptr", {}, {}});
    int status = 0;
    for (int r = 0; r < reps; r++)
        for (Series &x : series) {
            std::string out = x.memory ? measure(x.fourcc, x.memory)
                                       : run(board + "-- " + dir + "/zkcam stats 0 -n " + std::to_string(n) +
                                             " --size " + size + " --json 2>/dev/null");
            double fps = json_number(out, "fps"), cpu = json_number(out, "cpu_ms_per_picture");
            if (fps <= 0 || cpu <= 0) {
                std::fprintf(stderr, "bench_v4l2: %s gave no numbers: %s\n", x.name.c_str(), out.c_str());
                status = 1;
                continue;
            }
            x.fps.push_back(fps);
            x.cpu.push_back(cpu);
        }
    auto fps_of = [&](size_t i) { return median(series[i].fps); };
    auto cpu_of = [&](size_t i) { return median(series[i].cpu); };
    std::printf("%s, %d pictures per run, medians of %d runs\n", size.c_str(), n, reps);
    std::printf("%-14s %12s %16s\n", "", "pictures/s", "CPU ms/picture");
    double ref_fps = fps_of(0), ref_cpu = cpu_of(0), nv12_cpu = cpu_of(1);
    for (size_t i = 0; i < series.size(); i++) {
        const Series &x = series[i];
        const std::string memory = x.memory ? x.memory : "";
        std::printf("%-14s %12.1f %16.3f", x.name.c_str(), fps_of(i), cpu_of(i));
        if (i == 1) {
            double rate = fps_of(i) / ref_fps, load = cpu_of(i) / ref_cpu;
            bool met = rate >= 0.95 && load <= 1.1;
            std::printf("   rate %.3f of zkcam (>= 0.95), CPU %.3f of zkcam (<= 1.10): %s", rate, load,
                        met ? "met" : "MISSED");
        } else if (i > 1 && memory == "mmap") {
            double extra = cpu_of(i) - nv12_cpu, alone = libyuv_ms(x.fourcc, w, h, false);
            std::printf("   extra %.3f ms over NV12; libyuv alone %.3f ms (hot %.3f): %.2fx (<= 1.50): %s", extra,
                        alone, libyuv_ms(x.fourcc, w, h, true), extra / alone, extra <= 1.5 * alone ? "met" : "MISSED");
        } else if (memory == "userptr") {
            size_t mmap_row = x.fourcc == "NV12" ? 1 : 2;
            std::printf("   %+.3f ms/picture over MMAP (the check at QBUF, the kernel's copy)",
                        cpu_of(i) - cpu_of(mmap_row));
        }
        std::printf("\n");
    }
    return status;
}
