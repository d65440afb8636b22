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
 * The misaligned cases (_dst+16, +64, +2048) put the destination that many
 * bytes past a page against the page-aligned source, hot and on the board: a
 * malloc'd buffer is 16 bytes past a page.
 *
 * The end-to-end cases time what a caller sees: the copy, then the consumer
 * reading the picture once (a checksum, libyuv's NV12ToI420, a write to a
 * memfd), with the caller's buffer reused; "warm": the source just written by
 * another core, "board": the same with the destination flushed first, "hot":
 * the same source every time. Each runs with the chosen streaming policy
 * ("chosen") and with streaming stores forced on ("stream") and off
 * ("cached"), so the policy is judged against the better of the two.
 * Pictures from FrameStreamMinBytes() of output on go with non-temporal
 * stores; --frame_stream_min=BYTES moves that size (0: always, a huge value:
 * never). On the paths with rep movsb, --frame_rep_movsb_alias=slow or fast
 * replaces the library's measurement of rep movsb at aliasing distances (slow:
 * the vector loop there). At the end a table gives the ratios of the medians:
 * FrameCopy to libyuv per copy case with their geometric mean, and each
 * end-to-end policy to the better of streaming on and off.
 *
 * By default every case runs 10 times in random order and the aggregates are shown;
 * the usual Google Benchmark flags override that, e.g.
 *   bench_frame --benchmark_format=json --benchmark_repetitions=30
 * prints JSON on standard output and the table of ratios on standard error
 * (--benchmark_out=FILE writes a JSON copy beside the console's lines).
 * FrameCopy runs on the path that the library chooses (shown as frame_path in the
 * context, with the library's own line for it as frame_copy), or on the one named
 * by --frame_path=NAME (portable, sse2, avx2, erms, avx2-erms, neon) where this
 * machine has it.
 */
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <sys/mman.h>
#include <unistd.h>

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
    static uint8_t *dst = AllocTouched(OutputBytes({3840, 2160, 3840}) + 2 * kPageSize);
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

void Bench(benchmark::State &state, Geometry g, bool cold, Runner run, std::size_t dst_offset)
{
    const std::vector<const uint8_t *> sources = SourcePictures(g, cold);
    uint8_t *dst = Destination() + dst_offset;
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

/* The core this thread keeps and another one for the writer, or -1 when there is none;
 * the thread is pinned to its core until Unpin. */
struct Cores {
    int here = -1, other = -1;
    cpu_set_t saved;
};

Cores PinForWriter()
{
    Cores c;
    const std::vector<int> cpus = AllowedCpus();
    c.here = sched_getcpu();
    for (int cpu : cpus)
        if (cpu != c.here) {
            c.other = cpu;
            break;
        }
    pthread_getaffinity_np(pthread_self(), sizeof c.saved, &c.saved);
    if (c.other >= 0)
        PinTo(pthread_self(), c.here);
    return c;
}

void Unpin(const Cores &c)
{
    pthread_setaffinity_np(pthread_self(), sizeof c.saved, &c.saved);
}

void BenchBoard(benchmark::State &state, Geometry g, Runner run, std::size_t dst_offset)
{
    // This thread stays on its core, the writer takes another one.
    const Cores cores = PinForWriter();
    if (cores.other < 0) {
        state.SkipWithError("the board's conditions need two cores");
        return;
    }
    {
        SourceWriter writer(cores.other);
        uint8_t *src = const_cast<uint8_t *>(SourcePictures(g, false)[0]);
        uint8_t *dst = Destination() + dst_offset;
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
    Unpin(cores);
}

/* ---- end to end: the copy, then the consumer reading the picture once ---- */

enum class Condition { Hot, Warm, Board };
enum class Consumer { Checksum, I420, Memfd };
enum class Policy { Chosen, Stream, Cached };

const char *Name(Condition c)
{
    return c == Condition::Hot ? "hot" : c == Condition::Warm ? "warm" : "board";
}
const char *Name(Consumer c)
{
    return c == Consumer::Checksum ? "checksum" : c == Consumer::I420 ? "i420" : "memfd";
}
const char *Name(Policy p)
{
    return p == Policy::Chosen ? "chosen" : p == Policy::Stream ? "stream" : "cached";
}

/* Where the consumers put what they make: an I420 picture and a memfd, for the run. */
struct ConsumerSinks {
    uint8_t *i420 = nullptr;
    int memfd = -1;
    static ConsumerSinks &Get()
    {
        static ConsumerSinks sinks = [] {
            ConsumerSinks k;
            k.i420 = AllocTouched(OutputBytes({3840, 2160, 3840}));
            k.memfd = memfd_create("bench_frame", MFD_CLOEXEC);
            if (k.memfd < 0) {
                std::perror("memfd_create");
                std::exit(1);
            }
            return k;
        }();
        return sinks;
    }
};

/* Reads the whole picture once, as a caller's next step does. */
uint64_t Consume(Consumer c, const Geometry &g, const uint8_t *pic)
{
    const std::size_t n = OutputBytes(g);
    const std::size_t luma = static_cast<std::size_t>(g.width) * g.height;
    ConsumerSinks &k = ConsumerSinks::Get();
    switch (c) {
    case Consumer::Checksum: {
        uint64_t a = 0, b = 0, cc = 0, d = 0;
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            uint64_t w[4];
            std::memcpy(w, pic + i, sizeof w);
            a += w[0];
            b ^= w[1];
            cc += w[2];
            d ^= w[3];
        }
        for (; i < n; i++)
            a += pic[i];
        return a + b + cc + d;
    }
    case Consumer::I420: {
        const int w = g.width, h = g.height;
        uint8_t *y = k.i420, *u = y + luma, *v = u + luma / 4;
        libyuv::NV12ToI420(pic, w, pic + luma, w, y, w, u, w / 2, v, w / 2, w, h);
        return y[0];
    }
    case Consumer::Memfd:
        if (pwrite(k.memfd, pic, n, 0) != static_cast<ssize_t>(n)) {
            std::perror("pwrite");
            std::exit(1);
        }
        return 0;
    }
    return 0;
}

void BenchEndToEnd(benchmark::State &state, Geometry g, Condition cond, Consumer consumer, Policy policy)
{
    const Cores cores = PinForWriter();
    if (cond != Condition::Hot && cores.other < 0) {
        Unpin(cores);
        state.SkipWithError("the writer needs a second core");
        return;
    }
    const uint64_t saved = zk::FrameStreamMinBytes();
    if (policy != Policy::Chosen)
        zk::SetFrameStreamMinBytes(policy == Policy::Stream ? 0 : UINT64_MAX);
    {
        std::unique_ptr<SourceWriter> writer;
        if (cond != Condition::Hot)
            writer = std::make_unique<SourceWriter>(cores.other);
        uint8_t *src = const_cast<uint8_t *>(SourcePictures(g, false)[0]);
        uint8_t *dst = Destination();
        ConsumerSinks::Get();
        uint64_t pattern = 0;
        for (auto _ : state) {
            if (cond == Condition::Board)
                FlushFromCaches(dst, OutputBytes(g));
            if (writer)
                writer->Write(src, SourceBytes(g), ++pattern);
            const auto t0 = std::chrono::steady_clock::now();
            RunFrameCopy(g, src, dst);
            benchmark::DoNotOptimize(Consume(consumer, g, dst));
            const auto t1 = std::chrono::steady_clock::now();
            benchmark::ClobberMemory();
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(OutputBytes(g)));
        state.counters["streams"] = zk::FrameCopyStreams(OutputBytes(g)) ? 1 : 0;
    }
    Unpin(cores);
    zk::SetFrameStreamMinBytes(saved);
}

/* ---- the ratios of the medians, at the end ---- */

/* The display that --benchmark_format chose (console, json or csv), fed through, and the
 * median real time of every case kept for the table. */
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    RatioReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}
    bool ReportContext(const Context &context) override
    {
        display_->SetOutputStream(&GetOutputStream());
        display_->SetErrorStream(&GetErrorStream());
        return display_->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
                (r.run_type == Run::RT_Iteration && r.repetitions <= 1))
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }
    /* True when the display is the console's: the table may follow it on standard
     * output; after JSON or CSV it goes to standard error, so that standard output
     * stays one document. */
    bool Console() const { return dynamic_cast<benchmark::ConsoleReporter *>(display_) != nullptr; }
    /* The median of a case by the name it was registered with, or 0. */
    double Median(const std::string &name) const
    {
        auto it = medians_.find(name);
        return it != medians_.end() ? it->second : 0;
    }

private:
    benchmark::BenchmarkReporter *display_; /* the library's, kept for the run */
    std::map<std::string, double> medians_;
};

void PrintRatios(const RatioReporter &rep, const std::vector<std::string> &copy_cases,
                 const std::vector<std::string> &e2e_cases)
{
    std::FILE *out = rep.Console() ? stdout : stderr;
    std::fprintf(out, "\nRatios of the medians (FrameCopy / libyuv; below 1 is faster)\n");
    double log_sum = 0, worst = 0;
    int n = 0;
    for (const std::string &kase : copy_cases) {
        const double fc = rep.Median("FrameCopy/" + kase), yuv = rep.Median("Libyuv/" + kase);
        const double mc = rep.Median("Memcpy/" + kase);
        if (fc <= 0 || yuv <= 0)
            continue;
        if (mc > 0)
            std::fprintf(out, "  %-36s %5.2fx libyuv  %5.2fx memcpy\n", kase.c_str(), fc / yuv, fc / mc);
        else // memcpy's case left out by the filter
            std::fprintf(out, "  %-36s %5.2fx libyuv\n", kase.c_str(), fc / yuv);
        log_sum += std::log(fc / yuv);
        worst = std::max(worst, fc / yuv);
        n++;
    }
    if (n > 0)
        std::fprintf(out, "  geometric mean %.2fx libyuv, worst %.2fx, over %d cases\n", std::exp(log_sum / n), worst,
                     n);
    std::fprintf(out, "\nEnd to end (copy + consume): each policy / the better of streaming on and off\n");
    double worst_chosen = 0;
    for (const std::string &kase : e2e_cases) {
        const double chosen = rep.Median("EndToEnd/" + kase + "/chosen");
        const double on = rep.Median("EndToEnd/" + kase + "/stream");
        const double off = rep.Median("EndToEnd/" + kase + "/cached");
        if (chosen <= 0 || on <= 0 || off <= 0)
            continue;
        const double best = std::min(on, off);
        std::fprintf(out, "  %-36s chosen %5.3f  stream %5.3f  cached %5.3f\n", kase.c_str(), chosen / best, on / best,
                     off / best);
        worst_chosen = std::max(worst_chosen, chosen / best);
    }
    if (worst_chosen > 0)
        std::fprintf(out, "  the chosen policy is at most %.3fx the better one\n", worst_chosen);
}

constexpr Geometry kBoardGeometries[] = {{1280, 720, 1280}, {1920, 1080, 1920}, {3840, 2160, 3840}};
/* The misaligned and end-to-end cases are many: each repetition of one runs this long. */
constexpr double kShortCaseSeconds = 0.05;
/* Bytes past a page of the misaligned destinations: 16 is a malloc'd buffer. */
constexpr std::size_t kDstOffsets[] = {16, 64, 2048};
constexpr Geometry kEndToEndGeometries[] = {
    {640, 480, 640}, {1280, 720, 1280}, {1920, 1080, 1920}, {2560, 1440, 2560}, {3840, 2160, 3840}};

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
    static const char alias[] = "--frame_rep_movsb_alias=";
    int kept = 0;
    bool ok = true;
    for (int i = 0; i < *argc; i++) {
        if (std::strncmp(argv[i], stream, sizeof stream - 1) == 0) {
            zk::SetFrameStreamMinBytes(std::strtoull(argv[i] + sizeof stream - 1, nullptr, 0));
            continue;
        }
        if (std::strncmp(argv[i], alias, sizeof alias - 1) == 0) {
            const char *answer = argv[i] + sizeof alias - 1;
            if (std::strcmp(answer, "slow") == 0 || std::strcmp(answer, "fast") == 0) {
                zk::SetFrameRepMovsbSlowAtAlias(answer[0] == 's' ? 1 : 0);
            } else {
                std::fprintf(stderr, "bench_frame: --frame_rep_movsb_alias takes slow or fast\n");
                ok = false;
            }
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
    char line[512];
    zk::FrameCopyDescribe(line, sizeof line);
    benchmark::AddCustomContext("frame_copy", line);
    benchmark::AddCustomContext("frame_stream_min",
                                zk::FramePathStreams(zk::CurrentFramePath())
                                    ? std::to_string(zk::FrameStreamMinBytes()) + " output bytes"
                                    : std::string("never (the path has no streaming form)"));

    const struct {
        const char *name;
        Runner run;
    } kinds[] = {{"FrameCopy", RunFrameCopy}, {"Libyuv", RunLibyuv}, {"Memcpy", RunMemcpy}};
    auto name_of = [](const Geometry &g) {
        return std::to_string(g.width) + "x" + std::to_string(g.height) + "_pitch" + std::to_string(g.pitch);
    };
    std::vector<std::string> copy_cases, e2e_cases;

    for (const Geometry &g : kGeometries) {
        CheckAgainstLibyuv(g);
        for (bool cold : {false, true}) {
            std::string kase = name_of(g) + (cold ? "_cold" : "_hot");
            copy_cases.push_back(kase);
            for (const auto &k : kinds)
                benchmark::RegisterBenchmark((std::string(k.name) + "/" + kase).c_str(), Bench, g, cold, k.run,
                                             std::size_t{0})
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
        }
    }
    for (const Geometry &g : kBoardGeometries) {
        std::string kase = name_of(g) + "_board";
        copy_cases.push_back(kase);
        for (const auto &k : kinds)
            benchmark::RegisterBenchmark((std::string(k.name) + "/" + kase).c_str(), BenchBoard, g, k.run,
                                         std::size_t{0})
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime();
    }
    // The destination off page alignment, against the page-aligned source.
    for (const Geometry &g : kBoardGeometries)
        for (std::size_t off : kDstOffsets)
            for (bool board : {false, true}) {
                std::string kase = name_of(g) + "_dst+" + std::to_string(off) + (board ? "_board" : "_hot");
                copy_cases.push_back(kase);
                for (const auto &k : kinds) {
                    const std::string name = std::string(k.name) + "/" + kase;
                    auto *b = board ? benchmark::RegisterBenchmark(name.c_str(), BenchBoard, g, k.run, off)
                                    : benchmark::RegisterBenchmark(name.c_str(), Bench, g, false, k.run, off);
                    b->Unit(benchmark::kMicrosecond)->MinTime(kShortCaseSeconds);
                    if (board)
                        b->UseManualTime();
                    else
                        b->UseRealTime();
                }
            }
    for (const Geometry &g : kEndToEndGeometries)
        for (Consumer consumer : {Consumer::Checksum, Consumer::I420, Consumer::Memfd})
            for (Condition cond : {Condition::Warm, Condition::Board, Condition::Hot}) {
                std::string kase =
                    std::to_string(g.width) + "x" + std::to_string(g.height) + "/" + Name(consumer) + "/" + Name(cond);
                e2e_cases.push_back(kase);
                for (Policy policy : {Policy::Chosen, Policy::Stream, Policy::Cached})
                    benchmark::RegisterBenchmark(("EndToEnd/" + kase + "/" + Name(policy)).c_str(), BenchEndToEnd, g,
                                                 cond, consumer, policy)
                        ->Unit(benchmark::kMicrosecond)
                        ->MinTime(kShortCaseSeconds)
                        ->UseManualTime();
            }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter, copy_cases, e2e_cases);
    benchmark::Shutdown();
    return 0;
}
