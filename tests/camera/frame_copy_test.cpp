/*
 * The picture copy on each of its paths, forced one at a time, against the
 * byte-by-byte reference: every geometry (odd widths and heights, rows of 512
 * bytes and more, the contiguous and the padded layout), unaligned source and
 * destination, nothing read past the source extent and nothing written past
 * the picture. A path that this build or this CPU does not have is skipped
 * with a message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "camera_test_util.h"
#include "frame_copy.h"

namespace zk {
/* Failures name the path. */
void PrintTo(FramePath p, std::ostream *os)
{
    *os << FramePathName(p);
}
} // namespace zk

namespace {

constexpr uint8_t kGuard = 0xEE;

struct Geometry {
    int w, h, pitch;
};

/* Widths around each vector size (16, 32, 64, 128 bytes), around the 512 bytes from
 * which a row may go by rep movsb, and real picture widths; heights odd and even;
 * pitch equal to the width (one block) and above it. */
const Geometry kGeometries[] = {
    {1, 1, 1},       {2, 2, 2},       {3, 3, 5},       {7, 5, 9},       {8, 4, 8},       {15, 3, 16},
    {16, 2, 16},     {17, 3, 17},     {31, 4, 33},     {32, 2, 32},     {33, 5, 40},     {63, 7, 64},
    {64, 4, 64},     {65, 3, 70},     {127, 9, 128},   {128, 2, 128},   {129, 3, 129},   {255, 2, 256},
    {511, 3, 512},   {511, 3, 511},   {512, 2, 512},   {512, 3, 600},   {513, 5, 513},   {513, 4, 514},
    {640, 3, 641},   {1000, 7, 1024}, {1023, 4, 1100}, {1280, 6, 1280}, {1280, 5, 1536}, {1920, 4, 2048},
    {1921, 3, 1921}, {3840, 4, 3840}, {4095, 3, 4097}, {4096, 2, 4096}, {2, 1, 2},       {1, 2, 3},
};
constexpr size_t kSrcOffsets[] = {0, 1, 5, 31};
constexpr size_t kDstOffsets[] = {0, 3, 17};
constexpr size_t kDstGuard = 64;

std::string Name(zk::FramePath p)
{
    return zk::FramePathName(p);
}

class FrameCopyPath : public ::testing::TestWithParam<zk::FramePath> {
protected:
    void SetUp() override
    {
        if (!zk::FramePathAvailable(GetParam()))
            GTEST_SKIP() << "the " << Name(GetParam()) << " path is not in this build or not on this CPU";
        ASSERT_TRUE(zk::UseFramePath(GetParam()));
        ASSERT_EQ(zk::CurrentFramePath(), GetParam());
    }
    void TearDown() override { zk::UseFramePath(zk::DefaultFramePath()); }
};

TEST_P(FrameCopyPath, MeetsTheReferenceOnEveryGeometryAndAlignment)
{
    std::mt19937 rng(7406);
    for (const Geometry &g : kGeometries) {
        const int64_t extent = zk::FrameSourceExtent(g.w, g.h, g.pitch);
        ASSERT_GT(extent, 0) << g.w << "x" << g.h << " pitch " << g.pitch;
        const size_t out = static_cast<size_t>(g.h) * g.w * 3 / 2;
        for (size_t so : kSrcOffsets) {
            for (size_t dof : kDstOffsets) {
                SCOPED_TRACE(std::to_string(g.w) + "x" + std::to_string(g.h) + " pitch " + std::to_string(g.pitch) +
                             ", source +" + std::to_string(so) + ", destination +" + std::to_string(dof));
                // The source ends where the copy may read no further, so that the
                // sanitizers see a read past it.
                std::vector<uint8_t> src(so + static_cast<size_t>(extent));
                for (uint8_t &b : src)
                    b = static_cast<uint8_t>(rng());
                std::vector<uint8_t> got(dof + out + kDstGuard, kGuard);
                std::vector<uint8_t> want = got;
                zk::FrameCopy(src.data() + so, g.pitch, got.data() + dof, g.w, g.h);
                camtest::ReferenceCopy(src.data() + so, g.w, g.h, g.pitch, want.data() + dof);
                ASSERT_EQ(got, want);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FrameCopyPath,
                         ::testing::Values(zk::FramePath::Portable, zk::FramePath::Sse2, zk::FramePath::Avx2,
                                           zk::FramePath::Erms, zk::FramePath::Avx2Erms, zk::FramePath::Neon),
                         [](const ::testing::TestParamInfo<zk::FramePath> &info) {
                             std::string n = Name(info.param);
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(FrameCopyDispatch, TheDefaultIsTheBestPathAvailableAndAPathTheCpuLacksIsRefused)
{
    const zk::FramePath def = zk::DefaultFramePath();
    EXPECT_TRUE(zk::FramePathAvailable(def)) << Name(def);
    EXPECT_TRUE(zk::FramePathAvailable(zk::FramePath::Portable));
    // The table's later paths are preferred: none after the default is available.
    for (int i = static_cast<int>(def) + 1; i < zk::kFramePathCount; i++)
        EXPECT_FALSE(zk::FramePathAvailable(static_cast<zk::FramePath>(i))) << Name(static_cast<zk::FramePath>(i));
#if defined(__x86_64__)
    EXPECT_TRUE(zk::FramePathAvailable(zk::FramePath::Sse2));
    EXPECT_FALSE(zk::FramePathAvailable(zk::FramePath::Neon));
#elif defined(__aarch64__)
    EXPECT_EQ(def, zk::FramePath::Neon);
    EXPECT_FALSE(zk::FramePathAvailable(zk::FramePath::Avx2));
#endif
    EXPECT_EQ(zk::CurrentFramePath(), def) << "no test left another path in force";
    for (int i = 0; i < zk::kFramePathCount; i++) {
        const auto p = static_cast<zk::FramePath>(i);
        if (zk::FramePathAvailable(p))
            continue;
        SCOPED_TRACE(Name(p));
        EXPECT_FALSE(zk::UseFramePath(p));
        EXPECT_EQ(zk::CurrentFramePath(), def);
    }
    // Names are distinct, so that a skipped or failing path is told apart.
    for (int i = 0; i < zk::kFramePathCount; i++)
        for (int j = i + 1; j < zk::kFramePathCount; j++)
            EXPECT_NE(Name(static_cast<zk::FramePath>(i)), Name(static_cast<zk::FramePath>(j)));
}

} // namespace
