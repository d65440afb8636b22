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
 * The ways the copy can run. The best one that this build has and the CPU can run
 * is chosen at the first copy and kept; UseFramePath replaces it, for the tests
 * (which hold every path to the same bytes) and the benchmark.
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
/* True when this build has the path and the CPU can run it. */
bool FramePathAvailable(FramePath ePath);
/* The path that the first copy chooses. */
FramePath DefaultFramePath();
/* The path the copies take now. */
FramePath CurrentFramePath();
/* Makes every later copy take ePath: false, and nothing changes, when it is not available. */
bool UseFramePath(FramePath ePath);

} // namespace zk

#endif /* ZK_FRAME_COPY_H */
