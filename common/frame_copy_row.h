/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The row kernels of the picture copy, one file per architecture as libyuv
 * cuts them: frame_copy_portable.cpp (every machine), frame_copy_x86.cpp
 * (SSE2, AVX2, rep movsb, streaming stores) and frame_copy_neon.cpp
 * (AArch64). frame_copy.cpp holds the geometry, the table of paths and the
 * chooser, and is the only user of this header.
 *
 * Every kernel has the same form: n bytes from s to d, which do not overlap.
 * A copy moves them as they are; a swap writes d[2k] = s[2k + 1] and
 * d[2k + 1] = s[2k] over an even n. The streaming kernels write d with
 * non-temporal stores, which pass the caches by: their stores are ordered
 * for other threads only after FenceStreamStores.
 */
#ifndef ZK_FRAME_COPY_ROW_H
#define ZK_FRAME_COPY_ROW_H

#include <cstdint>
#include <cstring>

namespace zk::row {

typedef void (*RowFn)(const uint8_t *s, uint8_t *d, uint64_t n);

/* ---- every machine (frame_copy_portable.cpp) ---- */
void CopyPortable(const uint8_t *s, uint8_t *d, uint64_t n);
/* Also the short rows of the vector kernels: 8 bytes (four pairs) at a time, then single pairs. */
void SwapPortable(const uint8_t *s, uint8_t *d, uint64_t n);

#if defined(__x86_64__)
/* ---- x86-64 (frame_copy_x86.cpp) ---- */
void CopySse2(const uint8_t *s, uint8_t *d, uint64_t n);
void SwapSse2(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyAvx2(const uint8_t *s, uint8_t *d, uint64_t n);
void SwapAvx2(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyStreamSse2(const uint8_t *s, uint8_t *d, uint64_t n);
void SwapStreamSse2(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyStreamAvx2(const uint8_t *s, uint8_t *d, uint64_t n);
void SwapStreamAvx2(const uint8_t *s, uint8_t *d, uint64_t n);
void FenceStreamStores();
/* What this CPU has, as the kFrameCpu bits of frame_copy.h. */
uint32_t DetectCpuX86();
/* The sanitizers see no inline assembly, so their builds have no rep movsb path. */
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZK_FRAME_REP_MOVSB 1
/* rep movsb from 512 bytes on, shorter rows by the SSE2 or AVX2 loop; the NoAlias
 * forms take the loop at the distances of RepMovsbAliases too. */
void CopyErms(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyAvx2Erms(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyErmsNoAlias(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyAvx2ErmsNoAlias(const uint8_t *s, uint8_t *d, uint64_t n);
/* True when the Erms kernels (bNoAlias: the NoAlias ones) move these n bytes by rep movsb. */
bool TakesRepMovsb(bool bNoAlias, const uint8_t *s, const uint8_t *d, uint64_t n);
/* The fastest of a few copies of kRepMovsbProbeBytes at a distance of 16 bytes modulo
 * a page, by rep movsb and by pfnVector, in nanoseconds; false when no memory could be
 * had for it. */
bool MeasureRepMovsbAtAlias(RowFn pfnVector, uint64_t *pu64RepNs, uint64_t *pu64VectorNs);
#endif
#elif defined(__aarch64__)
/* ---- AArch64 (frame_copy_neon.cpp) ---- */
void CopyNeon(const uint8_t *s, uint8_t *d, uint64_t n);
void SwapNeon(const uint8_t *s, uint8_t *d, uint64_t n);
void CopyStreamNeon(const uint8_t *s, uint8_t *d, uint64_t n);
void SwapStreamNeon(const uint8_t *s, uint8_t *d, uint64_t n);
void FenceStreamStores();
#endif

/*
 * The loops that the vector kernels share.
 *
 * The swap: four vectors per step (all loaded before any is stored, so more reads are in
 * flight), then single vectors, then one vector ending at n. n is even and at least one
 * vector, so the last vector starts on a pair (the bytes it repeats get the same values
 * again). A swap is one instruction per vector (pshufb, rev16) where the machine has one:
 * fewer instructions per byte keep more loads in flight, which is what a cold source needs.
 */
#define ZK_SWAP_LOOP(VEC_T, BYTES, LOAD, OP, STORE) \
    do { \
        uint64_t i = 0; \
        for (; i + 4 * (BYTES) <= n; i += 4 * (BYTES)) { \
            VEC_T a = LOAD(s + i), b = LOAD(s + i + (BYTES)); \
            VEC_T c = LOAD(s + i + 2 * (BYTES)), e = LOAD(s + i + 3 * (BYTES)); \
            STORE(d + i, OP(a)); \
            STORE(d + i + (BYTES), OP(b)); \
            STORE(d + i + 2 * (BYTES), OP(c)); \
            STORE(d + i + 3 * (BYTES), OP(e)); \
        } \
        for (; i + (BYTES) <= n; i += (BYTES)) \
            STORE(d + i, OP(LOAD(s + i))); \
        if (i < n) \
            STORE(d + n - (BYTES), OP(LOAD(s + n - (BYTES)))); \
    } while (0)

/* Plain copies in the compiler's own vectors, as wide as the function's target allows:
 * four vectors per step, then single ones, then one ending at n (shorter rows by memcpy). */
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

#define ZK_COPY_VEC(VEC_T, at) \
    do { \
        VEC_T v; \
        std::memcpy(&v, s + (at), sizeof v); \
        std::memcpy(d + (at), &v, sizeof v); \
    } while (0)
#define ZK_COPY_LOOP(VEC_T) \
    do { \
        constexpr uint64_t kVec = sizeof(VEC_T); \
        if (n < kVec) { \
            std::memcpy(d, s, n); \
            return; \
        } \
        uint64_t i = 0; \
        for (; i + 4 * kVec <= n; i += 4 * kVec) { \
            ZK_COPY_VEC(VEC_T, i); \
            ZK_COPY_VEC(VEC_T, i + kVec); \
            ZK_COPY_VEC(VEC_T, i + 2 * kVec); \
            ZK_COPY_VEC(VEC_T, i + 3 * kVec); \
        } \
        for (; i + kVec <= n; i += kVec) \
            ZK_COPY_VEC(VEC_T, i); \
        if (i < n) \
            ZK_COPY_VEC(VEC_T, n - kVec); \
    } while (0)

/*
 * The streaming loops: one ordinary vector store at d (the head up to the first aligned
 * place of d), then aligned non-temporal stores of four, then of one vector, then one
 * ordinary vector ending at n. Rows shorter than four vectors, and swaps whose d is not on
 * a pair (an odd d would put the aligned vectors across the pairs), take CACHED instead.
 */
#define ZK_STREAM_LOOP(VEC_T, BYTES, LOAD, OP, STORE, STREAM, CACHED, PAIRED) \
    do { \
        if (n < 4 * (BYTES) || ((PAIRED) && (reinterpret_cast<uintptr_t>(d) & 1) != 0)) { \
            CACHED(s, d, n); \
            return; \
        } \
        STORE(d, OP(LOAD(s))); \
        uint64_t i = ((BYTES) - (reinterpret_cast<uintptr_t>(d) & ((BYTES)-1))) & ((BYTES)-1); \
        for (; i + 4 * (BYTES) <= n; i += 4 * (BYTES)) { \
            VEC_T a = LOAD(s + i), b = LOAD(s + i + (BYTES)); \
            VEC_T c = LOAD(s + i + 2 * (BYTES)), e = LOAD(s + i + 3 * (BYTES)); \
            STREAM(d + i, OP(a)); \
            STREAM(d + i + (BYTES), OP(b)); \
            STREAM(d + i + 2 * (BYTES), OP(c)); \
            STREAM(d + i + 3 * (BYTES), OP(e)); \
        } \
        for (; i + (BYTES) <= n; i += (BYTES)) \
            STREAM(d + i, OP(LOAD(s + i))); \
        if (i < n) \
            STORE(d + n - (BYTES), OP(LOAD(s + n - (BYTES)))); \
    } while (0)

} // namespace zk::row

#endif /* ZK_FRAME_COPY_ROW_H */
