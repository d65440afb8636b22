/*
 * Where the slave simulator's pictures come from: one small interface, so a
 * recorded clip or a file can stand in for the test pattern later.
 */
#ifndef ZKSLAVE_FRAME_SOURCE_H
#define ZKSLAVE_FRAME_SOURCE_H

#include <cstdint>
#include <memory>

#include "zkboard/pattern.h"

namespace zkslave {

struct FrameSource {
    virtual ~FrameSource() = default;
    /* Writes picture frame_no of size w x h at bus_dst in the frame buffer layout:
     * h luma rows, then h / 2 chroma rows of V,U pairs, every row `pitch` bytes apart. */
    virtual void render(uint32_t frame_no, int w, int h, int pitch, uint8_t *bus_dst) = 0;
};

struct TestPattern final : FrameSource {
    void render(uint32_t frame_no, int w, int h, int pitch, uint8_t *bus_dst) override
    {
        zkboard::render_test_pattern(frame_no, w, h, pitch, bus_dst);
    }
};

inline std::unique_ptr<FrameSource> make_test_pattern() { return std::make_unique<TestPattern>(); }

} // namespace zkslave

#endif
