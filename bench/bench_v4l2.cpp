/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The V4L2 layer's speed against zkcam on the virtual board, in one run:
 *
 *   bench_v4l2 [--size WxH] [-n N]
 *
 * reads N pictures with `zkcam stats` (the library called directly) and N
 * pictures through the layer with a small V4L2 client (this program with
 * --client, run by `zkboard run --v4l2` with unpaced reads), for NV12 and each
 * converted format, and prints pictures per second and CPU time per picture of
 * each, NV12's ratios to zkcam against their targets (rate at least 0.95, CPU
 * at most 1.1), and each converted format's extra CPU per picture beside
 * libyuv's own time for that conversion, measured here on the same size.
 * USERPTR runs (NV12 and YUYV) state what the program's own buffers cost over
 * MMAP: the check of the memory at each QBUF and the kernel's copy into it, by
 * which a buffer the program unmaps gives an error and never a signal.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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

// libyuv's own CPU time for one NV12 picture into FOURCC at WxH.
double libyuv_ms(const std::string &fourcc, int w, int h)
{
    std::vector<uint8_t> src(size_t(w) * h * 3 / 2, 128), dst(size_t(w) * h * 3), tmp(size_t(w) * h / 2);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<uint8_t>(i * 7);
    const uint8_t *uv = src.data() + w * h;
    uint8_t *u = tmp.data(), *v = u + (w / 2) * (h / 2);
    const int rounds = 50;
    double c0 = cpu_ms();
    for (int r = 0; r < rounds; r++) {
        if (fourcc == "YUYV") {
            libyuv::SplitUVPlane(uv, w, u, w / 2, v, w / 2, w / 2, h / 2);
            libyuv::I420ToYUY2(src.data(), w, u, w / 2, v, w / 2, dst.data(), w * 2, w, h);
        } else if (fourcc == "YU12") {
            libyuv::NV12ToI420(src.data(), w, uv, w, dst.data(), w, dst.data() + w * h, w / 2,
                               dst.data() + w * h * 5 / 4, w / 2, w, h);
        } else if (fourcc == "RGB3") {
            libyuv::NV12ToRAW(src.data(), w, uv, w, dst.data(), w * 3, w, h);
        } else {
            libyuv::NV12ToRGB24(src.data(), w, uv, w, dst.data(), w * 3, w, h);
        }
    }
    return (cpu_ms() - c0) / rounds;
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
    int w = 640, h = 480, n = 200;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2) {
            i++;
        } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc && (n = std::atoi(argv[i + 1])) > 0) {
            i++;
        } else {
            std::fprintf(stderr, "usage: bench_v4l2 [--size WxH] [-n N]\n");
            return 2;
        }
    }
    std::string dir = self_dir(), size = std::to_string(w) + "x" + std::to_string(h);
    std::string board = dir + "/zkboard run ";
    std::string ref =
        run(board + "-- " + dir + "/zkcam stats 0 -n " + std::to_string(n) + " --size " + size + " --json 2>/dev/null");
    double ref_fps = json_number(ref, "fps"), ref_cpu = json_number(ref, "cpu_ms_per_picture");
    if (ref_fps <= 0 || ref_cpu <= 0) {
        std::fprintf(stderr, "bench_v4l2: zkcam stats gave no numbers: %s\n", ref.c_str());
        return 1;
    }
    std::printf("%s, %d pictures per run\n", size.c_str(), n);
    std::printf("%-14s %12s %16s\n", "", "pictures/s", "CPU ms/picture");
    std::printf("%-14s %12.1f %16.3f\n", "zkcam", ref_fps, ref_cpu);
    double nv12_cpu = 0, yuyv_cpu = 0;
    int status = 0;
    auto measure = [&](const char *fourcc, const char *memory) {
        return run("ZKV4L2_PACE=0 " + board + "--v4l2 -- " + dir + "/bench_v4l2 --client " + fourcc + " " +
                   std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(n) + " " + memory +
                   " 2>/dev/null");
    };
    for (const char *fourcc : {"NV12", "YUYV", "YU12", "RGB3", "BGR3"}) {
        std::string out = measure(fourcc, "mmap");
        double fps = json_number(out, "fps"), cpu = json_number(out, "cpu_ms_per_picture");
        if (fps <= 0) {
            std::printf("V4L2 %-9s no result: %s\n", fourcc, out.c_str());
            status = 1;
            continue;
        }
        std::printf("V4L2 %-9s %12.1f %16.3f", fourcc, fps, cpu);
        if (std::strcmp(fourcc, "NV12") == 0) {
            nv12_cpu = cpu;
            double rate = fps / ref_fps, load = cpu / ref_cpu;
            bool met = rate >= 0.95 && load <= 1.1;
            std::printf("   rate %.3f of zkcam (>= 0.95), CPU %.3f of zkcam (<= 1.10): %s\n", rate, load,
                        met ? "met" : "MISSED");
        } else {
            if (std::strcmp(fourcc, "YUYV") == 0)
                yuyv_cpu = cpu;
            std::printf("   extra CPU %.3f ms/picture over NV12; libyuv's conversion alone %.3f ms\n", cpu - nv12_cpu,
                        libyuv_ms(fourcc, w, h));
        }
    }
    for (auto [fourcc, mmap_cpu] : {std::pair{"NV12", nv12_cpu}, std::pair{"YUYV", yuyv_cpu}}) {
        std::string out = measure(fourcc, "userptr");
        double fps = json_number(out, "fps"), cpu = json_number(out, "cpu_ms_per_picture");
        if (fps <= 0 || mmap_cpu <= 0) {
            std::printf("USERPTR %-6s no result: %s\n", fourcc, out.c_str());
            status = 1;
            continue;
        }
        std::printf("USERPTR %-6s %12.1f %16.3f   %+.3f ms/picture over MMAP (the check at QBUF, the kernel's copy)\n",
                    fourcc, fps, cpu, cpu - mmap_cpu);
    }
    return status;
}
