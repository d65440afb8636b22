/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The test pattern as the slave simulator's default picture source. */
#include "zkslave/frame_source.h"

#include "zkboard/pattern.h"

namespace zkslave {

void TestPattern::render(uint32_t frame_no, int w, int h, int pitch, uint8_t *bus_dst)
{
    zkboard::render_test_pattern(frame_no, w, h, pitch, bus_dst);
}

std::unique_ptr<FrameSource> make_test_pattern()
{
    return std::make_unique<TestPattern>();
}

} // namespace zkslave
