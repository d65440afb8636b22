/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The row kernels of x86-64: 16-byte vectors (SSE2, every x86-64 CPU), 32-byte
 * vectors and a one-instruction byte shuffle (AVX2), rep movsb for long rows
 * on CPUs with fast string moves (ERMS), with and without the vector loop at
 * the relative alignments where some CPUs' string engine slows, the
 * measurement that tells which this CPU needs, and the same vectors with
 * non-temporal stores for pictures too large to stay in the caches.
 */
#include "frame_copy_row.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "frame_copy.h"

namespace zk::row {

#define ZK_IDENT(v) (v)

void CopySse2(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    ZK_COPY_LOOP(U8x16);
}

__attribute__((target("avx2"))) void CopyAvx2(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    ZK_COPY_LOOP(U8x32);
}

#define ZK_LOAD128(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))
#define ZK_STORE128(p, v) _mm_storeu_si128(reinterpret_cast<__m128i *>(p), (v))
#define ZK_STREAM128(p, v) _mm_stream_si128(reinterpret_cast<__m128i *>(p), (v))
#define ZK_ROT16_128(v) _mm_or_si128(_mm_slli_epi16((v), 8), _mm_srli_epi16((v), 8))

void SwapSse2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n < 16) {
        SwapPortable(s, d, n);
        return;
    }
    ZK_SWAP_LOOP(__m128i, 16, ZK_LOAD128, ZK_ROT16_128, ZK_STORE128);
}

#define ZK_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define ZK_STORE256(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), (v))
#define ZK_STREAM256(p, v) _mm256_stream_si256(reinterpret_cast<__m256i *>(p), (v))
#define ZK_SHUF256(v) _mm256_shuffle_epi8((v), m)

__attribute__((target("avx2"))) void SwapAvx2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n < 32) {
        SwapSse2(s, d, n);
        return;
    }
    const __m256i m = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                       8, 11, 10, 13, 12, 15, 14);
    ZK_SWAP_LOOP(__m256i, 32, ZK_LOAD256, ZK_SHUF256, ZK_STORE256);
}

void CopyStreamSse2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    ZK_STREAM_LOOP(__m128i, 16, ZK_LOAD128, ZK_IDENT, ZK_STORE128, ZK_STREAM128, CopySse2, false);
}

void SwapStreamSse2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    ZK_STREAM_LOOP(__m128i, 16, ZK_LOAD128, ZK_ROT16_128, ZK_STORE128, ZK_STREAM128, SwapSse2, true);
}

__attribute__((target("avx2"))) void CopyStreamAvx2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    ZK_STREAM_LOOP(__m256i, 32, ZK_LOAD256, ZK_IDENT, ZK_STORE256, ZK_STREAM256, CopyAvx2, false);
}

__attribute__((target("avx2"))) void SwapStreamAvx2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    const __m256i m = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                       8, 11, 10, 13, 12, 15, 14);
    ZK_STREAM_LOOP(__m256i, 32, ZK_LOAD256, ZK_SHUF256, ZK_STORE256, ZK_STREAM256, SwapAvx2, true);
}

void FenceStreamStores()
{
    _mm_sfence();
}

uint32_t DetectCpuX86()
{
    constexpr unsigned kCpuid7EbxErms = 1u << 9;
    uint32_t u32Cpu = kFrameCpuSse2; /* the baseline of x86-64 */
    if (__builtin_cpu_supports("avx2"))
        u32Cpu |= kFrameCpuAvx2;
    unsigned a, b, c, d;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & kCpuid7EbxErms) != 0)
        u32Cpu |= kFrameCpuErms;
    return u32Cpu;
}

#ifdef ZK_FRAME_REP_MOVSB
/*
 * With fast string moves, rep movsb copies a row or a plane at least as fast as any
 * vector loop, cold source included (libyuv and glibc use it alike). Rows shorter than
 * kRepMovsbMin pay its start-up cost for nothing and take the vectors. The NoAlias
 * forms also take the vectors where the destination lies just past the source modulo a
 * page (RepMovsbAliases), for the CPUs where the string engine slows there.
 */
constexpr uint64_t kRepMovsbMin = 512;

inline void RepMovsb(const uint8_t *s, uint8_t *d, uint64_t n)
{
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

bool TakesRepMovsb(bool bNoAlias, const uint8_t *s, const uint8_t *d, uint64_t n)
{
    return n >= kRepMovsbMin && !(bNoAlias && RepMovsbAliases(s, d));
}

void CopyErms(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n >= kRepMovsbMin)
        RepMovsb(s, d, n);
    else
        CopySse2(s, d, n);
}

void CopyAvx2Erms(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n >= kRepMovsbMin)
        RepMovsb(s, d, n);
    else
        CopyAvx2(s, d, n);
}

void CopyErmsNoAlias(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (TakesRepMovsb(true, s, d, n))
        RepMovsb(s, d, n);
    else
        CopySse2(s, d, n);
}

void CopyAvx2ErmsNoAlias(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (TakesRepMovsb(true, s, d, n))
        RepMovsb(s, d, n);
    else
        CopyAvx2(s, d, n);
}

namespace {

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

bool MeasureRepMovsbAtAlias(RowFn pfnVector, uint64_t *pu64RepNs, uint64_t *pu64VectorNs)
{
    /* The source at the start of a page, the destination 16 bytes past a page after it,
     * as a malloc'd buffer against the frame buffer. */
    constexpr uint64_t n = kRepMovsbProbeBytes, kPage = 4096, kDist = 16;
    constexpr uint64_t kBytes = 2 * n + 2 * kPage;
    constexpr int kRounds = 5;
    void *pMem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pMem == MAP_FAILED)
        return false;
    uint8_t *s = static_cast<uint8_t *>(pMem), *d = s + n + kPage + kDist;
    std::memset(s, 0x5a, n);
    std::memset(d, 0, n);
    uint64_t u64Rep = UINT64_MAX, u64Vec = UINT64_MAX;
    /* In turn, so that a neighbour's load falls on both alike; the first round warms the
     * caches and the TLB and is not counted. */
    for (int r = 0; r <= kRounds; r++) {
        const uint64_t t0 = NowNs();
        RepMovsb(s, d, n);
        const uint64_t t1 = NowNs();
        pfnVector(s, d, n);
        const uint64_t t2 = NowNs();
        if (r == 0)
            continue;
        u64Rep = std::min(u64Rep, t1 - t0);
        u64Vec = std::min(u64Vec, t2 - t1);
    }
    munmap(pMem, kBytes);
    *pu64RepNs = u64Rep;
    *pu64VectorNs = u64Vec;
    return true;
}
#endif

} // namespace zk::row

#endif /* __x86_64__ */
