/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The slave simulator's test picture, for tests and tools that want to build
 * the expected picture themselves or read the frame number back.
 *
 * The picture: the seven classic 75% colour bars (BT.601, limited range) over
 * the whole picture, two rows of 32 blocks near the top that carry the frame
 * number (the upper row its bits from the most significant down, white for 1
 * and black for 0; the lower row the same bits inverted), the frame number in
 * decimal digits below them, and a black box that moves with the frame number
 * in the lower half. The blocks need a width of at least 32 and a height of at
 * least 6; smaller pictures carry bars and the box only.
 */
#ifndef ZKBOARD_PATTERN_H
#define ZKBOARD_PATTERN_H

#include <cstdint>
#include <optional>

#include "zkboard/api.h"

namespace zkboard {

/*
 * Draws picture `frame_no` of size w x h into dst as the slave writes it into the
 * host frame buffer: h luma rows starting every `pitch` bytes, then h / 2 chroma
 * rows (from dst + h * pitch, also every `pitch` bytes) of w / 2 byte pairs, V
 * first and U second; with an odd width the last byte of a chroma row is 128.
 * Bytes of a row beyond w are left as they are. Draws nothing when dst is null,
 * w or h is not positive, or pitch < w. The caller owns dst, which must hold
 * (h + h / 2) * pitch bytes.
 */
ZKB_API void render_test_pattern(uint32_t frame_no, int w, int h, int pitch, uint8_t *dst);

/*
 * Reads the frame number back from a packed picture as the host library delivers
 * it (luma rows of `width` bytes first; only the luma is read). nullopt when the
 * picture does not carry a frame number (no pattern, a damaged one, or a size
 * too small for the blocks).
 */
ZKB_API std::optional<uint32_t> decode_frame_number(const uint8_t *nv12, int width, int height);
/* The same for luma rows that start every `pitch` bytes (the frame buffer itself). */
ZKB_API std::optional<uint32_t> decode_frame_number(const uint8_t *luma, int width, int height, int pitch);

} // namespace zkboard

#endif /* ZKBOARD_PATTERN_H */
