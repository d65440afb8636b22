/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What a front end's library call costs in the core around it: a call that
 * returns at once, made directly, through zkfront_call on the caller's thread
 * (with and without a time limit, the watchdog's), and on the worker; each with
 * the context switches per call of this process, from getrusage. The direct call
 * is the reference of the same run.
 */
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <zkfront/call.h>

namespace {

volatile int g_sink = 0;

void Nothing(void *)
{
    g_sink = g_sink + 1;
}

long Switches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

void Report(benchmark::State &state, long before)
{
    state.counters["switches/call"] =
        benchmark::Counter(static_cast<double>(Switches() - before) / static_cast<double>(state.iterations()));
}

void Direct(benchmark::State &state)
{
    const long before = Switches();
    for (auto _ : state)
        Nothing(nullptr);
    Report(state, before);
}

void Call(benchmark::State &state, double timeout, int on_worker)
{
    zkfront_call_opts o{};
    o.what = "a call that returns at once";
    o.timeout_s = timeout;
    o.on_worker = on_worker;
    const long before = Switches();
    for (auto _ : state) {
        if (zkfront_call(Nothing, nullptr, &o) != ZKFRONT_CALL_DONE)
            state.SkipWithError("the call was not made");
    }
    Report(state, before);
}

void Here(benchmark::State &state)
{
    Call(state, 0, 0);
}
void HereWithALimit(benchmark::State &state)
{
    Call(state, 5, 0);
}
void Worker(benchmark::State &state)
{
    Call(state, 5, 1);
}

BENCHMARK(Direct);
BENCHMARK(Here);
BENCHMARK(HereWithALimit);
BENCHMARK(Worker);

} // namespace

BENCHMARK_MAIN();
