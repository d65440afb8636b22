/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Sustained throughput of the ring transfer end to end on the virtual board:
 * a child process is chip 0 (producer and sender thread), another is chip 1
 * (the ring and a receiver that checks each chunk's header and releases it at
 * once); this one holds the board and measures. Beside it, memcpy of the same chunk into a ring of the same size.
 * Rings of 4, 16 and 32 MiB, and the example's (examples/ring_transfer.c: the
 * frame buffer's 24,883,200 bytes with 1 MiB regions).
 *
 * What is counted, in every case alike: the bytes of the chunks sent during
 * two seconds, over the time from the first send until the last region came
 * back (so the ring's last contents count once they are delivered), with each
 * chip's process writing its lines into a file of its own: the single-ring
 * case is one pair of the pairs case.
 *
 * The bound. The sender thread sleeps 10 ms after a poll that found no release
 * and, once awake, takes every release queued meanwhile; a region never ends
 * on the read position, so at most S - L bytes (ring S, region L) come back
 * per wake period P: the transfer cannot beat (S - L) / P whatever the copy
 * speed, as long as the thread's pass over the releases is short (a pass that
 * waits on each lag warning's write lets more releases arrive within it).
 * P is measured in the same run, by a thread that sleeps as the sender
 * thread does (10 ms under a timer slack of 1 ns) while the transfer runs.
 * Each Trans case reports bound (bytes per second), wake_ms (P), of_bound
 * (its rate as a share of the bound), cpu_s_per_GB (processor seconds of both
 * chips' processes, the board's switch included, per 10^9 bytes moved) and
 * lag_warnings: the sender thread's "Warnning" lines (a release more than 50
 * regions behind), counted here instead of shown.
 *
 * Pairs: 1, 2, 4 and 6 pairs of chips on one board at once, each pair its own
 * 16 MiB ring and its own two processes, counted as the single-ring case is;
 * share is the mean rate of one pair as a share of a single pair's rate at the
 * same region size (one pair matches Trans on the 16 MiB ring).
 *
 *   bench_trans --benchmark_format=json
 */
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "ring_peer.h"
#include "zkboard/zkboard.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;
constexpr useconds_t kPollUs = 10000;

/* ---- the library's console lines: "Warnning" lines counted, the rest to standard error ---- */

class LineSink {
public:
    /* Standard output becomes a pipe that a thread reads; the report keeps the original. */
    bool Start(int *report_fd)
    {
        std::fflush(stdout);
        int fds[2];
        *report_fd = dup(STDOUT_FILENO);
        if (*report_fd < 0 || pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0)
            return false;
        close(fds[1]);
        read_fd_ = fds[0];
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    /* Every line this process printed so far is read; the warnings since the last call. */
    uint64_t TakeWarnings()
    {
        std::fflush(stdout);
        const uint64_t mark = ++marks_sent_;
        std::printf("%s%llu\n", kMark, static_cast<unsigned long long>(mark));
        std::fflush(stdout);
        while (marks_seen_.load(std::memory_order_acquire) < mark)
            usleep(100);
        return warnings_.exchange(0);
    }
    /* Standard output back to the report's descriptor, and the reader ended. */
    void Stop(int report_fd)
    {
        std::fflush(stdout);
        dup2(report_fd, STDOUT_FILENO); // the pipe's last writer in this process is gone
        thread_.join();
        close(read_fd_);
    }

private:
    static constexpr const char *kMark = "\x01zk-bench-mark ";
    void Line(const std::string &line)
    {
        if (line.compare(0, std::strlen(kMark), kMark) == 0) {
            marks_seen_.store(std::strtoull(line.c_str() + std::strlen(kMark), nullptr, 10), std::memory_order_release);
        } else if (line.find("Warnning: send:") != std::string::npos) {
            warnings_.fetch_add(1);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    void Run()
    {
        std::string line;
        char buf[65536];
        for (;;) {
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] != '\n') {
                    line.push_back(buf[i]);
                    continue;
                }
                Line(line);
                line.clear();
            }
        }
        if (!line.empty())
            Line(line);
    }
    int read_fd_ = -1;
    std::thread thread_;
    uint64_t marks_sent_ = 0;
    std::atomic<uint64_t> marks_seen_{0};
    std::atomic<uint64_t> warnings_{0};
};

LineSink g_sink;

/* ---- the wake period, measured while the transfer runs ---- */

class WakeProbe {
public:
    WakeProbe()
        : thread_([this] {
              prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
              auto last = std::chrono::steady_clock::now();
              while (!stop_.load(std::memory_order_relaxed)) {
                  usleep(kPollUs);
                  auto now = std::chrono::steady_clock::now();
                  total_ += std::chrono::duration<double>(now - last).count();
                  wakes_++;
                  last = now;
              }
          })
    {
    }
    /* The mean period in seconds. */
    double Stop()
    {
        stop_.store(true);
        thread_.join();
        return wakes_ ? total_ / wakes_ : kPollUs * 1e-6;
    }

private:
    std::atomic<bool> stop_{false};
    double total_ = 0;
    uint64_t wakes_ = 0;
    std::thread thread_;
};

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double RusageSeconds(const rusage &ru)
{
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

/*
 * The chips' processes of one case. Each writes its standard output into a memory file
 * of its own, in full blocks as into any file: how the library's lines are written
 * changes how long the sender thread's pass over the releases lasts (a line written by
 * itself into a pipe read by another process lets more releases arrive during the
 * pass), so every process writes them alike and none waits for a reader. Once they
 * have ended, the lag warnings are counted and every other line goes to standard error.
 */
class Chips {
public:
    /* Starts body() as chip `chip`; its result is the process's exit status. */
    template <typename Body> bool Start(int chip, Body body)
    {
        const int log = memfd_create("bench_trans-chip", MFD_CLOEXEC);
        if (log < 0)
            return false;
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(log, STDOUT_FILENO);
            setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            setenv("ZKBOARD_CHIP", std::to_string(chip).c_str(), 1);
            const int rc = body();
            std::fflush(stdout);
            _exit(rc);
        }
        procs_.push_back({pid, log});
        return pid > 0;
    }
    /* Waits for every process: the processor seconds they used, all together. */
    double Wait()
    {
        double cpu = 0;
        for (Proc &p : procs_) {
            int st = 0;
            rusage ru{};
            if (p.pid > 0 && wait4(p.pid, &st, 0, &ru) == p.pid)
                cpu += RusageSeconds(ru);
            Collect(p.log);
        }
        procs_.clear();
        return cpu;
    }
    ~Chips() { Wait(); }
    uint64_t warnings() const { return warnings_; }

private:
    struct Proc {
        pid_t pid;
        int log;
    };
    void Collect(int log)
    {
        std::string text;
        char buf[65536];
        ssize_t n;
        for (off_t at = 0; (n = pread(log, buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<std::size_t>(n));
        close(log);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find("Warnning: send:") != std::string::npos)
                warnings_++;
            else if (!line.empty())
                std::fprintf(stderr, "%s\n", line.c_str());
            at = end + 1;
        }
    }
    std::vector<Proc> procs_;
    uint64_t warnings_ = 0;
};

constexpr double kSendSeconds = 2.0;

/* What one sender moved: the bytes of every chunk sent, from its first send until the
 * last region came back (so the ring's last contents count once they are delivered). */
struct SendResult {
    double bytes = 0, seconds = 0;
    int ok = 0;
};

/* Chip 0's side of one pair for `seconds`: chunks of `chunk` bytes toward `receiver`.
 * Both the single-ring case and every pair of the pairs case run this, in the same
 * conditions: standard output a line at a time in every process. */
SendResult SendFor(int receiver, uint32_t chunk, double seconds, std::string *error)
{
    SendResult r;
    std::vector<uint8_t> buf(chunk);
    ringpeer::MakeChunk(0, chunk, buf.data());
    ringpeer::Sender sender(receiver, chunk);
    uint32_t seq = 0;
    bool sent = true;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        std::memcpy(buf.data(), &seq, sizeof seq); // the header's sequence number
        if (!(sent = sender.Send(buf.data(), chunk)))
            break;
        seq++;
    }
    ringpeer::Verdict v = sender.Finish();
    r.seconds = std::chrono::duration<double>(v.all_back - t0).count();
    r.bytes = double(seq) * chunk;
    r.ok = sent && v.ok && v.chunks == seq;
    if (!r.ok && error != nullptr)
        *error = sender.error().empty() ? v.error : sender.error();
    return r;
}

/* Chip `chip`'s part of a pair: the receiver of the ring, or the sender, whose result
 * goes to fd. */
void StartPair(Chips &chips, int sender, int receiver, uint32_t ring, uint32_t chunk, int fd)
{
    chips.Start(receiver, [&] { return ringpeer::RunReceiver(sender, ring, false, {}); });
    chips.Start(sender, [&] {
        std::string error;
        const SendResult r = SendFor(receiver, chunk, kSendSeconds, &error);
        if (!r.ok)
            std::fprintf(stderr, "chip %d: transfer failed: %s\n", sender, error.c_str());
        return write(fd, &r, sizeof r) == sizeof r ? 0 : 1;
    });
}

/* One pair, chip 0 sending into chip 1's ring, exactly as each pair of the pairs case. */
void Trans(benchmark::State &state)
{
    const uint32_t ring = static_cast<uint32_t>(state.range(0)) << 10;
    const auto chunk = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        zkboard::Board board;
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const double cpu0 = ProcessCpuSeconds(); // the board's switch runs here
        double wake = 0;
        SendResult r;
        bool got = false;
        Chips chips;
        StartPair(chips, 0, 1, ring, chunk, fds[1]);
        close(fds[1]);
        {
            WakeProbe probe;
            got = read(fds[0], &r, sizeof r) == sizeof r;
            wake = probe.Stop();
        }
        close(fds[0]);
        const double cpu = chips.Wait() + ProcessCpuSeconds() - cpu0;
        if (!got || !r.ok) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        state.SetBytesProcessed(int64_t(r.bytes));
        const double bound = double(ring - chunk) / wake;
        state.counters["bound"] = benchmark::Counter(bound, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.counters["wake_ms"] = wake * 1e3;
        state.counters["of_bound"] = r.bytes / r.seconds / bound;
        state.counters["cpu_s_per_GB"] = cpu / (r.bytes / 1e9);
        state.counters["lag_warnings"] = double(chips.warnings());
    }
}

/* What the DMA does for one send, done by the processor: the local buffer into the next
 * place of a ring of the same size. */
void Memcpy(benchmark::State &state)
{
    const std::size_t ring = static_cast<std::size_t>(state.range(0)) << 10;
    const auto chunk = static_cast<std::size_t>(state.range(1));
    std::vector<uint8_t> src(chunk, 0x5a), dst(ring, 0);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + chunk > dst.size())
            at = 0;
        std::memcpy(dst.data() + at, src.data(), chunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        at += chunk;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk));
}

/* The example's ring: the frame buffer's size, which every chip's DMA buffer holds. */
constexpr int64_t kExampleRingKiB = 24883200 / 1024;
static_assert(kExampleRingKiB * 1024 == 24883200);

void RingsAndChunks(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"ring_KiB", "chunk"});
    for (int64_t r : {4 << 10, 16 << 10, 32 << 10})
        for (int64_t c : {64 << 10, 256 << 10, 1 << 20})
            b->Args({r, c});
    b->Args({kExampleRingKiB, 1 << 20}); // what examples/ring_transfer.c moves through
}

BENCHMARK(Trans)->Apply(RingsAndChunks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy)->Apply(RingsAndChunks)->Unit(benchmark::kMicrosecond);

/* ---- several pairs of chips at once ---- */

constexpr uint32_t kPairRing = 16 * kMiB;

std::map<int64_t, double> g_single_pair_rate; // by chunk size

void Pairs(benchmark::State &state)
{
    const int pairs = static_cast<int>(state.range(0));
    const auto chunk = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        zkboard::Board board;
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        Chips chips;
        // Pair i: chip 2i + 2 sends into the ring of chip 2i + 3.
        for (int i = 0; i < pairs; i++)
            StartPair(chips, 2 * i + 2, 2 * i + 3, kPairRing, chunk, fds[1]);
        close(fds[1]);
        double rate = 0, seconds = 0;
        int ok = 0;
        SendResult r;
        while (read(fds[0], &r, sizeof r) == sizeof r) {
            ok += r.ok;
            rate += r.seconds > 0 ? r.bytes / r.seconds : 0;
            seconds = std::max(seconds, r.seconds);
        }
        close(fds[0]);
        chips.Wait();
        state.counters["lag_warnings"] = double(chips.warnings());
        if (ok != pairs) {
            state.SkipWithError((std::to_string(pairs - ok) + " pairs failed").c_str());
            return;
        }
        state.SetIterationTime(seconds);
        const double per_pair = rate / pairs;
        if (pairs == 1)
            g_single_pair_rate[chunk] = per_pair;
        state.counters["pair_rate"] =
            benchmark::Counter(per_pair, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        if (g_single_pair_rate.count(chunk))
            state.counters["share"] = per_pair / g_single_pair_rate[chunk];
    }
}

void PairsAndChunks(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"pairs", "chunk"});
    for (int64_t c : {64 << 10, 256 << 10, 1 << 20})
        for (int64_t p : {1, 2, 4, 6})
            b->Args({p, c});
}

BENCHMARK(Pairs)->Apply(PairsAndChunks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/* The benchmark's report on the original standard output, byte for byte. */
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override
    {
        if (c == traits_type::eof())
            return 0;
        char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::streamsize done = 0;
        while (done < n) {
            ssize_t w = write(fd_, s + done, static_cast<std::size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        return done;
    }

private:
    int fd_;
};

} // namespace

int main(int argc, char **argv)
{
    // The library prints its progress and warning lines on standard output: they go
    // through g_sink (warnings counted, the rest to standard error), so that the report
    // (JSON too) stays clean on the original standard output.
    int report_fd = -1;
    if (!g_sink.Start(&report_fd)) {
        std::perror("bench_trans");
        return 1;
    }
    // The stream buffer outlives main: std::cout is flushed once more at exit.
    static FdBuf report(report_fd);
    std::streambuf *const original = std::cout.rdbuf(&report);

    benchmark::Initialize(&argc, argv);
    int rc = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        rc = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::cout.flush();
    std::cout.rdbuf(original);
    g_sink.Stop(report_fd);
    return rc;
}
