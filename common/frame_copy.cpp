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
 * too large for the caches are written with non-temporal stores.
 *
 * Dispatch is one table of the paths this build has, each a luma copy and a
 * chroma swap, cached and streaming, and the CPU features it needs. The best
 * path that the features in force allow is chosen at the first copy and
 * kept; the tests and the benchmark can mask features or force a path.
 */
#include "frame_copy.h"

#include <atomic>
#include <iterator>

#include "frame_copy_row.h"

namespace zk {

namespace {

using row::RowFn;

/* One way of doing the copy. */
struct PathOps {
    FramePath ePath;
    uint32_t u32Needs;   /* kFrameCpu bits that the CPU must have */
    RowFn pfnCopy;       /* n bytes from s to d */
    RowFn pfnSwap;       /* d[2k] = s[2k + 1], d[2k + 1] = s[2k] over n (even) bytes */
    RowFn pfnCopyStream; /* the same two with non-temporal stores, or null */
    RowFn pfnSwapStream;
    void (*pfnFence)(); /* orders the streaming stores, after the last one */
};

/* The paths of this build; later ones are preferred when the features allow them. */
constexpr PathOps kPaths[] = {
    {FramePath::Portable, 0, row::CopyPortable, row::SwapPortable, nullptr, nullptr, nullptr},
#if defined(__x86_64__)
    {FramePath::Sse2, kFrameCpuSse2, row::CopySse2, row::SwapSse2, row::CopyStreamSse2, row::SwapStreamSse2,
     row::FenceStreamStores},
    {FramePath::Avx2, kFrameCpuSse2 | kFrameCpuAvx2, row::CopyAvx2, row::SwapAvx2, row::CopyStreamAvx2,
     row::SwapStreamAvx2, row::FenceStreamStores},
#ifdef ZK_FRAME_REP_MOVSB
    /* Streaming stores beat rep movsb where they are taken at all: the rows of a large
     * picture go as on the vector path. */
    {FramePath::Erms, kFrameCpuSse2 | kFrameCpuErms, row::CopyErms, row::SwapSse2, row::CopyStreamSse2,
     row::SwapStreamSse2, row::FenceStreamStores},
    {FramePath::Avx2Erms, kFrameCpuSse2 | kFrameCpuAvx2 | kFrameCpuErms, row::CopyAvx2Erms, row::SwapAvx2,
     row::CopyStreamAvx2, row::SwapStreamAvx2, row::FenceStreamStores},
#endif
#elif defined(__aarch64__)
    {FramePath::Neon, kFrameCpuNeon, row::CopyNeon, row::SwapNeon, row::CopyStreamNeon, row::SwapStreamNeon,
     row::FenceStreamStores},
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

uint32_t CpuOwn()
{
    static const uint32_t u32Cpu = DetectCpu();
    return u32Cpu;
}

std::atomic<uint32_t> s_u32CpuMask{~0u};
std::atomic<uint64_t> s_u64StreamMin{kFrameStreamMinBytes};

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

const PathOps *Path()
{
    const PathOps *pstPath = s_pstPath.load(std::memory_order_acquire);
    if (pstPath != nullptr)
        return pstPath;
    // Threads that race here all choose the same path; a forced one is kept.
    const PathOps *pstBest = Best();
    if (s_pstPath.compare_exchange_strong(pstPath, pstBest, std::memory_order_acq_rel))
        return pstBest;
    return pstPath;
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
    return Path()->pfnCopyStream != nullptr && u64OutBytes >= s_u64StreamMin.load(std::memory_order_relaxed);
}

void SetFrameStreamMinBytes(uint64_t u64Bytes)
{
    s_u64StreamMin.store(u64Bytes, std::memory_order_relaxed);
}

uint64_t FrameStreamMinBytes()
{
    return s_u64StreamMin.load(std::memory_order_relaxed);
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
    const bool bStream =
        pstPath->pfnCopyStream != nullptr && h * w + h * w / 2 >= s_u64StreamMin.load(std::memory_order_relaxed);
    const RowFn pfnCopy = bStream ? pstPath->pfnCopyStream : pstPath->pfnCopy;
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
