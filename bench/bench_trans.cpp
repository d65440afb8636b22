/*
 * Sustained throughput of the ring transfer end to end on the virtual board:
 * this process is chip 0 (producer and sender thread), a child is chip 1 (the
 * 16 MiB ring and a receiver that checks each chunk's header and releases it
 * at once). Beside it, memcpy of the same chunk size in the same run.
 *
 * The sender thread sleeps 10,000 microseconds after a poll that found no
 * release, so at most about one ring's worth of space comes back per poll
 * interval: the bound is ring / 10 ms whatever the copy speed. Each Trans
 * case reports its rate as a share of that bound (of_bound).
 *
 *   bench_trans --benchmark_format=json
 */
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

#include "ring_peer.h"
#include "zkboard/zkboard.h"

namespace {

constexpr uint32_t kRing = 16u << 20;
constexpr double kPollSeconds = 0.010;
constexpr double kBoundBytesPerSecond = kRing / kPollSeconds;

void Trans(benchmark::State &state)
{
    const auto chunk = static_cast<uint32_t>(state.range(0));
    zkboard::Board board;
    pid_t pid = fork();
    if (pid < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (pid == 0) {
        setenv("ZKBOARD_CHIP", "1", 1);
        _exit(ringpeer::RunReceiver(0, kRing, false, {}));
    }
    std::vector<uint8_t> buf(chunk);
    ringpeer::MakeChunk(0, chunk, buf.data());
    uint32_t seq = 0;
    bool ok = true;
    {
        ringpeer::Sender sender(1, chunk);
        for (auto _ : state) {
            std::memcpy(buf.data(), &seq, sizeof seq); // the header's sequence number
            if (!sender.Send(buf.data(), chunk)) {
                ok = false;
                break;
            }
            seq++;
        }
        ringpeer::Verdict v = sender.Finish();
        if (!v.ok || v.chunks != seq) {
            state.SkipWithError(("transfer failed: " + (sender.error().empty() ? v.error : sender.error())).c_str());
            ok = false;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!ok)
        return;
    state.SetBytesProcessed(int64_t(seq) * chunk);
    state.counters["of_bound"] =
        benchmark::Counter(double(seq) * chunk / kBoundBytesPerSecond, benchmark::Counter::kIsRate);
}

/* What the DMA does for one send, done by the processor: the local buffer into the next
 * place of a ring of the same size. */
void Memcpy(benchmark::State &state)
{
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> src(chunk, 0x5a), ring(kRing, 0);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + chunk > ring.size())
            at = 0;
        std::memcpy(ring.data() + at, src.data(), chunk);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
        at += chunk;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk));
}

void Chunks(benchmark::internal::Benchmark *b)
{
    for (int64_t c : {64 << 10, 256 << 10, 1 << 20})
        b->Arg(c);
}

BENCHMARK(Trans)->Apply(Chunks)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(Memcpy)->Apply(Chunks)->Unit(benchmark::kMicrosecond);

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
    // The library prints its progress and warning lines on standard output: move them to
    // standard error, so that the report (JSON too) stays clean on standard output.
    std::fflush(stdout);
    int report_fd = dup(STDOUT_FILENO);
    if (report_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("bench_trans");
        return 1;
    }
    FdBuf report(report_fd);
    std::cout.rdbuf(&report);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout.flush();
    return 0;
}
