/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The picture copy of the frame read: the geometry checks that keep it inside
 * the frame buffer and the caller's buffer, the table of paths and the chooser.
 * The row kernels live in one file per architecture (frame_copy_row.h).
 *
 * The source is a DMA buffer, where narrow reads are slow: the luma copy (one
 * block when the picture is contiguous, one per row otherwise) moves 16- or
 * 32-byte vectors, or is one rep movsb on x86-64 CPUs with fast string moves
 * (ERMS), and the chroma swap uses a one-instruction byte shuffle (pshufb
 * with AVX2, shifts with SSE2, rev16 on AArch64). A row's leftover bytes are
 * done by one overlapping vector ending at the row's end, or, for rows
 * shorter than a vector, by memcpy and by 8- and 2-byte swap steps. Pictures
 * of more than a third of the last-level cache (which must hold the source,
 * the destination and the consumer's output) are written with non-temporal
 * stores.
 *
 * Dispatch is one table of the paths this build has, each a luma copy (with
 * its form for CPUs where rep movsb is slow at aliasing distances) and a
 * chroma swap, cached and streaming, and the CPU features it needs. The best
 * path that the features in force allow is chosen at the first copy and
 * kept, and on a path with rep movsb that copy also measures once whether
 * this CPU needs the other form; the user's setting (ZKPCIV_FRAME_COPY), the
 * tests and the benchmark can mask features, force a path, streaming or the
 * answer, and have the choice shown.
 */
#include "frame_copy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "frame_copy_row.h"

namespace zk {

namespace {

using row::RowFn;

/* One way of doing the copy. */
struct PathOps {
    FramePath ePath;
    uint32_t u32Needs;    /* kFrameCpu bits that the CPU must have */
    RowFn pfnCopy;        /* n bytes from s to d */
    RowFn pfnCopyNoAlias; /* the same where rep movsb is slow at aliasing distances */
    RowFn pfnSwap;        /* d[2k] = s[2k + 1], d[2k + 1] = s[2k] over n (even) bytes */
    RowFn pfnCopyStream;  /* the same two with non-temporal stores, or null */
    RowFn pfnSwapStream;
    void (*pfnFence)(); /* orders the streaming stores, after the last one */
};

/* The paths of this build; later ones are preferred when the features allow them. */
constexpr PathOps kPaths[] = {
    {FramePath::Portable, 0, row::CopyPortable, row::CopyPortable, row::SwapPortable, nullptr, nullptr, nullptr},
#if defined(__x86_64__)
    {FramePath::Sse2, kFrameCpuSse2, row::CopySse2, row::CopySse2, row::SwapSse2, row::CopyStreamSse2,
     row::SwapStreamSse2, row::FenceStreamStores},
    {FramePath::Avx2, kFrameCpuSse2 | kFrameCpuAvx2, row::CopyAvx2, row::CopyAvx2, row::SwapAvx2, row::CopyStreamAvx2,
     row::SwapStreamAvx2, row::FenceStreamStores},
#ifdef ZK_FRAME_REP_MOVSB
    /* Streaming stores beat rep movsb where they are taken at all: the rows of a large
     * picture go as on the vector path. */
    {FramePath::Erms, kFrameCpuSse2 | kFrameCpuErms, row::CopyErms, row::CopyErmsNoAlias, row::SwapSse2,
     row::CopyStreamSse2, row::SwapStreamSse2, row::FenceStreamStores},
    {FramePath::Avx2Erms, kFrameCpuSse2 | kFrameCpuAvx2 | kFrameCpuErms, row::CopyAvx2Erms, row::CopyAvx2ErmsNoAlias,
     row::SwapAvx2, row::CopyStreamAvx2, row::SwapStreamAvx2, row::FenceStreamStores},
#endif
#elif defined(__aarch64__)
    {FramePath::Neon, kFrameCpuNeon, row::CopyNeon, row::CopyNeon, row::SwapNeon, row::CopyStreamNeon,
     row::SwapStreamNeon, row::FenceStreamStores},
#endif
};

const char *const kPathNames[kFramePathCount] = {"portable", "sse2", "avx2", "erms", "avx2-erms", "neon"};

uint32_t DetectCpu()
{
#if defined(__x86_64__)
    return row::DetectCpuX86();
#elif defined(__aarch64__)
    return kFrameCpuNeon; /* Advanced SIMD is part of every AArch64 CPU */
#else
    return 0;
#endif
}

/* The user's setting, read at the first need and kept. */
const FRAME_COPY_SETTING_S &Setting()
{
    static const FRAME_COPY_SETTING_S stSet = [] {
        const char *pszText = std::getenv(kFrameCopySetting);
        const FRAME_COPY_SETTING_S stParsed = ParseFrameCopySetting(pszText);
        if (stParsed.u32Unknown != 0)
            std::fprintf(stderr, "zkpciv: %s=%s: %u unknown word%s ignored\n", kFrameCopySetting, pszText,
                         stParsed.u32Unknown, stParsed.u32Unknown == 1 ? "" : "s");
        return stParsed;
    }();
    return stSet;
}

/* What the CPU has, less what the setting takes away. */
uint32_t CpuOwn()
{
    static const uint32_t u32Cpu = DetectCpu() & Setting().u32CpuMask;
    return u32Cpu;
}

std::atomic<uint32_t> s_u32CpuMask{~0u};

/* The streaming size in force; kStreamMinUnset until the first need or a replacement. */
constexpr uint64_t kStreamMinUnset = UINT64_MAX - 1;
std::atomic<uint64_t> s_u64StreamMin{kStreamMinUnset};

uint64_t StreamMin()
{
    const uint64_t u64Min = s_u64StreamMin.load(std::memory_order_relaxed);
    return u64Min != kStreamMinUnset ? u64Min : DefaultFrameStreamMinBytes();
}

/* The measurement's answer for rep movsb at aliasing distances (1: slow there, 0: not),
 * kSlowUnset until the first need or a replacement, and the times it was made from. */
constexpr int8_t kSlowUnset = -1;
std::atomic<int8_t> s_s8SlowAtAlias{kSlowUnset};
std::atomic<uint64_t> s_u64ProbeRepNs{0}, s_u64ProbeVectorNs{0};
std::atomic<bool> s_bSlowSet{false}; /* the answer came from SetFrameRepMovsbSlowAtAlias */

/* True when the path takes rep movsb at all. */
bool HasRepMovsb(const PathOps &stOps)
{
    return stOps.pfnCopyNoAlias != stOps.pfnCopy;
}

/* The answer in force, measured with the path's vector loop at the first need. */
bool SlowAtAlias(const PathOps &stOps)
{
    int8_t s8Slow = s_s8SlowAtAlias.load(std::memory_order_acquire);
    if (s8Slow != kSlowUnset)
        return s8Slow != 0;
    // One thread measures; the others that need the answer meanwhile wait for it.
    static std::mutex s_Measuring;
    const std::lock_guard<std::mutex> lock(s_Measuring);
    s8Slow = s_s8SlowAtAlias.load(std::memory_order_acquire);
    if (s8Slow != kSlowUnset)
        return s8Slow != 0;
    bool bSlow = true; /* nothing measured: the vector loop, which is never slow there */
    uint64_t u64Rep = 0, u64Vec = 0;
#ifdef ZK_FRAME_REP_MOVSB
    const RowFn pfnVector = stOps.pfnCopy == row::CopyAvx2Erms ? row::CopyAvx2 : row::CopySse2;
    if (row::MeasureRepMovsbAtAlias(pfnVector, &u64Rep, &u64Vec))
        bSlow = RepMovsbSlowAtAlias(u64Rep, u64Vec);
#else
    (void)stOps;
#endif
    s_u64ProbeRepNs.store(u64Rep, std::memory_order_relaxed);
    s_u64ProbeVectorNs.store(u64Vec, std::memory_order_relaxed);
    s_bSlowSet.store(false, std::memory_order_relaxed);
    s_s8SlowAtAlias.store(bSlow ? 1 : 0, std::memory_order_release);
    return bSlow;
}

/* The row of a path, or null when this build lacks it. */
const PathOps *Find(FramePath ePath)
{
    for (const PathOps &stOps : kPaths)
        if (stOps.ePath == ePath)
            return &stOps;
    return nullptr;
}

bool Allowed(const PathOps &stOps)
{
    return (stOps.u32Needs & ~FrameCpuFeatures()) == 0;
}

const PathOps *Best()
{
    for (size_t i = std::size(kPaths); i-- > 0;)
        if (Allowed(kPaths[i]))
            return &kPaths[i];
    return &kPaths[0];
}

/* The path of every copy: null until the first copy (or UseFramePath) sets it. */
std::atomic<const PathOps *> s_pstPath{nullptr};

/* Prints the setting's echo once, when it asks for it. */
void ShowChoice()
{
    static std::atomic<bool> s_bShown{false};
    if (!Setting().bShow || s_bShown.exchange(true))
        return;
    char szLine[512];
    FrameCopyDescribe(szLine, sizeof szLine);
    std::fprintf(stderr, "%s\n", szLine);
}

const PathOps *Path()
{
    const PathOps *pstPath = s_pstPath.load(std::memory_order_acquire);
    if (pstPath != nullptr)
        return pstPath;
    // Threads that race here all choose the same path; a forced one is kept.
    const PathOps *pstBest = Best();
    if (!s_pstPath.compare_exchange_strong(pstPath, pstBest, std::memory_order_acq_rel))
        return pstPath;
    if (HasRepMovsb(*pstBest))
        SlowAtAlias(*pstBest); /* measured with the choice, before the first rows */
    ShowChoice();
    return pstBest;
}

} // namespace

const char *FramePathName(FramePath ePath)
{
    const int i = static_cast<int>(ePath);
    return i >= 0 && i < kFramePathCount ? kPathNames[i] : "unknown";
}

bool FramePathAvailable(FramePath ePath)
{
    const PathOps *pstOps = Find(ePath);
    return pstOps != nullptr && Allowed(*pstOps);
}

FramePath DefaultFramePath()
{
    return Best()->ePath;
}

FramePath CurrentFramePath()
{
    return Path()->ePath;
}

bool UseFramePath(FramePath ePath)
{
    if (!FramePathAvailable(ePath))
        return false;
    s_pstPath.store(Find(ePath), std::memory_order_release);
    return true;
}

uint32_t FrameCpuFeatures()
{
    return CpuOwn() & s_u32CpuMask.load(std::memory_order_relaxed);
}

uint32_t MaskFrameCpuFeatures(uint32_t u32Enable)
{
    s_u32CpuMask.store(u32Enable, std::memory_order_relaxed);
    s_pstPath.store(nullptr, std::memory_order_release);
    return FrameCpuFeatures();
}

bool FramePathStreams(FramePath ePath)
{
    const PathOps *pstOps = Find(ePath);
    return pstOps != nullptr && pstOps->pfnCopyStream != nullptr;
}

bool FrameCopyStreams(uint64_t u64OutBytes)
{
    return Path()->pfnCopyStream != nullptr && u64OutBytes >= StreamMin();
}

void SetFrameStreamMinBytes(uint64_t u64Bytes)
{
    s_u64StreamMin.store(u64Bytes == kStreamMinUnset ? UINT64_MAX : u64Bytes, std::memory_order_relaxed);
}

uint64_t FrameStreamMinBytes()
{
    return StreamMin();
}

uint64_t DefaultFrameStreamMinBytes()
{
    const int8_t s8Stream = Setting().s8Stream;
    if (s8Stream != 0)
        return s8Stream > 0 ? 0 : UINT64_MAX;
    static const uint64_t u64Machine = FrameStreamMinForCache(MachineLastLevelCacheBytes());
    return u64Machine;
}

bool RepMovsbTakes(bool bSlowAtAlias, const uint8_t *pu8Src, const uint8_t *pu8Dst, uint64_t u64Bytes)
{
#ifdef ZK_FRAME_REP_MOVSB
    return row::TakesRepMovsb(bSlowAtAlias, pu8Src, pu8Dst, u64Bytes);
#else
    (void)bSlowAtAlias;
    (void)pu8Src;
    (void)pu8Dst;
    (void)u64Bytes;
    return false;
#endif
}

bool FrameCopyTakesRepMovsb(const uint8_t *pu8Src, const uint8_t *pu8Dst, uint64_t u64Bytes)
{
    const PathOps &stOps = *Path();
    return HasRepMovsb(stOps) && RepMovsbTakes(SlowAtAlias(stOps), pu8Src, pu8Dst, u64Bytes);
}

int8_t FrameRepMovsbSlowAtAlias()
{
    const PathOps &stOps = *Path();
    if (!HasRepMovsb(stOps))
        return -1;
    return SlowAtAlias(stOps) ? 1 : 0;
}

void SetFrameRepMovsbSlowAtAlias(int8_t s8Slow)
{
    s_u64ProbeRepNs.store(0, std::memory_order_relaxed);
    s_u64ProbeVectorNs.store(0, std::memory_order_relaxed);
    s_bSlowSet.store(s8Slow >= 0, std::memory_order_relaxed);
    s_s8SlowAtAlias.store(s8Slow < 0 ? kSlowUnset : s8Slow > 0 ? 1 : 0, std::memory_order_release);
}

void FrameCopyDescribe(char *pszBuf, uint32_t u32Len)
{
    const FramePath ePath = CurrentFramePath();
    const uint64_t u64Min = StreamMin(), u64Cache = MachineLastLevelCacheBytes();
    const int8_t s8Stream = Setting().s8Stream;
    char szStream[192];
    if (!FramePathStreams(ePath))
        std::snprintf(szStream, sizeof szStream, "no streaming stores (the path has none)");
    else if (u64Min == 0)
        std::snprintf(szStream, sizeof szStream, "streaming stores for every picture%s",
                      s8Stream > 0 ? " (as set)" : "");
    else if (u64Min == UINT64_MAX)
        std::snprintf(szStream, sizeof szStream, "no streaming stores%s", s8Stream < 0 ? " (as set)" : "");
    else if (u64Min == FrameStreamMinForCache(u64Cache) && u64Cache != 0)
        std::snprintf(szStream, sizeof szStream,
                      "streaming stores from %llu output bytes (a third of the %llu-byte last-level cache)",
                      static_cast<unsigned long long>(u64Min), static_cast<unsigned long long>(u64Cache));
    else
        std::snprintf(szStream, sizeof szStream, "streaming stores from %llu output bytes%s",
                      static_cast<unsigned long long>(u64Min),
                      u64Cache == 0 && u64Min == kFrameStreamFallbackBytes ? " (the cache size is unknown)" : "");
    /* Where the path has rep movsb: what it does at the aliasing distances, and why. */
    char szAlias[160] = "";
    const int8_t s8Slow = FrameRepMovsbSlowAtAlias();
    if (s8Slow >= 0) {
        const uint64_t u64Rep = s_u64ProbeRepNs.load(std::memory_order_relaxed);
        const uint64_t u64Vec = s_u64ProbeVectorNs.load(std::memory_order_relaxed);
        char szWhy[96];
        if (u64Rep != 0 && u64Vec != 0)
            std::snprintf(szWhy, sizeof szWhy, "measured: rep movsb %llu ns, vector loop %llu ns",
                          static_cast<unsigned long long>(u64Rep), static_cast<unsigned long long>(u64Vec));
        else
            std::snprintf(szWhy, sizeof szWhy, "%s",
                          s_bSlowSet.load(std::memory_order_relaxed) ? "as set" : "could not be measured");
        std::snprintf(szAlias, sizeof szAlias, ", %s at (dst - src) mod 4096 from 1 to 63 (%s)",
                      s8Slow > 0 ? "the vector loop" : "rep movsb", szWhy);
    }
    const uint32_t u32Cpu = FrameCpuFeatures();
    std::snprintf(pszBuf, u32Len, "zkpciv: frame copy %s (features:%s%s%s%s%s), %s%s", FramePathName(ePath),
                  (u32Cpu & kFrameCpuSse2) ? " sse2" : "", (u32Cpu & kFrameCpuAvx2) ? " avx2" : "",
                  (u32Cpu & kFrameCpuErms) ? " erms" : "", (u32Cpu & kFrameCpuNeon) ? " neon" : "",
                  u32Cpu == 0 ? " none" : "", szStream, szAlias);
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
    const bool bStream = pstPath->pfnCopyStream != nullptr && h * w + h * w / 2 >= StreamMin();
    const RowFn pfnCopy = bStream                        ? pstPath->pfnCopyStream
        : HasRepMovsb(*pstPath) && SlowAtAlias(*pstPath) ? pstPath->pfnCopyNoAlias
                                                         : pstPath->pfnCopy;
    const RowFn pfnSwap = bStream ? pstPath->pfnSwapStream : pstPath->pfnSwap;

    if (pitch == w) {
        pfnCopy(pu8Src, pu8Dst, h * w);
        pfnSwap(pu8SrcC, pu8DstC, 2 * ((h * w) / 4));
    } else {
        for (uint64_t r = 0; r < h; r++)
            pfnCopy(pu8Src + r * pitch, pu8Dst + r * w, w);
        const uint64_t rowBytes = 2 * (w / 2);
        for (uint64_t i = 0; i < h / 2; i++)
            pfnSwap(pu8SrcC + i * pitch, pu8DstC + i * w, rowBytes);
    }
    if (bStream)
        pstPath->pfnFence();
}

} // namespace zk
