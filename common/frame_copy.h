/*
 * The picture copy of the frame read: luma rows packed to the picture width,
 * chroma pairs swapped on the way (the slave writes V,U; callers get NV12).
 * Internal to the library; the frame benchmark compiles it into itself.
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

/* Bytes FrameCopy writes from pu8Dst on: height x width x 3 / 2, as the reported length. */
int64_t FrameOutputLength(int32_t s32Width, int32_t s32Height);

/*
 * Copies one picture from the frame buffer pu8Src (rows s32Pitch bytes apart) into
 * pu8Dst packed to s32Width. With pitch == width the luma plane is one block and the
 * chroma swap runs over (height x width) / 4 pairs in one pass; otherwise every luma
 * row is copied and each of the height / 2 chroma rows swaps width / 2 pairs (the
 * last byte of an odd-width chroma row is left as it was). The geometry must have
 * passed FrameSourceExtent; source and destination must not overlap.
 */
void FrameCopy(const uint8_t *pu8Src, int32_t s32Pitch, uint8_t *pu8Dst, int32_t s32Width, int32_t s32Height);

/* dst[2k] = src[2k + 1], dst[2k + 1] = src[2k] for k < u64Pairs. */
void SwapChromaPairs(const uint8_t *pu8Src, uint8_t *pu8Dst, uint64_t u64Pairs);

} // namespace zk

#endif /* ZK_FRAME_COPY_H */
