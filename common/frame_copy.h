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

/* The path's name as the benchmark, the tests and the setting's echo print it. */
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
 * what the user's setting (ZKPCIV_FRAME_COPY, below) and a mask take away, so that a
 * test sees the choice a CPU without AVX2 or ERMS would make. The portable path needs
 * none of them.
 */
inline constexpr uint32_t kFrameCpuSse2 = 1u << 0;
inline constexpr uint32_t kFrameCpuAvx2 = 1u << 1;
inline constexpr uint32_t kFrameCpuErms = 1u << 2;
inline constexpr uint32_t kFrameCpuNeon = 1u << 3;
/* The features in force: the CPU's own less the setting's, ANDed with the mask. */
uint32_t FrameCpuFeatures();
/* Keeps only the features in u32Enable (~0u gives back every one the setting left) and
 * lets the next copy choose its path anew (a path that UseFramePath forced is given up).
 * Returns the features now in force. */
uint32_t MaskFrameCpuFeatures(uint32_t u32Enable);

/*
 * rep movsb, on the paths that take it, slows by several times on some CPUs when the
 * destination starts just past the source modulo a page: (dst - src) mod 4096 from 1
 * to 63, where the string engine's stores alias the loads still to come. A malloc'd
 * buffer (16 bytes past a page) against the page-aligned frame buffer is exactly that.
 * How much it slows there is the string engine's own and no feature bit tells it (fast
 * short moves, FSRM, do not: the AMD EPYC with FSRM that this was measured on is 13
 * times slower there, 20 times on 16 KiB). So the copy measures it once, at the first
 * copy that could take rep movsb: rep movsb and the path's vector loop each copy
 * kRepMovsbProbeBytes within the L2 cache to a destination 16 bytes past the source
 * modulo a page, a few times in turn, and the fastest time of each is kept (some tens
 * of microseconds in all). Where rep movsb is clearly the slower (RepMovsbSlowAtAlias),
 * copies at such distances take the path's vector loop; 0 (both page-aligned) and
 * distances from 64 on keep rep movsb. Where nothing could be measured, the vector
 * loop is taken there too.
 */
inline constexpr uint64_t kRepMovsbAliasBand = 64;
inline constexpr uint64_t kRepMovsbProbeBytes = 16u << 10;
inline bool RepMovsbAliases(const uint8_t *pu8Src, const uint8_t *pu8Dst)
{
    const uint64_t u64Dist = (reinterpret_cast<uintptr_t>(pu8Dst) - reinterpret_cast<uintptr_t>(pu8Src)) & 4095u;
    return u64Dist != 0 && u64Dist < kRepMovsbAliasBand;
}
/* The measurement's answer from the fastest times of rep movsb and of the vector loop at
 * the aliasing distance: rep movsb is the slower by more than an eighth (near ties keep
 * it, as they keep it everywhere else). A pure function, for the tests. */
inline bool RepMovsbSlowAtAlias(uint64_t u64RepNs, uint64_t u64VectorNs)
{
    return u64RepNs > u64VectorNs + u64VectorNs / 8;
}
/* Whether a luma copy of u64Bytes from pu8Src to pu8Dst goes by rep movsb on a path that
 * has it, given the measurement's answer (bSlowAtAlias): rows of 512 bytes and more, and
 * not at an aliasing distance where rep movsb is slow there. A pure function. */
bool RepMovsbTakes(bool bSlowAtAlias, const uint8_t *pu8Src, const uint8_t *pu8Dst, uint64_t u64Bytes);
/* True when a cached luma copy of u64Bytes from pu8Src to pu8Dst goes by rep movsb on
 * the path in force (the path, the length, the relative alignment and the measurement
 * allowing). */
bool FrameCopyTakesRepMovsb(const uint8_t *pu8Src, const uint8_t *pu8Dst, uint64_t u64Bytes);
/* The answer in force for the paths with rep movsb: 1 when rep movsb is slow at the
 * aliasing distances on this CPU (or could not be measured), 0 when it is not. Measured
 * at the first need and kept; 0 or 1 replaces it, for the tests and the benchmark, and
 * -1 measures anew at the next need. */
int8_t FrameRepMovsbSlowAtAlias();
void SetFrameRepMovsbSlowAtAlias(int8_t s8Slow);

/*
 * Pictures of at least a third of the last-level cache (the cache that the other cores,
 * the consumer's included, share) are written with non-temporal stores,
 * on the paths that have them (all but the portable one): the source, the destination
 * and what the consumer makes of the picture (an encoder's or a converter's output, a
 * file's pages), each about the picture's size, are what the cache must hold for the
 * consumer to find the picture there. Where they do not fit, the consumer would find
 * it in memory anyway, and stores that pass the cache by save the reads of the
 * destination's lines. A smaller picture stays in the cache for the code that reads it
 * next, and a caller's buffer that is reused stays there between pictures. Measured on
 * a 32 MiB L3 (bench_frame, three runs): a 4K picture then converted to I420 or written
 * to a file costs up to 21% less streamed, one read by a checksum alone 3-9% more
 * (10-19% less once the caller's buffer has left the cache); a 1440p one, whose three
 * pictures fit, up to 37% more streamed while the caller's buffer stays in the cache.
 *
 * The size comes from the machine's cache topology in sysfs. Where no size can be read,
 * kFrameStreamFallbackBytes applies: a third of an 8 MiB cache.
 */
inline constexpr uint64_t kFrameStreamFallbackBytes = (8u << 20) / 3;
/* The threshold in output bytes for a last-level cache of u64CacheBytes (0: unknown,
 * the fallback); a pure function, for the tests. */
uint64_t FrameStreamMinForCache(uint64_t u64CacheBytes);
/* The largest data or unified cache listed under pszCacheDir (a sysfs directory like
 * /sys/devices/system/cpu/cpu0/cache, with index0, index1, ... each holding level, type
 * and size), in bytes; 0 when none can be read. */
uint64_t LastLevelCacheBytes(const char *pszCacheDir);
/* This machine's last-level cache as LastLevelCacheBytes reads it for cpu0 (read once). */
uint64_t MachineLastLevelCacheBytes();

/* True when the path has a streaming form. */
bool FramePathStreams(FramePath ePath);
/* True when a copy of u64OutBytes output bytes takes the streaming form of its path. */
bool FrameCopyStreams(uint64_t u64OutBytes);
/* Replaces the size in force, for the tests (0: every picture streams, UINT64_MAX: none
 * does) and the benchmark; DefaultFrameStreamMinBytes() puts it back. */
void SetFrameStreamMinBytes(uint64_t u64Bytes);
/* The size in force. */
uint64_t FrameStreamMinBytes();
/* The size the machine and the user's setting give. */
uint64_t DefaultFrameStreamMinBytes();

/*
 * The user's setting, read once from the environment at the first copy: the variable
 * ZKPCIV_FRAME_COPY holds words separated by commas or blanks, for diagnosis on a
 * board where nothing can be rebuilt (as libyuv's LIBYUV_DISABLE_*):
 *   noavx2, noerms, nosse2, noneon   the chooser acts as on a CPU without the feature
 *   portable                         no feature at all: memcpy and 8-byte swaps
 *   stream, nostream                 non-temporal stores for every picture, or none
 *   show                             one line on standard error at the first copy:
 *                                    "zkpciv: frame copy PATH, streaming ..."
 * Unknown words are named on standard error and otherwise ignored.
 */
inline constexpr char kFrameCopySetting[] = "ZKPCIV_FRAME_COPY";
/* What a setting's text asks for. */
struct FRAME_COPY_SETTING_S {
    uint32_t u32CpuMask; /* the features it leaves (~0u: all) */
    int8_t s8Stream;     /* 1: every picture streams, -1: none does, 0: by size */
    bool bShow;          /* print the chosen path at the first copy */
    uint32_t u32Unknown; /* words that it does not know */
};
/* The setting's text parsed (NULL: no setting); a pure function, for the tests. */
FRAME_COPY_SETTING_S ParseFrameCopySetting(const char *pszText);
/* The line the setting's "show" prints (without its line end), for the path and the
 * streaming size in force, into pszBuf of u32Len bytes. */
void FrameCopyDescribe(char *pszBuf, uint32_t u32Len);

} // namespace zk

#endif /* ZK_FRAME_COPY_H */
