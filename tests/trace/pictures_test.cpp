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
    ASSERT_TRUE(r.load(path));
    unlink(path);
    for (std::size_t i = 0; i < in.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const uint8_t *bytes = nullptr;
        std::size_t len = 0, off = 0;
        ASSERT_TRUE(r.next(bytes, len, off));
        EXPECT_EQ(r.index(), static_cast<int64_t>(i));
        EXPECT_EQ(off, in[i].off);
        ASSERT_EQ(len, in[i].bytes.size());
        EXPECT_TRUE(std::equal(in[i].bytes.begin(), in[i].bytes.end(), bytes));
    }
    const uint8_t *bytes = nullptr;
    std::size_t len = 0, off = 0;
    EXPECT_FALSE(r.next(bytes, len, off)) << "a picture past the last";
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
