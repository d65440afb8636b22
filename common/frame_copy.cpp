/*
 * The picture copy of the frame read and the geometry checks that keep it
 * inside the frame buffer and the caller's buffer.
 *
 * The source is a DMA buffer, where narrow reads are slow: the luma copy (one
 * block when the picture is contiguous, one per row otherwise) moves 16- or
 * 32-byte vectors, or is one rep movsb on x86-64 CPUs with fast string moves
 * (ERMS), and the chroma swap uses a one-instruction byte shuffle (pshufb
 * with AVX2, shifts with SSE2, rev16 on AArch64). A row's leftover bytes are
 * done by one overlapping vector ending at the row's end (the bytes it repeats
 * get the same values again), or, for rows shorter than a vector, by memcpy
 * and by 8- and 2-byte swap steps.
 *
 * Dispatch is one table of paths, each a luma copy and a chroma swap. The
 * best path that the CPU can run is chosen at the first copy and kept; the
 * tests and the benchmark can force another one.
 */
#include "frame_copy.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace zk {

namespace {

typedef void (*CopyFn)(const uint8_t *s, uint8_t *d, uint64_t n);

/* One way of doing the copy; a path this build lacks has no functions. */
struct PathOps {
    const char *pszName;
    CopyFn pfnCopy; /* n bytes from s to d */
    CopyFn pfnSwap; /* d[2k] = s[2k + 1], d[2k + 1] = s[2k] over n (even) bytes */
};

/* ---- the portable path ---- */

void CopyPortable(const uint8_t *s, uint8_t *d, uint64_t n)
{
    std::memcpy(d, s, n);
}

/* Also the short rows of the vector paths: 8 bytes (four pairs) at a time, then single pairs. */
void SwapPortable(const uint8_t *s, uint8_t *d, uint64_t n)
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
 * The swap loops share one shape: four vectors per step (all loaded before any is
 * stored, so more reads are in flight), then single vectors, then one vector ending at
 * n. n is even and at least one vector, so the last vector starts on a pair. A swap is one instruction per vector (pshufb, rev16) where the machine has
 * one: fewer instructions per byte keep more loads in flight, which is what a cold
 * source needs.
 */
#define ZK_SWAP_LOOP(VEC_T, BYTES, LOAD, OP, STORE)                                                \
    do {                                                                                          \
        uint64_t i = 0;                                                                           \
        for (; i + 4 * (BYTES) <= n; i += 4 * (BYTES)) {                                          \
            VEC_T a = LOAD(s + i), b = LOAD(s + i + (BYTES));                                     \
            VEC_T c = LOAD(s + i + 2 * (BYTES)), e = LOAD(s + i + 3 * (BYTES));                   \
            STORE(d + i, OP(a));                                                                  \
            STORE(d + i + (BYTES), OP(b));                                                        \
            STORE(d + i + 2 * (BYTES), OP(c));                                                    \
            STORE(d + i + 3 * (BYTES), OP(e));                                                    \
        }                                                                                         \
        for (; i + (BYTES) <= n; i += (BYTES))                                                    \
            STORE(d + i, OP(LOAD(s + i)));                                                        \
        if (i < n)                                                                                \
            STORE(d + n - (BYTES), OP(LOAD(s + n - (BYTES))));                                    \
    } while (0)

/* Plain copies in the compiler's own vectors, as wide as the function's target allows:
 * four vectors per step, then single ones, then one ending at n (n is at least one). */
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

#define ZK_COPY_VEC(VEC_T, at)                                                                    \
    do {                                                                                          \
        VEC_T v;                                                                                  \
        std::memcpy(&v, s + (at), sizeof v);                                                      \
        std::memcpy(d + (at), &v, sizeof v);                                                      \
    } while (0)
#define ZK_COPY_LOOP(VEC_T)                                                                       \
    do {                                                                                          \
        constexpr uint64_t kVec = sizeof(VEC_T);                                                  \
        if (n < kVec) {                                                                           \
            std::memcpy(d, s, n);                                                                 \
            return;                                                                               \
        }                                                                                         \
        uint64_t i = 0;                                                                           \
        for (; i + 4 * kVec <= n; i += 4 * kVec) {                                                \
            ZK_COPY_VEC(VEC_T, i);                                                                \
            ZK_COPY_VEC(VEC_T, i + kVec);                                                         \
            ZK_COPY_VEC(VEC_T, i + 2 * kVec);                                                     \
            ZK_COPY_VEC(VEC_T, i + 3 * kVec);                                                     \
        }                                                                                         \
        for (; i + kVec <= n; i += kVec)                                                          \
            ZK_COPY_VEC(VEC_T, i);                                                                \
        if (i < n)                                                                                \
            ZK_COPY_VEC(VEC_T, n - kVec);                                                         \
    } while (0)

#if defined(__x86_64__)

void CopyVec16(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    ZK_COPY_LOOP(U8x16);
}

#endif

#if defined(__x86_64__)

__attribute__((target("avx2"))) void CopyAvx2(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    ZK_COPY_LOOP(U8x32);
}

#define ZK_LOAD128(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))
#define ZK_STORE128(p, v) _mm_storeu_si128(reinterpret_cast<__m128i *>(p), (v))
#define ZK_ROT16_128(v) _mm_or_si128(_mm_slli_epi16((v), 8), _mm_srli_epi16((v), 8))

void SwapSse2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n < 16) {
        SwapPortable(s, d, n);
        return;
    }
    ZK_SWAP_LOOP(__m128i, 16, ZK_LOAD128, ZK_ROT16_128, ZK_STORE128);
}

__attribute__((target("avx2"))) void SwapAvx2(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n < 32) {
        SwapSse2(s, d, n);
        return;
    }
    const __m256i m = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                       6, 9, 8, 11, 10, 13, 12, 15, 14);
#define ZK_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define ZK_STORE256(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), (v))
#define ZK_SHUF256(v) _mm256_shuffle_epi8((v), m)
    ZK_SWAP_LOOP(__m256i, 32, ZK_LOAD256, ZK_SHUF256, ZK_STORE256);
}

bool CpuHasAvx2()
{
    return __builtin_cpu_supports("avx2");
}

/*
 * On x86-64 CPUs with fast string moves, rep movsb copies a row or a plane at least as
 * fast as any vector loop, cold source included (libyuv and glibc use it alike). Rows
 * shorter than kRepMovsbMin pay its start-up cost for nothing and take the vectors.
 * The sanitizers see no inline assembly, so their builds have no such path.
 */
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZK_REP_MOVSB 1
constexpr uint64_t kRepMovsbMin = 512;
constexpr unsigned kCpuid7EbxErms = 1u << 9;

bool CpuHasErms()
{
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & kCpuid7EbxErms) != 0;
}

inline void RepMovsb(const uint8_t *s, uint8_t *d, uint64_t n)
{
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

void CopyErms(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n >= kRepMovsbMin)
        RepMovsb(s, d, n);
    else
        CopyVec16(s, d, n);
}

void CopyAvx2Erms(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n >= kRepMovsbMin)
        RepMovsb(s, d, n);
    else
        CopyAvx2(s, d, n);
}
#endif

#elif defined(__aarch64__)

void CopyNeon(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    ZK_COPY_LOOP(U8x32);
}

#define ZK_LOADQ(p) vld1q_u8(p)
#define ZK_STOREQ(p, v) vst1q_u8((p), (v))

void SwapNeon(const uint8_t *s, uint8_t *d, uint64_t n)
{
    if (n < 16) {
        SwapPortable(s, d, n);
        return;
    }
    ZK_SWAP_LOOP(uint8x16_t, 16, ZK_LOADQ, vrev16q_u8, ZK_STOREQ);
}

#endif

/* Every path, in the order of FramePath; later entries are preferred when available. */
constexpr PathOps kPaths[kFramePathCount] = {
    {"portable", CopyPortable, SwapPortable},
#if defined(__x86_64__)
    {"sse2", CopyVec16, SwapSse2},
    {"avx2", CopyAvx2, SwapAvx2},
#ifdef ZK_REP_MOVSB
    {"erms", CopyErms, SwapSse2},
    {"avx2-erms", CopyAvx2Erms, SwapAvx2},
#else
    {"erms", nullptr, nullptr},
    {"avx2-erms", nullptr, nullptr},
#endif
    {"neon", nullptr, nullptr},
#elif defined(__aarch64__)
    {"sse2", nullptr, nullptr},
    {"avx2", nullptr, nullptr},
    {"erms", nullptr, nullptr},
    {"avx2-erms", nullptr, nullptr},
    {"neon", CopyNeon, SwapNeon},
#else
    {"sse2", nullptr, nullptr},
    {"avx2", nullptr, nullptr},
    {"erms", nullptr, nullptr},
    {"avx2-erms", nullptr, nullptr},
    {"neon", nullptr, nullptr},
#endif
};

bool CpuRuns(FramePath ePath)
{
    switch (ePath) {
#if defined(__x86_64__)
    case FramePath::Avx2:
        return CpuHasAvx2();
#ifdef ZK_REP_MOVSB
    case FramePath::Erms:
        return CpuHasErms();
    case FramePath::Avx2Erms:
        return CpuHasAvx2() && CpuHasErms();
#endif
#endif
    default:
        return true; /* the baseline of the architecture */
    }
}

FramePath BestPath()
{
    for (int i = kFramePathCount; i-- > 0;)
        if (FramePathAvailable(static_cast<FramePath>(i)))
            return static_cast<FramePath>(i);
    return FramePath::Portable;
}

/* The path of every copy: null until the first copy (or UseFramePath) sets it. */
std::atomic<const PathOps *> s_pstPath{nullptr};

const PathOps *Path()
{
    const PathOps *pstPath = s_pstPath.load(std::memory_order_acquire);
    if (pstPath != nullptr)
        return pstPath;
    // Threads that race here all choose the same path; a forced one is kept.
    const PathOps *pstBest = &kPaths[static_cast<int>(DefaultFramePath())];
    if (s_pstPath.compare_exchange_strong(pstPath, pstBest, std::memory_order_acq_rel))
        return pstBest;
    return pstPath;
}

} // namespace

const char *FramePathName(FramePath ePath)
{
    const int i = static_cast<int>(ePath);
    return i >= 0 && i < kFramePathCount ? kPaths[i].pszName : "unknown";
}

bool FramePathAvailable(FramePath ePath)
{
    const int i = static_cast<int>(ePath);
    return i >= 0 && i < kFramePathCount && kPaths[i].pfnCopy != nullptr && CpuRuns(ePath);
}

FramePath DefaultFramePath()
{
    static const FramePath eBest = BestPath();
    return eBest;
}

FramePath CurrentFramePath()
{
    return static_cast<FramePath>(Path() - kPaths);
}

bool UseFramePath(FramePath ePath)
{
    if (!FramePathAvailable(ePath))
        return false;
    s_pstPath.store(&kPaths[static_cast<int>(ePath)], std::memory_order_release);
    return true;
}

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

void FrameCopy(const uint8_t *pu8Src, int32_t s32Pitch, uint8_t *pu8Dst, int32_t s32Width, int32_t s32Height)
{
    const PathOps *pstPath = Path();
    const uint64_t w = static_cast<uint64_t>(s32Width), h = static_cast<uint64_t>(s32Height);
    const uint64_t pitch = static_cast<uint64_t>(s32Pitch);
    const uint8_t *pu8SrcC = pu8Src + h * pitch;
    uint8_t *pu8DstC = pu8Dst + w * h;

    if (pitch == w) {
        pstPath->pfnCopy(pu8Src, pu8Dst, h * w);
        pstPath->pfnSwap(pu8SrcC, pu8DstC, 2 * ((h * w) / 4));
        return;
    }
    for (uint64_t r = 0; r < h; r++)
        pstPath->pfnCopy(pu8Src + r * pitch, pu8Dst + r * w, w);
    const uint64_t rowBytes = 2 * (w / 2);
    for (uint64_t i = 0; i < h / 2; i++)
        pstPath->pfnSwap(pu8SrcC + i * pitch, pu8DstC + i * w, rowBytes);
}

} // namespace zk
