/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Where the slave simulator's pictures come from: one small interface, so a
 * recorded clip or a file can stand in for the test pattern later.
 */
#ifndef ZKSLAVE_FRAME_SOURCE_H
#define ZKSLAVE_FRAME_SOURCE_H

#include <cstdint>
#include <memory>

namespace zkslave {

struct FrameSource {
    virtual ~FrameSource() = default;
    /* Writes picture frame_no of size w x h at bus_dst in the frame buffer layout:
     * h luma rows, then h / 2 chroma rows of V,U pairs, every row `pitch` bytes apart. */
    virtual void render(uint32_t frame_no, int w, int h, int pitch, uint8_t *bus_dst) = 0;
};

/* The board's test pattern (zkboard/pattern.h): colour bars, the frame number, a moving box. */
struct TestPattern final : FrameSource {
    void render(uint32_t frame_no, int w, int h, int pitch, uint8_t *bus_dst) override;
};

std::unique_ptr<FrameSource> make_test_pattern();

} // namespace zkslave

#endif
