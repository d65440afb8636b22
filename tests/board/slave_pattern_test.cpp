/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The slave simulator's test picture: bar colours, layout in a pitched frame
 * buffer, the frame number read back at many sizes, and pictures that carry
 * no number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zkboard/pattern.h"

namespace {

struct Frame {
    int w, h, pitch;
    std::vector<uint8_t> bytes;

    Frame(uint32_t no, int w_, int h_, int pitch_, uint8_t fill = 0x3C)
        : w(w_), h(h_), pitch(pitch_), bytes(std::size_t(h_ + h_ / 2) * pitch_, fill)
    {
        zkboard::render_test_pattern(no, w, h, pitch, bytes.data());
    }
    uint8_t y(int x, int r) const { return bytes[std::size_t(r) * pitch + x]; }
    // Chroma pair of pixel (x, r) as written: V first.
    uint8_t v(int x, int r) const { return bytes[std::size_t(h + r / 2) * pitch + (x / 2) * 2]; }
    uint8_t u(int x, int r) const { return bytes[std::size_t(h + r / 2) * pitch + (x / 2) * 2 + 1]; }

    // Packed, chroma as U,V: what the host library delivers.
    std::vector<uint8_t> nv12() const
    {
        std::vector<uint8_t> out(std::size_t(w) * h * 3 / 2, 0);
        for (int r = 0; r < h; ++r)
            std::memcpy(&out[std::size_t(r) * w], &bytes[std::size_t(r) * pitch], w);
        for (int i = 0; i < h / 2; ++i)
            for (int j = 0; j < w / 2; ++j) {
                out[std::size_t(w) * h + i * w + 2 * j] = bytes[std::size_t(h + i) * pitch + 2 * j + 1];
                out[std::size_t(w) * h + i * w + 2 * j + 1] = bytes[std::size_t(h + i) * pitch + 2 * j];
            }
        return out;
    }
};

// BT.601, limited range, from 75% RGB.
void bt601(double r, double g, double b, int &y, int &u, int &v)
{
    y = static_cast<int>(std::lround(16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b)));
    u = static_cast<int>(std::lround(128 + 224 * (-0.168736 * r - 0.331264 * g + 0.5 * b)));
    v = static_cast<int>(std::lround(128 + 224 * (0.5 * r - 0.418688 * g - 0.081312 * b)));
}

TEST(TestPattern, ClassicBarsInBt601)
{
    const int w = 1400, h = 720;
    Frame f(0, w, h, w);
    struct Bar {
        const char *name;
        double r, g, b;
    } bars[] = {{"white", .75, .75, .75}, {"yellow", .75, .75, 0}, {"cyan", 0, .75, .75}, {"green", 0, .75, 0},
                {"magenta", .75, 0, .75}, {"red", .75, 0, 0},      {"blue", 0, 0, .75}};
    const int row = h / 2 - 10; // between the digits and the box's band
    for (int k = 0; k < 7; ++k) {
        int y, u, v;
        bt601(bars[k].r, bars[k].g, bars[k].b, y, u, v);
        int x = k * 200 + 100; // middle of bar k
        EXPECT_EQ(f.y(x, row), y) << bars[k].name;
        EXPECT_EQ(f.u(x, row), u) << bars[k].name;
        EXPECT_EQ(f.v(x, row), v) << bars[k].name;
    }
    // Bars are vertical: the bottom row below the box's reach has the same colours.
    EXPECT_EQ(f.y(1300, h - 1), f.y(1300, row));
}

TEST(TestPattern, LayoutInAPitchedBuffer)
{
    for (int w : {64, 65, 321, 1280}) {
        const int h = 49, pitch = w + 37;
        Frame f(12345, w, h, pitch, 0x3C);
        for (int r = 0; r < h + h / 2; ++r)
            for (int x = w; x < pitch; ++x)
                ASSERT_EQ(f.bytes[std::size_t(r) * pitch + x], 0x3C) << "w " << w << " row " << r << " pad " << x;
        if (w % 2 == 1) {
            for (int i = 0; i < h / 2; ++i)
                ASSERT_EQ(f.bytes[std::size_t(h + i) * pitch + w - 1], 128) << "w " << w << " chroma row " << i;
        }
        // Same picture whatever the pitch.
        Frame packed(12345, w, h, w);
        for (int r = 0; r < h + h / 2; ++r)
            ASSERT_EQ(std::memcmp(&f.bytes[std::size_t(r) * pitch], &packed.bytes[std::size_t(r) * w], w), 0)
                << "w " << w << " row " << r;
    }
}

TEST(TestPattern, NothingDrawnForBadArguments)
{
    std::vector<uint8_t> buf(4096, 0x77);
    zkboard::render_test_pattern(1, 64, 32, 63, buf.data()); // pitch below the width
    zkboard::render_test_pattern(1, 0, 32, 64, buf.data());
    zkboard::render_test_pattern(1, 64, -2, 64, buf.data());
    zkboard::render_test_pattern(1, 64, 32, 64, nullptr);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0x77);
}

TEST(TestPattern, FrameNumberReadsBackAtManySizes)
{
    struct Case {
        int w, h;
        uint32_t n;
    } cases[] = {{1280, 720, 0},
                 {1920, 1080, 1},
                 {3840, 2160, 0x80000000u},
                 {640, 480, 255},
                 {322, 181, 0xFFFFFFFFu},
                 {1281, 721, 0x5A5AA5A5u},
                 {64, 48, 987654321u},
                 {33, 7, 2},
                 {32, 6, 0xFFFFFFFEu},
                 {32, 6, 1}};
    for (const Case &c : cases) {
        Frame f(c.n, c.w, c.h, c.w + 3);
        auto packed = f.nv12();
        EXPECT_EQ(zkboard::decode_frame_number(packed.data(), c.w, c.h), c.n) << c.w << "x" << c.h;
        EXPECT_EQ(zkboard::decode_frame_number(f.bytes.data(), c.w, c.h, c.w + 3), c.n) << c.w << "x" << c.h;
    }
}

TEST(TestPattern, NoNumberWithoutThePattern)
{
    std::vector<uint8_t> black(1280 * 1080, 0), grey(1280 * 1080, 128);
    EXPECT_FALSE(zkboard::decode_frame_number(black.data(), 1280, 720));
    EXPECT_FALSE(zkboard::decode_frame_number(grey.data(), 1280, 720));
    // Too small for the blocks: bars and box only, and nothing to read.
    Frame narrow(7, 31, 40, 31), flat(7, 64, 5, 64);
    EXPECT_FALSE(zkboard::decode_frame_number(narrow.bytes.data(), 31, 40));
    EXPECT_FALSE(zkboard::decode_frame_number(flat.bytes.data(), 64, 5));
    // A damaged block pair.
    Frame f(99, 640, 360, 640);
    auto packed = f.nv12();
    const int bh = 360 / 40, bw = 640 / 32;
    for (int r = 2 * bh; r < 3 * bh; ++r)
        std::memset(&packed[std::size_t(r) * 640 + 5 * bw], packed[std::size_t(bh + bh / 2) * 640 + 5 * bw], bw);
    EXPECT_FALSE(zkboard::decode_frame_number(packed.data(), 640, 360));
    EXPECT_FALSE(zkboard::decode_frame_number(nullptr, 640, 360));
}

TEST(TestPattern, PicturesChangeFromFrameToFrame)
{
    // The box moves and the number changes: consecutive pictures differ below the number
    // blocks too, so a person sees motion.
    Frame a(10, 1280, 720, 1280), b(11, 1280, 720, 1280);
    std::size_t lower_diff = 0;
    for (int r = 360; r < 720; ++r)
        for (int x = 0; x < 1280; ++x)
            lower_diff += a.y(x, r) != b.y(x, r);
    EXPECT_GT(lower_diff, 100u);
    // The same frame number draws the same picture.
    Frame again(10, 1280, 720, 1280);
    EXPECT_EQ(a.bytes, again.bytes);
}

} // namespace
