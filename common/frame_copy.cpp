/*
 * The picture copy of the frame read and the geometry checks that keep it
 * inside the frame buffer and the caller's buffer.
 *
 * The source is a DMA buffer, where narrow reads are slow: the luma copy (one
 * block when the picture is contiguous, one per row otherwise) moves 32-byte
 * vectors, or is one rep movsb on x86-64 CPUs with fast string moves (ERMS),
 * and the chroma swap uses the widest byte shuffle of the machine (AVX2 or
 * SSE2 on x86-64, NEON rev16 on AArch64). A row's leftover bytes are
 * done by one overlapping vector ending at the row's end (the bytes it repeats
 * get the same values again), or, for rows shorter than a vector, by memcpy
 * and by 8- and 2-byte swap steps.
 */
#include "frame_copy.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace zk {

namespace {

/* ---- luma: plain copy in 32-byte vectors ---- */

typedef uint8_t U8x32 __attribute__((vector_size(32)));
constexpr uint64_t kCopyVec = sizeof(U8x32);

inline __attribute__((always_inline)) void CopyVec(const uint8_t *__restrict s, uint8_t *__restrict d)
{
    U8x32 v;
    std::memcpy(&v, s, sizeof v);
    std::memcpy(d, &v, sizeof v);
}

/*
 * On x86-64 CPUs with fast string moves, rep movsb copies a row or a plane at least as
 * fast as any vector loop, cold source included (libyuv and glibc use it alike). Rows
 * shorter than kRepMovsbMin pay its start-up cost for nothing and take the loop. The
 * sanitizers see no inline assembly, so their builds always take the loop.
 */
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZK_REP_MOVSB 1
constexpr uint64_t kRepMovsbMin = 512;
constexpr unsigned kCpuid7EbxErms = 1u << 9;

bool HasErms()
{
    static const bool erms = [] {
        unsigned a, b, c, d;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & kCpuid7EbxErms) != 0;
    }();
    return erms;
}

inline void RepMovsb(const uint8_t *s, uint8_t *d, uint64_t n)
{
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
#endif

/* On x86-64 an AVX2 clone is picked at load time where the CPU has it. */
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void CopyVecs(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    if (n < kCopyVec) {
        std::memcpy(d, s, n);
        return;
    }
    uint64_t i = 0;
    for (; i + 4 * kCopyVec <= n; i += 4 * kCopyVec) {
        CopyVec(s + i, d + i);
        CopyVec(s + i + kCopyVec, d + i + kCopyVec);
        CopyVec(s + i + 2 * kCopyVec, d + i + 2 * kCopyVec);
        CopyVec(s + i + 3 * kCopyVec, d + i + 3 * kCopyVec);
    }
    for (; i + kCopyVec <= n; i += kCopyVec)
        CopyVec(s + i, d + i);
    if (i < n)
        CopyVec(s + n - kCopyVec, d + n - kCopyVec);
}

void CopyBytes(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
#ifdef ZK_REP_MOVSB
    if (n >= kRepMovsbMin && HasErms()) {
        RepMovsb(s, d, n);
        return;
    }
#endif
    CopyVecs(s, d, n);
}

/* ---- chroma: pair swap ---- */

/* Short rows and the portable path: 8 bytes (four pairs) at a time, then single pairs. */
void SwapShort(const uint8_t *s, uint8_t *d, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, s + i, 8);
        v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
        std::memcpy(d + i, &v, 8);
    }
    for (; i < n; i += 2) {
        uint8_t u = s[i];
        d[i] = s[i + 1];
        d[i + 1] = u;
    }
}

/*
 * The wide swap loops share one shape: four vectors per step (all loaded before any is
 * stored, so more reads are in flight), then single vectors, then one vector ending at
 * n. n is even and at least one vector, so the last vector starts on a pair. A swap is
 * one instruction per vector (pshufb, rev16): fewer instructions per byte keep more
 * loads in flight, which is what a cold source needs.
 */
#define ZK_SWAP_LOOP(VEC_T, BYTES, LOAD, SWAP, STORE)                                             \
    do {                                                                                          \
        uint64_t i = 0;                                                                           \
        for (; i + 4 * (BYTES) <= n; i += 4 * (BYTES)) {                                          \
            VEC_T a = LOAD(s + i), b = LOAD(s + i + (BYTES));                                     \
            VEC_T c = LOAD(s + i + 2 * (BYTES)), e = LOAD(s + i + 3 * (BYTES));                   \
            STORE(d + i, SWAP(a));                                                                \
            STORE(d + i + (BYTES), SWAP(b));                                                      \
            STORE(d + i + 2 * (BYTES), SWAP(c));                                                  \
            STORE(d + i + 3 * (BYTES), SWAP(e));                                                  \
        }                                                                                         \
        for (; i + (BYTES) <= n; i += (BYTES))                                                    \
            STORE(d + i, SWAP(LOAD(s + i)));                                                      \
        if (i < n)                                                                                \
            STORE(d + n - (BYTES), SWAP(LOAD(s + n - (BYTES))));                                  \
    } while (0)

#if defined(__x86_64__)

#define ZK_LOAD128(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))
#define ZK_STORE128(p, v) _mm_storeu_si128(reinterpret_cast<__m128i *>(p), (v))
#define ZK_ROT16_128(v) _mm_or_si128(_mm_slli_epi16((v), 8), _mm_srli_epi16((v), 8))

void SwapSse2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    ZK_SWAP_LOOP(__m128i, 16, ZK_LOAD128, ZK_ROT16_128, ZK_STORE128);
}

__attribute__((target("avx2"))) void SwapAvx2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    const __m256i m = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                       6, 9, 8, 11, 10, 13, 12, 15, 14);
#define ZK_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define ZK_STORE256(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), (v))
#define ZK_SHUF256(v) _mm256_shuffle_epi8((v), m)
    ZK_SWAP_LOOP(__m256i, 32, ZK_LOAD256, ZK_SHUF256, ZK_STORE256);
}

void SwapBytes(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n >= 32 && __builtin_cpu_supports("avx2"))
        SwapAvx2(s, d, n);
    else if (n >= 16)
        SwapSse2(s, d, n);
    else
        SwapShort(s, d, n);
}

#elif defined(__aarch64__)

#define ZK_LOADQ(p) vld1q_u8(p)
#define ZK_STOREQ(p, v) vst1q_u8((p), (v))

void SwapBytes(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n >= 16)
        ZK_SWAP_LOOP(uint8x16_t, 16, ZK_LOADQ, vrev16q_u8, ZK_STOREQ);
    else
        SwapShort(s, d, n);
}

#else

void SwapBytes(const uint8_t *s, uint8_t *d, uint64_t n)
{
    SwapShort(s, d, n);
}

#endif

} // namespace

int64_t FrameSourceExtent(int32_t s32Width, int32_t s32Height, int32_t s32Pitch)
{
    if (s32Width < 0 || s32Height < 0 || s32Pitch < 0 || s32Pitch < s32Width)
        return -1;
    const int64_t w = s32Width, h = s32Height, pitch = s32Pitch;
    if (w == 0 || h == 0)
        return 0;
    const int64_t luma = h * pitch;
    if (pitch == w)
        return luma + 2 * ((h * w) / 4);
    const int64_t rows = h / 2, pairs = w / 2;
    if (rows == 0 || pairs == 0)
        return luma - pitch + w; /* the last luma row ends short of the pitch */
    return luma + (rows - 1) * pitch + 2 * pairs;
}

int64_t FrameOutputLength(int32_t s32Width, int32_t s32Height)
{
    return static_cast<int64_t>(s32Height) * s32Width * 3 / 2;
}

void SwapChromaPairs(const uint8_t *pu8Src, uint8_t *pu8Dst, uint64_t u64Pairs)
{
    SwapBytes(pu8Src, pu8Dst, 2 * u64Pairs);
}

void FrameCopy(const uint8_t *pu8Src, int32_t s32Pitch, uint8_t *pu8Dst, int32_t s32Width, int32_t s32Height)
{
    const uint64_t w = static_cast<uint64_t>(s32Width), h = static_cast<uint64_t>(s32Height);
    const uint64_t pitch = static_cast<uint64_t>(s32Pitch);
    const uint8_t *pu8SrcC = pu8Src + h * pitch;
    uint8_t *pu8DstC = pu8Dst + w * h;

    if (pitch == w) {
        CopyBytes(pu8Src, pu8Dst, h * w);
        SwapBytes(pu8SrcC, pu8DstC, 2 * ((h * w) / 4));
        return;
    }
    for (uint64_t r = 0; r < h; r++)
        CopyBytes(pu8Src + r * pitch, pu8Dst + r * w, w);
    const uint64_t rowBytes = 2 * (w / 2);
    for (uint64_t i = 0; i < h / 2; i++)
        SwapBytes(pu8SrcC + i * pitch, pu8DstC + i * w, rowBytes);
}

} // namespace zk
