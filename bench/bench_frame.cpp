/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Benchmark of the frame read's picture copy (luma packed to the width, chroma
 * pairs swapped) against two references on the same buffers in the same run:
 * libyuv doing the same conversion (CopyPlane + SwapUVPlane with the same
 * strides) and a plain memcpy of the output's size.
 *
 * Every picture geometry runs hot (the same source picture every time) and
 * cold (rotating over source pictures that together exceed the last-level
 * cache several times). The destination is one buffer reused for every
 * picture, as callers do.
 *
 * The board cases (720p, 1080p, 4K) copy as the frame read does on the board
 * and on the host: just before each copy another core writes the whole source
 * picture (as the slave's DMA does) and the destination's lines are flushed
 * from every cache (the caller's buffer is cold); only the copy is timed.
 * Pictures from kFrameStreamMinBytes of output on go with non-temporal stores;
 * --frame_stream_min=BYTES moves that size (0: always, a huge value: never).
 *
 * By default every case runs 10 times in random order and the aggregates are shown;
 * the usual Google Benchmark flags override that, e.g.
 *   bench_frame --benchmark_format=json --benchmark_repetitions=30
 * FrameCopy runs on the path that the library chooses (shown as frame_path in the
 * context), or on the one named by --frame_path=NAME (portable, sse2, avx2, erms,
 * avx2-erms, neon) where this machine has it.
 */
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <libyuv/planar_functions.h>
#include <sys/mman.h>

#include "frame_copy.h"

namespace {

struct Geometry {
    int width, height, pitch;
};

constexpr Geometry kGeometries[] = {
    {1280, 720, 1280}, {1280, 720, 1536}, {1920, 1080, 1920}, {1920, 1080, 2048}, {3840, 2160, 3840},
};

constexpr std::size_t kPageSize = 4096;

/* Page-aligned, pre-faulted memory that lives for the whole run. */
uint8_t *AllocTouched(std::size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::memset(p, 0x5a, bytes);
    return static_cast<uint8_t *>(p);
}

std::size_t LastLevelCacheBytes()
{
    std::size_t llc = 0;
    for (const auto &c : benchmark::CPUInfo::Get().caches)
        llc = std::max<std::size_t>(llc, static_cast<std::size_t>(c.size));
    return llc ? llc : (32u << 20);
}

/* One pool of source memory shared by every case: at least four times the last-level
 * cache, so a rotation over it always reads from memory. */
struct SourcePool {
    uint8_t *base = nullptr;
    std::size_t bytes = 0;

    static SourcePool &Get()
    {
        static SourcePool pool = [] {
            SourcePool p;
            p.bytes = std::max<std::size_t>(4 * LastLevelCacheBytes(), 128u << 20);
            p.base = AllocTouched(p.bytes);
            std::mt19937_64 rng(7406);
            for (std::size_t i = 0; i + 8 <= p.bytes; i += 8) {
                uint64_t v = rng();
                std::memcpy(p.base + i, &v, 8);
            }
            return p;
        }();
        return pool;
    }
};

std::size_t SourceBytes(const Geometry &g)
{
    return static_cast<std::size_t>(g.height + g.height / 2) * g.pitch;
}

std::size_t OutputBytes(const Geometry &g)
{
    return static_cast<std::size_t>(g.height) * g.width * 3 / 2;
}

/* Source pictures of the case inside the pool: one for hot, all that fit for cold. */
std::vector<const uint8_t *> SourcePictures(const Geometry &g, bool cold)
{
    SourcePool &pool = SourcePool::Get();
    std::size_t stride = (SourceBytes(g) + kPageSize - 1) / kPageSize * kPageSize;
    std::size_t count = cold ? pool.bytes / stride : 1;
    std::vector<const uint8_t *> v;
    for (std::size_t i = 0; i < count; i++)
        v.push_back(pool.base + i * stride);
    return v;
}

uint8_t *Destination()
{
    static uint8_t *dst = AllocTouched(OutputBytes({3840, 2160, 3840}) + kPageSize);
    return dst;
}

void RunFrameCopy(const Geometry &g, const uint8_t *src, uint8_t *dst)
{
    zk::FrameCopy(src, g.pitch, dst, g.width, g.height);
}

void RunLibyuv(const Geometry &g, const uint8_t *src, uint8_t *dst)
{
    libyuv::CopyPlane(src, g.pitch, dst, g.width, g.width, g.height);
    libyuv::SwapUVPlane(src + static_cast<std::size_t>(g.height) * g.pitch, g.pitch,
                        dst + static_cast<std::size_t>(g.width) * g.height, g.width, g.width / 2, g.height / 2);
}

void RunMemcpy(const Geometry &g, const uint8_t *src, uint8_t *dst)
{
    std::memcpy(dst, src, OutputBytes(g));
}

using Runner = void (*)(const Geometry &, const uint8_t *, uint8_t *);

void Bench(benchmark::State &state, Geometry g, bool cold, Runner run)
{
    const std::vector<const uint8_t *> sources = SourcePictures(g, cold);
    uint8_t *dst = Destination();
    std::size_t next = 0;
    for (auto _ : state) {
        run(g, sources[next], dst);
        if (++next == sources.size())
            next = 0;
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(OutputBytes(g)));
    state.counters["sources"] = static_cast<double>(sources.size());
}

/* ---- the board's conditions ---- */

/* The CPUs this process may run on. */
std::vector<int> AllowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

void PinTo(pthread_t t, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(t, sizeof set, &set);
}

/* Takes every line of [p, p + n) out of every cache, written back. */
void FlushFromCaches(const uint8_t *p, std::size_t n)
{
    constexpr std::size_t kLine = 64;
    for (std::size_t i = 0; i < n; i += kLine) {
#if defined(__x86_64__)
        _mm_clflush(p + i);
#elif defined(__aarch64__)
        asm volatile("dc civac, %0" : : "r"(p + i) : "memory");
#endif
    }
#if defined(__x86_64__)
    _mm_mfence();
#elif defined(__aarch64__)
    asm volatile("dsb ish" : : : "memory");
#endif
}

/* A thread on another core that writes a whole source picture when asked, as the
 * slave's DMA does before it answers. */
class SourceWriter {
public:
    SourceWriter(int cpu) : thread_([this] { Run(); })
    {
        if (cpu >= 0)
            PinTo(thread_.native_handle(), cpu);
    }
    ~SourceWriter()
    {
        job_.store(kStop, std::memory_order_release);
        thread_.join();
    }
    /* Returns once the picture is written. */
    void Write(uint8_t *p, std::size_t n, uint64_t pattern)
    {
        p_ = p;
        n_ = n;
        pattern_ = pattern;
        job_.store(kWrite, std::memory_order_release);
        while (job_.load(std::memory_order_acquire) != kIdle)
            ;
    }

private:
    static constexpr int kIdle = 0, kWrite = 1, kStop = 2;
    void Run()
    {
        for (;;) {
            int job = job_.load(std::memory_order_acquire);
            if (job == kStop)
                return;
            if (job != kWrite)
                continue;
            uint64_t v = pattern_ * 0x9E3779B97F4A7C15ull;
            for (std::size_t i = 0; i + 8 <= n_; i += 8, v += 0x0101010101010101ull)
                std::memcpy(p_ + i, &v, 8);
            job_.store(kIdle, std::memory_order_release);
        }
    }
    std::atomic<int> job_{kIdle};
    uint8_t *p_ = nullptr;
    std::size_t n_ = 0;
    uint64_t pattern_ = 0;
    std::thread thread_;
};

void BenchBoard(benchmark::State &state, Geometry g, Runner run)
{
    // This thread stays on its core, the writer takes another one.
    const std::vector<int> cpus = AllowedCpus();
    const int here = sched_getcpu();
    int other = -1;
    for (int c : cpus)
        if (c != here) {
            other = c;
            break;
        }
    if (other < 0) {
        state.SkipWithError("the board's conditions need two cores");
        return;
    }
    cpu_set_t saved;
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    PinTo(pthread_self(), here);
    {
        SourceWriter writer(other);
        uint8_t *src = const_cast<uint8_t *>(SourcePictures(g, false)[0]);
        uint8_t *dst = Destination();
        uint64_t pattern = 0;
        for (auto _ : state) {
            FlushFromCaches(dst, OutputBytes(g));
            writer.Write(src, SourceBytes(g), ++pattern);
            const auto t0 = std::chrono::steady_clock::now();
            run(g, src, dst);
            const auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(dst);
            benchmark::ClobberMemory();
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(OutputBytes(g)));
    }
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
}

constexpr Geometry kBoardGeometries[] = {{1280, 720, 1280}, {1920, 1080, 1920}, {3840, 2160, 3840}};

/* The copy must match libyuv on these even geometries before its speed means anything. */
void CheckAgainstLibyuv(const Geometry &g)
{
    const uint8_t *src = SourcePictures(g, false)[0];
    std::vector<uint8_t> a(OutputBytes(g)), b(OutputBytes(g));
    RunFrameCopy(g, src, a.data());
    RunLibyuv(g, src, b.data());
    if (a != b) {
        std::fprintf(stderr, "FrameCopy differs from libyuv for %dx%d pitch %d\n", g.width, g.height, g.pitch);
        std::exit(1);
    }
}

} // namespace

/* The machine's memory bandwidth drifts: unless told otherwise, run each case several
 * times in random order and show the aggregates, so that the three kinds of one case
 * meet the same conditions. */
std::vector<char *> WithDefaults(int argc, char **argv)
{
    static char reps[] = "--benchmark_repetitions=10";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char *> args(argv, argv + argc);
    auto given = [&](const char *flag) {
        return std::any_of(args.begin(), args.end(),
                           [&](const char *a) { return std::strncmp(a, flag, std::strlen(flag)) == 0; });
    };
    if (!given("--benchmark_repetitions"))
        args.push_back(reps);
    if (!given("--benchmark_enable_random_interleaving"))
        args.push_back(interleave);
    if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only"))
        args.push_back(aggregates);
    args.push_back(nullptr);
    return args;
}

/* Takes --frame_path=NAME out of the arguments and forces that path: false when the
 * name is unknown or the machine lacks the path. */
bool ForcePath(int *argc, char **argv)
{
    static const char flag[] = "--frame_path=";
    static const char stream[] = "--frame_stream_min=";
    int kept = 0;
    bool ok = true;
    for (int i = 0; i < *argc; i++) {
        if (std::strncmp(argv[i], stream, sizeof stream - 1) == 0) {
            zk::SetFrameStreamMinBytes(std::strtoull(argv[i] + sizeof stream - 1, nullptr, 0));
            continue;
        }
        if (std::strncmp(argv[i], flag, sizeof flag - 1) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        const char *name = argv[i] + sizeof flag - 1;
        bool found = false;
        for (int p = 0; p < zk::kFramePathCount; p++)
            if (std::strcmp(zk::FramePathName(static_cast<zk::FramePath>(p)), name) == 0)
                found = zk::UseFramePath(static_cast<zk::FramePath>(p));
        if (!found) {
            std::fprintf(stderr, "bench_frame: no frame path %s on this machine\n", name);
            ok = false;
        }
    }
    *argc = kept;
    return ok;
}

int main(int argc, char **argv)
{
    if (!ForcePath(&argc, argv))
        return 1;
    std::vector<char *> args = WithDefaults(argc, argv);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::AddCustomContext("frame_path", zk::FramePathName(zk::CurrentFramePath()));
    benchmark::AddCustomContext("frame_stream_min",
                                zk::FramePathStreams(zk::CurrentFramePath())
                                    ? std::to_string(zk::FrameStreamMinBytes()) + " output bytes"
                                    : std::string("never (the path has no streaming form)"));

    const struct {
        const char *name;
        Runner run;
    } kinds[] = {{"FrameCopy", RunFrameCopy}, {"Libyuv", RunLibyuv}, {"Memcpy", RunMemcpy}};

    for (const Geometry &g : kGeometries) {
        CheckAgainstLibyuv(g);
        for (bool cold : {false, true}) {
            std::string kase = std::to_string(g.width) + "x" + std::to_string(g.height) + "_pitch" +
                std::to_string(g.pitch) + (cold ? "_cold" : "_hot");
            for (const auto &k : kinds)
                benchmark::RegisterBenchmark((std::string(k.name) + "/" + kase).c_str(), Bench, g, cold, k.run)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
        }
    }
    for (const Geometry &g : kBoardGeometries) {
        std::string kase =
            std::to_string(g.width) + "x" + std::to_string(g.height) + "_pitch" + std::to_string(g.pitch) + "_board";
        for (const auto &k : kinds)
            benchmark::RegisterBenchmark((std::string(k.name) + "/" + kase).c_str(), BenchBoard, g, k.run)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
