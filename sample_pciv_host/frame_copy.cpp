/*
 * The picture copy of the frame read and the geometry checks that keep it
 * inside the frame buffer and the caller's buffer.
 *
 * The source is a DMA buffer, where narrow reads are slow: luma goes through
 * memcpy (one block when the picture is contiguous), and the chroma swap reads
 * and writes 32 bytes at a time as sixteen 16-bit lanes rotated by 8 bits, which
 * the compiler turns into SSE2/AVX2 or NEON. A row's leftover bytes are done by
 * one overlapping vector ending at the row's end (the pairs it repeats get the
 * same bytes again), or by 8- and 2-byte steps for rows shorter than a vector.
 */
#include "frame_copy.h"

#include <cstring>

namespace zk {

namespace {

typedef uint16_t U16x16 __attribute__((vector_size(32)));
typedef uint64_t U64x1;

constexpr uint64_t kVecBytes = sizeof(U16x16);

/* One vector of pairs; pointers only, so no vector value crosses a call boundary. */
inline __attribute__((always_inline)) void SwapVec(const uint8_t *__restrict s, uint8_t *__restrict d)
{
    U16x16 v;
    std::memcpy(&v, s, sizeof v);
    v = (v << 8) | (v >> 8);
    std::memcpy(d, &v, sizeof v);
}

/* Rows shorter than one vector: 8 bytes (four pairs) at a time, then single pairs. */
inline void SwapShort(const uint8_t *s, uint8_t *d, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        U64x1 v;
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

/* n is even. On x86-64 an AVX2 clone is picked at load time where the CPU has it. */
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
void SwapBytes(const uint8_t *__restrict s, uint8_t *__restrict d, uint64_t n)
{
    if (n < kVecBytes) {
        SwapShort(s, d, n);
        return;
    }
    uint64_t i = 0;
    for (; i + 4 * kVecBytes <= n; i += 4 * kVecBytes) {
        SwapVec(s + i, d + i);
        SwapVec(s + i + kVecBytes, d + i + kVecBytes);
        SwapVec(s + i + 2 * kVecBytes, d + i + 2 * kVecBytes);
        SwapVec(s + i + 3 * kVecBytes, d + i + 3 * kVecBytes);
    }
    for (; i + kVecBytes <= n; i += kVecBytes)
        SwapVec(s + i, d + i);
    if (i < n)
        SwapVec(s + n - kVecBytes, d + n - kVecBytes);
}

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
        std::memcpy(pu8Dst, pu8Src, h * w);
        SwapBytes(pu8SrcC, pu8DstC, 2 * ((h * w) / 4));
        return;
    }
    for (uint64_t r = 0; r < h; r++)
        std::memcpy(pu8Dst + r * w, pu8Src + r * pitch, w);
    const uint64_t rowBytes = 2 * (w / 2);
    for (uint64_t i = 0; i < h / 2; i++)
        SwapBytes(pu8SrcC + i * pitch, pu8DstC + i * w, rowBytes);
}

} // namespace zk
