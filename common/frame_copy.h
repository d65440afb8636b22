/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The picture copy of the frame read: luma rows packed to the picture width,
 * chroma pairs swapped on the way (the slave writes V,U; callers get NV12).
 * Internal to the library; the frame benchmark and the tests use it too.
 */
#ifndef ZK_FRAME_COPY_H
#define ZK_FRAME_COPY_H

#include <cstdint>

namespace zk {

/* Bytes from the start of the frame buffer that FrameCopy reads for this picture
 * (0 when it reads nothing), or -1 when the geometry is not one FrameCopy accepts:
 * a negative width, height or pitch, or a pitch below the width. 64-bit throughout,
 * so no cached size or pitch can wrap it. */
int64_t FrameSourceExtent(int32_t s32Width, int32_t s32Height, int32_t s32Pitch);

/*
 * Copies one picture from the frame buffer pu8Src (rows s32Pitch bytes apart) into
 * pu8Dst packed to s32Width. With pitch == width the luma plane is one block and the
 * chroma swap runs over (height x width) / 4 pairs in one pass; otherwise every luma
 * row is copied and each of the height / 2 chroma rows swaps width / 2 pairs (the
 * last byte of an odd-width chroma row is left as it was). The geometry must have
 * passed FrameSourceExtent; source and destination must not overlap.
 */
void FrameCopy(const uint8_t *pu8Src, int32_t s32Pitch, uint8_t *pu8Dst, int32_t s32Width, int32_t s32Height);

/*
 * The ways the copy can run. The chooser takes the best one that this build has and
 * the CPU features in force allow, at the first copy, and keeps it; UseFramePath
 * replaces it, for the tests (which hold every path to the same bytes) and the
 * benchmark.
 */
enum class FramePath : uint8_t {
    Portable, /* memcpy and 8-byte swaps: every machine */
    Sse2,     /* 16-byte vectors (x86-64) */
    Avx2,     /* 32-byte vectors (x86-64 with AVX2) */
    Erms,     /* luma rows of 512 bytes and more by rep movsb, the rest as Sse2 (x86-64 with ERMS) */
    Avx2Erms, /* the same, the rest as Avx2 */
    Neon,     /* NEON rev16 swaps, 32-byte copies (AArch64) */
};
inline constexpr int kFramePathCount = 6;

/* The path's name as the benchmark and the tests print it. */
const char *FramePathName(FramePath ePath);
/* True when this build has the path and the CPU features in force allow it. */
bool FramePathAvailable(FramePath ePath);
/* The path that the chooser takes under the CPU features in force. */
FramePath DefaultFramePath();
/* The path the copies take now. */
FramePath CurrentFramePath();
/* Makes every later copy take ePath: false, and nothing changes, when it is not available. */
bool UseFramePath(FramePath ePath);

/*
 * The CPU features the chooser goes by, as libyuv's CPU flags: what the CPU has, less
 * what a mask takes away, so that a test sees the choice a CPU without AVX2 or ERMS
 * would make. The portable path needs none of them.
 */
inline constexpr uint32_t kFrameCpuSse2 = 1u << 0;
inline constexpr uint32_t kFrameCpuAvx2 = 1u << 1;
inline constexpr uint32_t kFrameCpuErms = 1u << 2;
inline constexpr uint32_t kFrameCpuNeon = 1u << 3;
/* The features in force: the CPU's own, ANDed with the mask. */
uint32_t FrameCpuFeatures();
/* Keeps only the features in u32Enable (~0u gives every one back) and lets the next copy
 * choose its path anew (a path that UseFramePath forced is given up). Returns the
 * features now in force. */
uint32_t MaskFrameCpuFeatures(uint32_t u32Enable);

/*
 * Pictures of at least this many output bytes are written with non-temporal stores, on
 * the paths that have them (all but the portable one): such a picture does not stay in
 * the caches anyway, and stores that pass them by save the reads of the destination's
 * lines. Smaller pictures, where cached stores win, never take them.
 */
inline constexpr uint64_t kFrameStreamMinBytes = 2u << 20;
/* True when the path has a streaming form. */
bool FramePathStreams(FramePath ePath);
/* True when a copy of u64OutBytes output bytes takes the streaming form of its path. */
bool FrameCopyStreams(uint64_t u64OutBytes);
/* Replaces kFrameStreamMinBytes, for the tests (0: every picture streams, UINT64_MAX:
 * none does) and the benchmark; kFrameStreamMinBytes puts it back. */
void SetFrameStreamMinBytes(uint64_t u64Bytes);
/* The size in force. */
uint64_t FrameStreamMinBytes();

} // namespace zk

#endif /* ZK_FRAME_COPY_H */
