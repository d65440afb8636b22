/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The front ends' calls with a time limit, through the core's C interface: where
 * each call runs, what a caller gets when the time runs out or it stops waiting,
 * the stuck link and its end when the late call comes back, and the turn that
 * keeps the calls one at a time. The calls here are the test's own, held at a
 * gate that the test opens, so no result depends on how fast the machine is.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <zkfront/call.h>

namespace {

/* A gate a call waits at until the test opens it. */
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;

    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
};

struct Probe {
    Gate *gate = nullptr;
    std::atomic<int> runs{0};
    std::thread::id thread;
    std::vector<int> *order = nullptr;
    int id = 0;
    std::mutex *order_mutex = nullptr;
    std::atomic<int> released{0};
};

void Probed(void *arg)
{
    auto *p = static_cast<Probe *>(arg);
    p->thread = std::this_thread::get_id();
    if (p->gate != nullptr) {
        std::unique_lock<std::mutex> lock(p->gate->mutex);
        p->gate->entered = true;
        p->gate->changed.notify_all();
        p->gate->changed.wait(lock, [p] { return p->gate->open; });
    }
    if (p->order != nullptr) {
        std::lock_guard<std::mutex> lock(*p->order_mutex);
        p->order->push_back(p->id);
    }
    p->runs++;
}

std::mutex g_released_mutex;
std::condition_variable g_released;

void Release(void *arg)
{
    std::lock_guard<std::mutex> lock(g_released_mutex);
    static_cast<Probe *>(arg)->released++;
    g_released.notify_all();
}

void WaitReleased(Probe &p)
{
    std::unique_lock<std::mutex> lock(g_released_mutex);
    g_released.wait(lock, [&p] { return p.released.load() > 0; });
}

zkfront_call_opts Opts(const char *what, double timeout, int on_worker)
{
    zkfront_call_opts o{};
    o.what = what;
    o.timeout_s = timeout;
    o.on_worker = on_worker;
    o.release = Release;
    return o;
}

std::string Report(zkfront_call_status s, const char *what, double timeout)
{
    char buf[512];
    zkfront_call_report(s, what, timeout, buf, sizeof buf);
    return buf;
}

/* The link is not stuck at the end of each test: the next one starts from a link
 * that works. */
class CallTest : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(zkfront_link_stuck(nullptr, 0), 0); }
};

TEST_F(CallTest, AMadeCallRunsWhereTheCallerAskedAndReturnsDone)
{
    for (int on_worker : {0, 1}) {
        for (double timeout : {0.0, 30.0}) {
            SCOPED_TRACE(std::string(on_worker ? "worker" : "here") + " limit " + std::to_string(timeout));
            Probe p;
            zkfront_call_opts o = Opts("a probe", timeout, on_worker);
            EXPECT_EQ(zkfront_call(Probed, &p, &o), ZKFRONT_CALL_DONE);
            EXPECT_EQ(p.runs, 1);
            EXPECT_EQ(p.thread == std::this_thread::get_id(), on_worker == 0)
                << "on the caller's thread exactly when it asked for no worker";
            EXPECT_EQ(p.released, 0) << "the caller waited: its argument is its own";
        }
    }
    Probe p;
    EXPECT_EQ(zkfront_call(Probed, &p, nullptr), ZKFRONT_CALL_DONE);
    EXPECT_EQ(p.thread, std::this_thread::get_id());
}

TEST_F(CallTest, AWorkerCallOutOfTimeLeavesTheLinkStuckUntilItComesBack)
{
    Gate gate;
    Probe slow;
    slow.gate = &gate;
    zkfront_call_opts o = Opts("a picture of camera 0", 0.05, 1);
    EXPECT_EQ(zkfront_call(Probed, &slow, &o), ZKFRONT_CALL_TIMEOUT);
    EXPECT_EQ(Report(ZKFRONT_CALL_TIMEOUT, o.what, o.timeout_s),
              "no reply from the slave chip in 0.05 s (a picture of camera 0)");
    char what[64] = "";
    ASSERT_EQ(zkfront_link_stuck(what, sizeof what), 1);
    EXPECT_STREQ(what, "a picture of camera 0");

    // Every later call fails at once, on either side, and is never made.
    for (int on_worker : {0, 1}) {
        Probe next;
        zkfront_call_opts n = Opts("the size of camera 1", 0, on_worker);
        EXPECT_EQ(zkfront_call(Probed, &next, &n), ZKFRONT_CALL_STUCK);
        EXPECT_EQ(next.runs, 0);
    }
    EXPECT_EQ(Report(ZKFRONT_CALL_STUCK, "the size of camera 1", 0),
              "the link to the slave chip is stuck: a picture of camera 0 never got its reply, so the size of "
              "camera 1 cannot be made");

    // The late reply comes: the worker finishes the call and hands its argument over.
    gate.Open();
    WaitReleased(slow);
    EXPECT_EQ(slow.runs, 1);
    EXPECT_EQ(zkfront_link_stuck(nullptr, 0), 0);
    Probe after;
    zkfront_call_opts a = Opts("after", 0, 1);
    EXPECT_EQ(zkfront_call(Probed, &after, &a), ZKFRONT_CALL_DONE);
    EXPECT_EQ(after.runs, 1);
}

TEST_F(CallTest, ACancelledCallGoesOnAndTheNextWaitsForItWithoutAStuckLink)
{
    Gate gate;
    Probe slow;
    slow.gate = &gate;
    std::vector<int> order;
    std::mutex order_mutex;
    slow.order = &order;
    slow.order_mutex = &order_mutex;
    slow.id = 1;
    volatile int cancel = 0;
    zkfront_call_opts o = Opts("opening the camera", 0, 1);
    o.cancel = &cancel;
    std::thread canceller([&] {
        gate.WaitEntered();
        cancel = 1;
        zkfront_call_wake();
    });
    EXPECT_EQ(zkfront_call(Probed, &slow, &o), ZKFRONT_CALL_CANCELLED);
    canceller.join();
    EXPECT_EQ(zkfront_link_stuck(nullptr, 0), 0) << "a cancel is no lost reply";

    // A call on the caller's thread waits for its turn: after the cancelled one.
    Probe next;
    next.order = &order;
    next.order_mutex = &order_mutex;
    next.id = 2;
    std::thread opener([&] { gate.Open(); });
    EXPECT_EQ(zkfront_call(Probed, &next, nullptr), ZKFRONT_CALL_DONE);
    opener.join();
    WaitReleased(slow);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(CallTest, ACallStillWaitingForItsTurnIsTakenBackNeverMadeAndReleasedAtOnce)
{
    Gate gate;
    Probe slow;
    slow.gate = &gate;
    volatile int cancel = 0;
    zkfront_call_opts o = Opts("reading the picture size", 0, 1);
    o.cancel = &cancel;
    std::thread first([&] { EXPECT_EQ(zkfront_call(Probed, &slow, &o), ZKFRONT_CALL_CANCELLED); });
    gate.WaitEntered();

    // Behind the first call: out of time while queued, and cancelled while queued.
    Probe queued;
    zkfront_call_opts q = Opts("a queued call", 0.05, 1);
    EXPECT_EQ(zkfront_call(Probed, &queued, &q), ZKFRONT_CALL_TIMEOUT);
    EXPECT_EQ(zkfront_link_stuck(nullptr, 0), 0) << "a call never sent owes no reply";
    EXPECT_EQ(queued.released, 1) << "TIMEOUT: the argument went to release, before the caller was told";
    volatile int cancel_queued = 1;
    q.timeout_s = 0;
    q.cancel = &cancel_queued;
    EXPECT_EQ(zkfront_call(Probed, &queued, &q), ZKFRONT_CALL_CANCELLED);
    EXPECT_EQ(queued.released, 2) << "CANCELLED: the same";

    // A pending call given up before its turn: the same.
    Probe pending;
    zkfront_call_status s = ZKFRONT_CALL_FAILED;
    zkfront_pending *call = zkfront_call_begin(Probed, &pending, &q, &s);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(zkfront_call_end(call, 0), ZKFRONT_CALL_CANCELLED);
    EXPECT_EQ(pending.released, 1);

    cancel = 1;
    zkfront_call_wake();
    first.join();
    gate.Open();
    WaitReleased(slow);
    EXPECT_EQ(queued.runs, 0);
    EXPECT_EQ(pending.runs, 0);
    EXPECT_EQ(queued.released, 2) << "released once per call, never again";
    EXPECT_EQ(pending.released, 1);
    EXPECT_EQ(slow.released, 1) << "the cancelled call that ran: released once, by the worker";
}

/* The link goes stuck while calls wait for their turn behind the late one: each
 * is woken and told, on its own thread and behind the worker, and never made nor
 * released (its argument is its caller's). */
TEST_F(CallTest, CallsWaitingForTheirTurnAreToldWhenTheLinkGoesStuck)
{
    Gate gate;
    Probe slow;
    slow.gate = &gate;
    std::thread first([&] {
        zkfront_call_opts o = Opts("a picture of camera 0", 0.05, 1);
        EXPECT_EQ(zkfront_call(Probed, &slow, &o), ZKFRONT_CALL_TIMEOUT);
    });
    gate.WaitEntered();
    Probe here, worker;
    std::thread waiting_here([&] {
        zkfront_call_opts o = Opts("the size of camera 1", 0, 0);
        EXPECT_EQ(zkfront_call(Probed, &here, &o), ZKFRONT_CALL_STUCK);
    });
    std::thread waiting_worker([&] {
        zkfront_call_opts o = Opts("opening camera 1", 0, 1);
        EXPECT_EQ(zkfront_call(Probed, &worker, &o), ZKFRONT_CALL_STUCK);
    });
    // Nobody calls zkfront_call_wake: the late call is still out when both are told.
    waiting_here.join();
    waiting_worker.join();
    first.join();
    EXPECT_EQ(zkfront_link_stuck(nullptr, 0), 1);
    gate.Open();
    WaitReleased(slow);
    EXPECT_EQ(here.runs + worker.runs, 0);
    EXPECT_EQ(here.released + worker.released, 0);
}

struct Fired {
    std::mutex mutex;
    std::condition_variable changed;
    std::string what;
    double timeout = 0;
    int stuck = -1;
    Gate *gate = nullptr;
};

void OnTimeout(const char *what, double timeout, void *data)
{
    auto *f = static_cast<Fired *>(data);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->what = what;
    f->timeout = timeout;
    f->stuck = zkfront_link_stuck(nullptr, 0);
    f->gate->Open(); // the reply comes after all
}

TEST_F(CallTest, ACallerOwnCallOutOfTimeRunsTheHookAndComesBackLate)
{
    Gate gate;
    Probe slow;
    slow.gate = &gate;
    Fired fired;
    fired.gate = &gate;
    zkfront_call_opts o = Opts("the link to come up", 0.05, 0);
    o.on_timeout = OnTimeout;
    o.data = &fired;
    EXPECT_EQ(zkfront_call(Probed, &slow, &o), ZKFRONT_CALL_LATE);
    EXPECT_EQ(slow.runs, 1);
    EXPECT_EQ(slow.thread, std::this_thread::get_id());
    EXPECT_EQ(fired.what, "the link to come up");
    EXPECT_EQ(fired.timeout, 0.05);
    EXPECT_EQ(fired.stuck, 1) << "the link is stuck while the late call is out";

    // The calls that come back in time never run the hook.
    fired.what.clear();
    o.timeout_s = 60;
    for (int i = 0; i < 100; i++) {
        Probe quick;
        EXPECT_EQ(zkfront_call(Probed, &quick, &o), ZKFRONT_CALL_DONE);
    }
    EXPECT_EQ(fired.what, "");
}

TEST_F(CallTest, APendingCallTellsItsDescriptorAndEndsAsItsCallerSays)
{
    // Done: the descriptor polls readable once the call has run.
    {
        Gate gate;
        Probe p;
        p.gate = &gate;
        zkfront_call_opts o = Opts("a polled call", 0, 0);
        zkfront_call_status s = ZKFRONT_CALL_FAILED;
        zkfront_pending *call = zkfront_call_begin(Probed, &p, &o, &s);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(s, ZKFRONT_CALL_DONE);
        const int fd = zkfront_call_fd(call);
        ASSERT_GE(fd, 0);
        gate.WaitEntered();
        pollfd pfd{fd, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 0) << "not readable while the call runs";
        gate.Open();
        EXPECT_EQ(poll(&pfd, 1, -1), 1);
        EXPECT_EQ(zkfront_call_wait(call, -1), 1);
        EXPECT_EQ(zkfront_call_end(call, 0), ZKFRONT_CALL_DONE);
        EXPECT_EQ(p.runs, 1);
        EXPECT_NE(p.thread, std::this_thread::get_id());

        // The thread's next call has the same descriptor, quiet again until it has
        // run. (A descriptor closed at the end would have its number taken here.)
        const int other = dup(STDERR_FILENO);
        Gate next_gate;
        Probe next;
        next.gate = &next_gate;
        zkfront_pending *again = zkfront_call_begin(Probed, &next, &o, &s);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(zkfront_call_fd(again), fd) << "one descriptor per thread, not one per call";
        next_gate.WaitEntered();
        EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the last call's news is read away";
        next_gate.Open();
        EXPECT_EQ(poll(&pfd, 1, -1), 1);
        EXPECT_EQ(zkfront_call_end(again, 0), ZKFRONT_CALL_DONE);
        EXPECT_EQ(poll(&pfd, 1, 0), 0);
        close(other);
    }
    // Given up for time while it runs: the link is stuck until it is back.
    {
        Gate gate;
        Probe p;
        p.gate = &gate;
        zkfront_call_opts o = Opts("a picture of camera 1", 0, 0);
        zkfront_call_status s = ZKFRONT_CALL_FAILED;
        zkfront_pending *call = zkfront_call_begin(Probed, &p, &o, &s);
        ASSERT_NE(call, nullptr);
        gate.WaitEntered();
        EXPECT_EQ(zkfront_call_wait(call, 0), 0);
        EXPECT_EQ(zkfront_call_end(call, 1), ZKFRONT_CALL_TIMEOUT);
        EXPECT_EQ(zkfront_link_stuck(nullptr, 0), 1);
        EXPECT_EQ(zkfront_call_begin(Probed, &p, &o, &s), nullptr);
        EXPECT_EQ(s, ZKFRONT_CALL_STUCK);
        gate.Open();
        WaitReleased(p);
        EXPECT_EQ(p.runs, 1);
    }
}

TEST(CallReport, NamesEachStatus)
{
    const struct {
        zkfront_call_status status;
        const char *text;
    } cases[] = {
        {ZKFRONT_CALL_DONE, ""},
        {ZKFRONT_CALL_LATE, "no reply from the slave chip in 2.5 s (a call)"},
        {ZKFRONT_CALL_CANCELLED, "a call was cancelled"},
        {ZKFRONT_CALL_FAILED, "no thread for the library's calls could be started (a call)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Report(c.status, "a call", 2.5), c.text);
    EXPECT_EQ(Report(ZKFRONT_CALL_TIMEOUT, nullptr, 1), "no reply from the slave chip in 1 s (a library call)");
}

} // namespace
