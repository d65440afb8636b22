/*
 * malloc and free of the test program: everything goes on to the next
 * definition (the C library's, or a sanitizer's), except that allocations of
 * the watched size are counted and can be made to fail.
 */
#include "alloc_fault.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace {

using MallocFn = void *(*)(std::size_t);
using FreeFn = void (*)(void *);

std::atomic<MallocFn> g_next_malloc{nullptr};
std::atomic<FreeFn> g_next_free{nullptr};
std::atomic<std::size_t> g_size{0};
std::atomic<int> g_fail{0};
std::atomic<int> g_live{0};
std::atomic<int> g_made{0};
constexpr int kSlots = 8;
std::atomic<void *> g_slots[kSlots];
std::atomic<void *> g_last{nullptr};

/* dlsym may allocate before the next malloc is known: such early blocks come from here. */
alignas(16) unsigned char g_early[4096];
std::atomic<std::size_t> g_early_used{0};

bool Early(const void *p)
{
    auto *b = static_cast<const unsigned char *>(p);
    return b >= g_early && b < g_early + sizeof g_early;
}

thread_local bool t_resolving = false;

void Resolve()
{
    if (g_next_malloc.load() != nullptr)
        return;
    t_resolving = true;
    auto m = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    auto f = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    g_next_free.store(f);
    g_next_malloc.store(m);
    t_resolving = false;
}

} // namespace

extern "C" void *malloc(std::size_t size)
{
    if (t_resolving) {
        std::size_t n = (size + 15) & ~std::size_t{15};
        std::size_t at = g_early_used.fetch_add(n);
        return at + n <= sizeof g_early ? g_early + at : nullptr;
    }
    Resolve();
    const std::size_t watched = g_size.load();
    if (watched == 0 || size != watched)
        return g_next_malloc.load()(size);
    int fail = g_fail.load();
    while (fail > 0 && !g_fail.compare_exchange_weak(fail, fail - 1)) {
    }
    if (fail > 0)
        return nullptr;
    void *p = g_next_malloc.load()(size);
    if (p == nullptr)
        return p;
    for (auto &slot : g_slots) {
        void *empty = nullptr;
        if (slot.compare_exchange_strong(empty, p))
            break;
    }
    g_last.store(p);
    g_live.fetch_add(1);
    g_made.fetch_add(1);
    return p;
}

extern "C" void free(void *p)
{
    if (p == nullptr || Early(p))
        return;
    for (auto &slot : g_slots) {
        void *mine = p;
        if (slot.compare_exchange_strong(mine, nullptr)) {
            g_live.fetch_sub(1);
            break;
        }
    }
    Resolve();
    g_next_free.load()(p);
}

namespace allocfault {

void Watch(std::size_t size, int fail)
{
    g_size.store(0);
    for (auto &slot : g_slots)
        slot.store(nullptr);
    g_live.store(0);
    g_made.store(0);
    g_last.store(nullptr);
    g_fail.store(fail);
    g_size.store(size);
}

int Live() { return g_live.load(); }
int Made() { return g_made.load(); }
void *Last() { return g_last.load(); }

} // namespace allocfault
