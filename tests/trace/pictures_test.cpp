/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The pictures file of a recording: what the writer packs, the reader gives back
// byte for byte, for pictures that grow, shrink, repeat and change at random.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pictures.h"

namespace {

constexpr std::size_t kFrameBuffer = 24883200;

struct Picture {
    std::vector<uint8_t> bytes;
    std::size_t off;
};

std::vector<Picture> pictures()
{
    std::mt19937 rng(12);
    std::vector<Picture> v;
    v.push_back({std::vector<uint8_t>(1, 7), 0});
    v.push_back({std::vector<uint8_t>(100000, 0x80), 4096}); // grows; one long run after the first
    std::vector<uint8_t> p = v.back().bytes;
    p[0] = 1;
    p[50000] = 2;
    p[99999] = 3;
    v.push_back({p, 4096}); // three bytes changed: runs longer than 127 and than 65535
    std::vector<uint8_t> noise(4097);
    for (auto &b : noise)
        b = static_cast<uint8_t>(rng());
    v.push_back({noise, 0}); // shrinks, and nothing repeats
    v.push_back({noise, 0}); // the same again
    std::vector<uint8_t> odd(noise.begin(), noise.begin() + 129);
    odd[128] ^= 1;
    v.push_back({odd, 24883200 - 129});       // shrinks to an odd length; the last byte differs
    v.push_back({std::vector<uint8_t>(), 0}); // empty
    v.push_back({std::vector<uint8_t>(300, 9), 0});
    return v;
}

TEST(RecordedPictures, ReadBackAsWritten)
{
    char path[] = "/tmp/zkt-pictures-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    zktrace::PictureWriter w;
    auto in = pictures();
    for (std::size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(w.write(fd, in[i].bytes.data(), in[i].bytes.size(), in[i].off), static_cast<int64_t>(i));
    close(fd);

    zktrace::PictureReader r;
    ASSERT_TRUE(r.open(path, kFrameBuffer));
    unlink(path);
    for (std::size_t i = 0; i < in.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const uint8_t *bytes = nullptr;
        std::size_t len = 0, off = 0;
        ASSERT_TRUE(r.next(bytes, len, off, in[i].bytes.size())) << r.why();
        EXPECT_EQ(r.index(), static_cast<int64_t>(i));
        EXPECT_EQ(off, in[i].off);
        ASSERT_EQ(len, in[i].bytes.size());
        EXPECT_TRUE(std::equal(in[i].bytes.begin(), in[i].bytes.end(), bytes));
    }
    const uint8_t *bytes = nullptr;
    std::size_t len = 0, off = 0;
    EXPECT_FALSE(r.next(bytes, len, off, kFrameBuffer)) << "a picture past the last";
    EXPECT_STREQ(r.why(), "the pictures end after picture 8");
}

/* A pictures file of one header (magic, length, packed length, offset) and its
 * packed bytes, as a crafted recording may hold it. */
std::string crafted(uint32_t magic, uint32_t len, uint32_t packed, uint32_t off, const std::vector<uint8_t> &bytes)
{
    char path[] = "/tmp/zkt-crafted-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    uint32_t head[4] = {magic, len, packed, off}; // little-endian, as the host
    EXPECT_EQ(write(fd, head, sizeof head), 16);
    if (!bytes.empty()) {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
    return path;
}

// A crafted file cannot make the reader take more than the trace says a picture
// holds (the largest claim is 4 GiB of zeros in five packed bytes), nor put it
// outside the frame buffer; each refusal says why.
TEST(RecordedPictures, CraftedHeadersAreRefusedBeforeAnythingIsAllocated)
{
    const std::vector<uint8_t> all_zero_4g = {255, 0xf0, 0xff, 0xff, 0xff};
    struct Case {
        const char *name;
        uint32_t magic, len, packed, off;
        std::vector<uint8_t> bytes;
        std::size_t max_len;
        const char *why;
    } cases[] = {
        {"4 GiB claimed", zktrace::kPictureMagic, 0xfffffff0u, 5, 0, all_zero_4g, 1382400,
         "picture 1 says it holds 4294967280 bytes, where the trace has room for 1382400"},
        {"more than the trace's picture",
         zktrace::kPictureMagic,
         1382401,
         2,
         0,
         {128, 0},
         1382400,
         "picture 1 says it holds 1382401 bytes, where the trace has room for 1382400"},
        {"beyond the frame buffer",
         zktrace::kPictureMagic,
         4096,
         1,
         kFrameBuffer - 4095,
         {128},
         1382400,
         "picture 1 lies at 24879105..24883201, beyond the frame buffer of 24883200 bytes"},
        {"offset beyond the buffer",
         zktrace::kPictureMagic,
         0,
         0,
         0xffffffffu,
         {},
         1382400,
         "picture 1 lies at 4294967295..4294967295, beyond the frame buffer of 24883200 bytes"},
        {"packed beyond any packing",
         zktrace::kPictureMagic,
         16,
         0x7fffffffu,
         0,
         {},
         1382400,
         "picture 1 says it packs 16 bytes into 2147483647"},
        {"cut short", zktrace::kPictureMagic, 16, 17, 0, {16}, 1382400, "picture 1 is cut short"},
        {"damaged", zktrace::kPictureMagic, 16, 1, 0, {130}, 1382400, "picture 1 is damaged"},
        {"no header", 0x12345678u, 16, 1, 0, {143}, 1382400, "picture 1 has no header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = crafted(c.magic, c.len, c.packed, c.off, c.bytes);
        zktrace::PictureReader r;
        ASSERT_TRUE(r.open(path.c_str(), kFrameBuffer));
        unlink(path.c_str());
        const uint8_t *bytes = nullptr;
        std::size_t len = 0, off = 0;
        EXPECT_FALSE(r.next(bytes, len, off, c.max_len));
        EXPECT_STREQ(r.why(), c.why);
        EXPECT_EQ(r.index(), -1);
    }
}

TEST(RecordedPictures, RepeatedPicturePacksToAFewBytes)
{
    std::vector<uint8_t> a(1 << 20, 0x55), out(a.size() + a.size() / 128 + 8);
    EXPECT_LE(zktrace::pack_picture(a.data(), a.data(), a.size(), out.data()), 5u);
}

TEST(RecordedPictures, DamagedPackingIsRefused)
{
    std::vector<uint8_t> prev(10, 0);
    const uint8_t too_long[] = {200};     // 73 equal bytes where 10 are
    const uint8_t cut_literal[] = {5, 1}; // 6 bytes announced, 1 there
    const uint8_t short_total[] = {130};  // 3 of 10 bytes
    EXPECT_FALSE(zktrace::unpack_picture(too_long, sizeof too_long, prev.data(), prev.size()));
    EXPECT_FALSE(zktrace::unpack_picture(cut_literal, sizeof cut_literal, prev.data(), prev.size()));
    EXPECT_FALSE(zktrace::unpack_picture(short_total, sizeof short_total, prev.data(), prev.size()));
}

} // namespace
