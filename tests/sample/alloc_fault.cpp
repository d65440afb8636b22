/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * malloc and free of the test program: everything goes on to the next
 * definition (the C library's, or a sanitizer's), except that allocations of
 * the watched size are counted and can be made to fail.
 *
 * A sanitizer's runtime allocates while it sets itself up, before its shadow
 * memory exists, so nothing these two run may be instrumented: plain
 * variables under the compiler's __atomic built-ins, no library calls.
 */
#include "alloc_fault.h"

#include <cstdint>

/* The next definition: a sanitizer's, which it exports under these names beside its
 * weak malloc and free, or else the C library's. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" void *__interceptor_malloc(std::size_t);
extern "C" void __interceptor_free(void *);
#define NEXT_MALLOC __interceptor_malloc
#define NEXT_FREE __interceptor_free
#else
extern "C" void *__libc_malloc(std::size_t);
extern "C" void __libc_free(void *);
#define NEXT_MALLOC __libc_malloc
#define NEXT_FREE __libc_free
#endif

#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace {

std::size_t g_size;
int g_fail;
int g_live;
int g_made;
constexpr int kSlots = 8;
void *g_slots[kSlots];
void *g_last;

} // namespace

extern "C" NOT_INSTRUMENTED void *malloc(std::size_t size)
{
    const std::size_t watched = __atomic_load_n(&g_size, __ATOMIC_SEQ_CST);
    if (watched == 0 || size != watched)
        return NEXT_MALLOC(size);
    int fail = __atomic_load_n(&g_fail, __ATOMIC_SEQ_CST);
    while (fail > 0 &&
           !__atomic_compare_exchange_n(&g_fail, &fail, fail - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    if (fail > 0)
        return nullptr;
    void *p = NEXT_MALLOC(size);
    if (p == nullptr)
        return p;
    for (int i = 0; i < kSlots; i++) {
        void *empty = nullptr;
        if (__atomic_compare_exchange_n(&g_slots[i], &empty, p, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    __atomic_store_n(&g_last, p, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&g_live, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&g_made, 1, __ATOMIC_SEQ_CST);
    return p;
}

extern "C" NOT_INSTRUMENTED void free(void *p)
{
    if (p == nullptr)
        return;
    if (__atomic_load_n(&g_size, __ATOMIC_SEQ_CST) != 0) {
        for (int i = 0; i < kSlots; i++) {
            void *mine = p;
            if (__atomic_compare_exchange_n(&g_slots[i], &mine, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                __atomic_fetch_sub(&g_live, 1, __ATOMIC_SEQ_CST);
                break;
            }
        }
    }
    NEXT_FREE(p);
}

namespace allocfault {

void Watch(std::size_t size, int fail)
{
    __atomic_store_n(&g_size, 0, __ATOMIC_SEQ_CST);
    for (auto &slot : g_slots)
        __atomic_store_n(&slot, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_live, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_made, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_last, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_fail, fail, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_size, size, __ATOMIC_SEQ_CST);
}

int Live()
{
    return __atomic_load_n(&g_live, __ATOMIC_SEQ_CST);
}
int Made()
{
    return __atomic_load_n(&g_made, __ATOMIC_SEQ_CST);
}
void *Last()
{
    return __atomic_load_n(&g_last, __ATOMIC_SEQ_CST);
}

} // namespace allocfault
