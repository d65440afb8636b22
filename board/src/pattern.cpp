/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The slave simulator's test picture (colour bars, frame number blocks and
 * digits, a moving box) and the reader of its frame number.
 *
 * Drawing works on whole rows and rectangles so a 1920x1080 picture costs
 * little more than a copy: the bars are one luma row and one chroma row
 * repeated, everything else is a clipped rectangle on top. A rectangle covers
 * the chroma pairs whose left pixel, on an even row, lies inside it.
 */
#include "zkboard/pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zkboard {
namespace {

struct Yuv {
    uint8_t y, u, v;
};

// 75% bars, BT.601 limited range: white, yellow, cyan, green, magenta, red, blue.
constexpr Yuv kBars[7] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
constexpr Yuv kWhite = {235, 128, 128};
constexpr Yuv kBlack = {16, 128, 128};
constexpr int kBits = 32;
// A block pair reads as a bit only when the two rows differ this much.
constexpr int kMinContrast = 100;

// 3x5 digits, one row per entry, bit 2 the left column.
constexpr uint8_t kFont[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

struct Geometry {
    int bw = 0, bh = 0; // frame number block size
    bool blocks = false;
    int digit_scale = 1, digit_x = 0, digit_y = 0;
    int box = 0;
};

Geometry geometry(int w, int h)
{
    Geometry g;
    g.bw = w / kBits;
    g.bh = std::max(2, h / 40);
    g.blocks = g.bw >= 1 && 3 * g.bh <= h;
    g.digit_scale = std::max(1, std::min(h / 90, w / 60));
    g.digit_x = g.bh;
    g.digit_y = 4 * g.bh;
    g.box = std::max(2, (std::min(w, h) / 8) & ~1);
    return g;
}

struct Picture {
    uint8_t *dst;
    int w, h, pitch;

    void fill(int x0, int y0, int x1, int y1, Yuv c) const
    {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, w);
        y1 = std::min(y1, h);
        if (x0 >= x1 || y0 >= y1)
            return;
        for (int y = y0; y < y1; ++y)
            std::memset(dst + std::size_t(y) * pitch + x0, c.y, std::size_t(x1 - x0));
        uint8_t *chroma = dst + std::size_t(h) * pitch;
        int i1 = std::min((y1 + 1) / 2, h / 2);
        int j0 = (x0 + 1) / 2, j1 = std::min((x1 + 1) / 2, w / 2);
        for (int i = (y0 + 1) / 2; i < i1; ++i) {
            uint8_t *row = chroma + std::size_t(i) * pitch;
            for (int j = j0; j < j1; ++j) {
                row[2 * j] = c.v;
                row[2 * j + 1] = c.u;
            }
        }
    }
};

// Position along a path that goes from 0 to range and back.
int bounce(uint64_t t, int range)
{
    if (range <= 0)
        return 0;
    uint64_t period = 2 * uint64_t(range);
    auto m = static_cast<int>(t % period);
    return m <= range ? m : static_cast<int>(period) - m;
}

void draw_bars(const Picture &p)
{
    std::vector<uint8_t> luma(std::size_t(p.w)), chroma(std::size_t(p.w), 128);
    for (int x = 0; x < p.w; ++x)
        luma[x] = kBars[int64_t(x) * 7 / p.w].y;
    for (int j = 0; j < p.w / 2; ++j) {
        const Yuv &c = kBars[int64_t(2 * j) * 7 / p.w];
        chroma[2 * j] = c.v;
        chroma[2 * j + 1] = c.u;
    }
    for (int y = 0; y < p.h; ++y)
        std::memcpy(p.dst + std::size_t(y) * p.pitch, luma.data(), luma.size());
    uint8_t *base = p.dst + std::size_t(p.h) * p.pitch;
    for (int i = 0; i < p.h / 2; ++i)
        std::memcpy(base + std::size_t(i) * p.pitch, chroma.data(), chroma.size());
}

void draw_digits(const Picture &p, const Geometry &g, uint32_t frame_no)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", frame_no);
    int s = g.digit_scale, x = g.digit_x, y = g.digit_y;
    p.fill(x - s, y - s, x + n * 4 * s, y + 6 * s, kBlack);
    for (int k = 0; k < n; ++k) {
        const uint8_t *glyph = kFont[text[k] - '0'];
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c)
                if (glyph[r] & (4 >> c)) {
                    int gx = x + (k * 4 + c) * s, gy = y + r * s;
                    p.fill(gx, gy, gx + s, gy + s, kWhite);
                }
    }
}

void draw_blocks(const Picture &p, const Geometry &g, uint32_t frame_no)
{
    for (int i = 0; i < kBits; ++i) {
        bool bit = (frame_no >> (kBits - 1 - i)) & 1u;
        int x0 = i * g.bw, x1 = x0 + g.bw;
        p.fill(x0, g.bh, x1, 2 * g.bh, bit ? kWhite : kBlack);
        p.fill(x0, 2 * g.bh, x1, 3 * g.bh, bit ? kBlack : kWhite);
    }
}

} // namespace

void render_test_pattern(uint32_t frame_no, int w, int h, int pitch, uint8_t *dst)
{
    if (dst == nullptr || w <= 0 || h <= 0 || pitch < w)
        return;
    Picture p{dst, w, h, pitch};
    Geometry g = geometry(w, h);
    draw_bars(p);
    int bx = bounce(uint64_t(frame_no) * std::max(1, w / 90), w - g.box);
    int by = h / 2 + bounce(uint64_t(frame_no) * std::max(1, h / 120), h - h / 2 - g.box);
    p.fill(bx, by, bx + g.box, by + g.box, kBlack);
    draw_digits(p, g, frame_no);
    // Last, so nothing drawn above can damage the number.
    if (g.blocks)
        draw_blocks(p, g, frame_no);
}

std::optional<uint32_t> decode_frame_number(const uint8_t *luma, int width, int height, int pitch)
{
    if (luma == nullptr || width <= 0 || height <= 0 || pitch < width)
        return std::nullopt;
    Geometry g = geometry(width, height);
    if (!g.blocks)
        return std::nullopt;
    const uint8_t *upper = luma + std::size_t(g.bh + g.bh / 2) * pitch;
    const uint8_t *lower = luma + std::size_t(2 * g.bh + g.bh / 2) * pitch;
    uint32_t v = 0;
    for (int i = 0; i < kBits; ++i) {
        int x = i * g.bw + g.bw / 2;
        int a = upper[x], b = lower[x];
        if (std::abs(a - b) < kMinContrast)
            return std::nullopt;
        v = (v << 1) | (a > b ? 1u : 0u);
    }
    return v;
}

std::optional<uint32_t> decode_frame_number(const uint8_t *nv12, int width, int height)
{
    return decode_frame_number(nv12, width, height, width);
}

} // namespace zkboard
