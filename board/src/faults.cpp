/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Fault injection and observation for the emulated devices of this process:
 * the settings of zkboard/faults.h, the ZKBOARD_FAULTS parser, open counts
 * and the log of /dev/pciv requests.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "faults_internal.h"
#include "pciv_dev.h"
#include "zklaunch/env.h"

namespace zkboard::faults {

namespace {

// Size of the per-device arrays, which zkb_dev values index directly; valid() has to pass before
// such an access.
constexpr int kDevs = 3;
// Rules beyond this number are dropped without a message.
constexpr std::size_t kMaxRules = 16;
constexpr std::size_t kMaxLog = 4096;

// skip counts the matching requests still to let through; the rule is removed when it fires.
struct Rule {
    zkb_dev dev;
    unsigned long request; // 0: any
    int skip;
    int err;
    long result;
};

// The defaults mean no faults, which lets a reset simply assign a fresh State.
struct State {
    bool missing[kDevs] = {};
    int eintr[kDevs] = {};
    int dma_busy = 0;
    bool mmap_fail[kDevs] = {};
    int opens[kDevs] = {};
    std::vector<Rule> rules;
    uint32_t unreachable = 0; // chip mask
    std::deque<zkb_pciv_req> log;
};

// Guards g_state. It is not recursive, so code that holds it must not call the zkb_ functions,
// which take it themselves.
std::mutex g_lock;
State g_state;
// Checked on every write of a message descriptor: kept apart so that path takes no lock.
std::atomic<bool> g_short_pending{false};
// Written before g_short_pending is set, so whoever sees the flag also sees this value.
std::atomic<long> g_short_taken{0};

bool valid(zkb_dev dev)
{
    return dev >= 0 && dev < kDevs;
}

bool parse_dev(const std::string &s, zkb_dev &dev)
{
    if (s == "mcc")
        dev = ZKB_DEV_MCC;
    else if (s == "pcie_dma" || s == "dma")
        dev = ZKB_DEV_PCIE_DMA;
    else if (s == "pciv")
        dev = ZKB_DEV_PCIV;
    else
        return false;
    return true;
}

bool parse_long(const std::string &s, long &v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal: 16, 0x10 and 020 are
    // equal.
    v = std::strtol(s.c_str(), &end, 0);
    if (*end != '\0' || errno != 0) {
        // Request codes such as 0xC0104306 do not fit a signed long on 32-bit systems.
        errno = 0;
        // 0xC0104306 is 3222291206, above the 32-bit maximum of 2147483647. It wraps to a negative
        // long here, and the cast to unsigned long in apply() gives the code back.
        v = static_cast<long>(std::strtoul(s.c_str(), &end, 0));
    }
    return *end == '\0' && errno == 0;
}

// Empty pieces are kept, so a::b gives three. The result has at least one element even for an
// empty string, which is why apply() may read f[0] unchecked.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return out;
        start = p + 1;
    }
}

// One item of ZKBOARD_FAULTS; the syntax is documented in zkboard/faults.h.
bool apply(const std::string &item)
{
    std::vector<std::string> f = split(item, ':');
    // Items without a device name mean pciv, so dma_busy=3 is complete, while short_write has to
    // be written with mcc: in front.
    zkb_dev dev = ZKB_DEV_PCIV;
    std::size_t i = 0;
    if (parse_dev(f[0], dev))
        i = 1;
    // A device name with nothing after it is not a fault.
    if (i >= f.size())
        return false;
    std::string key = f[i], value;
    if (auto eq = key.find('='); eq != std::string::npos) {
        value = key.substr(eq + 1);
        key.resize(eq);
    }
    long n = 1;
    // The size test refuses trailing fields, so a mistyped item is reported instead of half
    // applied.
    if (key == "missing" && value.empty() && f.size() == i + 1) {
        zkb_fault_missing(dev, 1);
    } else if (key == "eintr" && parse_long(value, n) && f.size() == i + 1) {
        zkb_fault_eintr(dev, static_cast<int>(n));
    } else if (key == "dma_busy" && dev == ZKB_DEV_PCIV && parse_long(value, n) && f.size() == i + 1) {
        zkb_fault_dma_busy(static_cast<int>(n));
    } else if (key == "short_write" && dev == ZKB_DEV_MCC && parse_long(value, n) && f.size() == i + 1) {
        zkb_fault_short_write(n);
    } else if (key == "mmap" && value.empty() && f.size() == i + 1) {
        zkb_fault_mmap(dev);
    } else if (key == "unreachable" && dev == ZKB_DEV_MCC && parse_long(value, n) && f.size() == i + 1) {
        zkb_fault_unreachable(static_cast<int>(n));
    } else if (key == "ioctl" && i == 1) {
        // This key needs its device spelled out. Example: pciv:ioctl=0xC0104306:skip=2:errno=16
        // lets two such requests pass and makes the third fail with error 16.
        long request = 0, skip = 0, err = 0, result = 0;
        bool have_outcome = false;
        if (!parse_long(value, request))
            return false;
        for (std::size_t k = i + 1; k < f.size(); k++) {
            auto eq = f[k].find('=');
            if (eq == std::string::npos)
                return false;
            std::string name = f[k].substr(0, eq);
            long v = 0;
            if (!parse_long(f[k].substr(eq + 1), v))
                return false;
            if (name == "skip")
                skip = v;
            else if (name == "errno")
                err = v, have_outcome = true;
            else if (name == "result")
                result = v, have_outcome = true;
            else
                return false;
        }
        // A rule that says neither errno nor result has no effect to inject and is refused.
        if (!have_outcome)
            return false;
        zkb_fault_ioctl(dev, static_cast<unsigned long>(request), static_cast<int>(skip), static_cast<int>(err),
                        result);
    } else {
        return false;
    }
    return true;
}

} // namespace

void load_env_once()
{
    static std::once_flag once;
    // Threads that arrive together wait until the first has finished. Later changes to the
    // variable are not seen.
    std::call_once(once, [] {
        const char *env = std::getenv(zklaunch::env::kBoardFaults);
        if (env == nullptr || *env == '\0')
            return;
        // Empty items, as after a trailing comma, are skipped quietly; an unreadable one is
        // reported and the rest still apply.
        for (const std::string &item : split(env, ','))
            if (!item.empty() && !apply(item))
                std::fprintf(stderr, "zkboard: ZKBOARD_FAULTS: cannot read '%s', ignored\n", item.c_str());
    });
}

bool missing(zkb_dev dev)
{
    std::lock_guard lock(g_lock);
    return valid(dev) && g_state.missing[dev];
}

bool take_eintr(zkb_dev dev)
{
    std::lock_guard lock(g_lock);
    if (!valid(dev) || g_state.eintr[dev] <= 0)
        return false;
    g_state.eintr[dev]--;
    return true;
}

std::optional<Injected> take_ioctl(zkb_dev dev, unsigned long request)
{
    std::lock_guard lock(g_lock);
    std::optional<Injected> fired;
    auto &rules = g_state.rules;
    // Goes through the whole list even after a rule fired, because the request also counts against
    // the skips of later rules. With A (skip 0) and B (skip 1) matching, the first request fires A
    // and brings B to 0, and the second fires B.
    for (auto it = rules.begin(); it != rules.end();) {
        if (it->dev != dev || (it->request != 0 && it->request != request)) {
            ++it;
            continue;
        }
        // At most one rule fires per request, the oldest first; another that is also ready stays
        // for the next match.
        if (it->skip == 0 && !fired) {
            fired = Injected{it->err, it->result};
            it = rules.erase(it);
            continue;
        }
        if (it->skip > 0)
            it->skip--; // this request is one of the rule's skipped ones
        ++it;
    }
    return fired;
}

bool take_short_write(long &taken)
{
    // The usual case, nothing pending, ends here without the lock.
    if (!g_short_pending.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(g_lock);
    // Checked again under the lock: of two threads that saw the flag, only one gets true from the
    // exchange.
    if (!g_short_pending.exchange(false))
        return false;
    taken = g_short_taken.load();
    return true;
}

bool take_mmap(zkb_dev dev)
{
    std::lock_guard lock(g_lock);
    if (!valid(dev) || !g_state.mmap_fail[dev])
        return false;
    g_state.mmap_fail[dev] = false;
    return true;
}

void count_open(zkb_dev dev)
{
    std::lock_guard lock(g_lock);
    if (valid(dev))
        g_state.opens[dev]++;
}

void log_pciv(const zkb_pciv_req &req)
{
    std::lock_guard lock(g_lock);
    // When full, the oldest request makes way, so the log holds the latest 4096.
    if (g_state.log.size() >= kMaxLog)
        g_state.log.pop_front();
    g_state.log.push_back(req);
}

bool unreachable(int chip)
{
    std::lock_guard lock(g_lock);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. Chip
    // 3 is bit 3, mask 8.
    return chip >= 0 && chip < 32 && (g_state.unreachable >> chip & 1u);
}

// Called with true before a fork and with false after it, so that the child does not inherit a
// lock held by some other thread.
void hold_for_fork(bool hold)
{
    if (hold)
        g_lock.lock();
    else
        g_lock.unlock();
}

bool take_dma_busy()
{
    std::lock_guard lock(g_lock);
    if (g_state.dma_busy <= 0)
        return false;
    g_state.dma_busy--;
    return true;
}

} // namespace zkboard::faults

using namespace zkboard::faults;

extern "C" {

void zkb_fault_reset(void)
{
    std::lock_guard lock(g_lock);
    // Clears the open counts and the request log along with the faults. Settings from
    // ZKBOARD_FAULTS do not come back, as that variable is read only once.
    g_state = State{};
    // The flag lives outside State and needs its own reset.
    g_short_pending.store(false);
}

void zkb_fault_missing(enum zkb_dev dev, int missing)
{
    std::lock_guard lock(g_lock);
    if (valid(dev))
        g_state.missing[dev] = missing != 0;
}

void zkb_fault_eintr(enum zkb_dev dev, int n)
{
    std::lock_guard lock(g_lock);
    // Replaces what is left of an earlier count instead of adding to it; 0 or less switches the
    // fault off.
    if (valid(dev))
        g_state.eintr[dev] = n > 0 ? n : 0;
}

void zkb_fault_dma_busy(int n)
{
    std::lock_guard lock(g_lock);
    g_state.dma_busy = n > 0 ? n : 0;
}

void zkb_fault_ioctl(enum zkb_dev dev, unsigned long request, int skip, int err, long result)
{
    std::lock_guard lock(g_lock);
    if (!valid(dev) || g_state.rules.size() >= kMaxRules)
        return;
    // Appended at the end, since take_ioctl() prefers older rules. A negative skip counts as 0.
    g_state.rules.push_back({dev, request, skip > 0 ? skip : 0, err, result});
}

void zkb_fault_short_write(long taken)
{
    std::lock_guard lock(g_lock);
    g_short_taken.store(taken);
    g_short_pending.store(true, std::memory_order_release);
}

void zkb_fault_mmap(enum zkb_dev dev)
{
    std::lock_guard lock(g_lock);
    if (valid(dev))
        g_state.mmap_fail[dev] = true;
}

void zkb_fault_unreachable(int chip)
{
    std::lock_guard lock(g_lock);
    // Adds to the mask; calls for several chips pile up until zkb_fault_reset().
    if (chip >= 0 && chip < 32)
        g_state.unreachable |= 1u << chip;
}

int zkb_open_count(enum zkb_dev dev)
{
    std::lock_guard lock(g_lock);
    return valid(dev) ? g_state.opens[dev] : 0;
}

size_t zkb_pciv_log(struct zkb_pciv_req *out, size_t max)
{
    std::lock_guard lock(g_lock);
    std::size_t n = g_state.log.size();
    // Copies the oldest entries first and at most max of them, and a null out copies none. The
    // return value is the full number logged, so it can exceed max and a first call can ask for
    // the size.
    for (std::size_t i = 0; i < n && i < max && out; i++)
        out[i] = g_state.log[i];
    return n;
}

void zkb_pciv_log_clear(void)
{
    std::lock_guard lock(g_lock);
    g_state.log.clear();
}

} // extern "C"
