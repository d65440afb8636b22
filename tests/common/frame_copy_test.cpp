/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The picture copy on each of its paths, forced one at a time, with cached
 * and with non-temporal stores, against the byte-by-byte reference: every
 * geometry (odd widths and heights, rows of 512 bytes and more, the
 * contiguous and the padded layout), unaligned source and destination,
 * nothing read past the source extent and nothing written past the picture.
 * A path that this build or this CPU does not have is skipped with a message.
 * Then the chooser, with CPU features masked as a CPU without them would be.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <tuple>
#include <utility>
#include <random>
#include <regex>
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

/* A path, and whether every picture takes its streaming form (else none does). */
using PathCase = std::tuple<zk::FramePath, bool>;

class FrameCopyPath : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override
    {
        const auto [path, stream] = GetParam();
        if (!zk::FramePathAvailable(path))
            GTEST_SKIP() << "the " << Name(path) << " path is not in this build or not on this CPU";
        if (stream && !zk::FramePathStreams(path))
            GTEST_SKIP() << "the " << Name(path) << " path has no streaming form";
        ASSERT_TRUE(zk::UseFramePath(path));
        ASSERT_EQ(zk::CurrentFramePath(), path);
        zk::SetFrameStreamMinBytes(stream ? 0 : UINT64_MAX);
        ASSERT_EQ(zk::FrameCopyStreams(1), stream);
    }
    void TearDown() override
    {
        zk::SetFrameStreamMinBytes(zk::DefaultFrameStreamMinBytes());
        zk::SetFrameRepMovsbSlowAtAlias(-1);
        zk::UseFramePath(zk::DefaultFramePath());
    }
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

/* Page-aligned memory of its own, given back at the end of the scope. */
struct Pages {
    explicit Pages(size_t n) : bytes((n + 4095) / 4096 * 4096 + 4096)
    {
        void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    }
    ~Pages()
    {
        if (p != nullptr)
            munmap(p, bytes);
    }
    size_t bytes;
    uint8_t *p;
};

/* The frame buffer is page-aligned; callers' buffers are anywhere: a malloc'd one is 16
 * bytes past a page, where rep movsb slows on some CPUs. Each copy meets the reference,
 * with either answer of the measurement, and the luma goes by rep movsb exactly where the
 * relative alignment and the answer let it run at speed. */
TEST_P(FrameCopyPath, MeetsTheReferenceAgainstAPageAlignedFrameBuffer)
{
    const Geometry geometries[] = {{1280, 6, 1280}, {1280, 5, 1536}, {1920, 4, 2048}, {3840, 4, 3840},
                                   {513, 5, 513},   {511, 3, 512},   {640, 3, 641},   {4096, 2, 4096}};
    const size_t dst_offsets[] = {0, 1, 16, 17, 63, 64, 2048, 4080};
    [[maybe_unused]] const bool erms =
        std::get<0>(GetParam()) == zk::FramePath::Erms || std::get<0>(GetParam()) == zk::FramePath::Avx2Erms;
    std::mt19937 rng(4096);
    for (const bool slow : {true, false})
        for (const Geometry &g : geometries) {
            zk::SetFrameRepMovsbSlowAtAlias(slow ? 1 : 0);
            EXPECT_EQ(zk::FrameRepMovsbSlowAtAlias(), erms ? (slow ? 1 : 0) : -1);
            const size_t extent = static_cast<size_t>(zk::FrameSourceExtent(g.w, g.h, g.pitch));
            const size_t out = static_cast<size_t>(g.h) * g.w * 3 / 2;
            Pages src(extent), got(out + 4096 + kDstGuard), want(out + 4096 + kDstGuard);
            ASSERT_TRUE(src.p && got.p && want.p);
            for (size_t i = 0; i < extent; i++)
                src.p[i] = static_cast<uint8_t>(rng());
            for (size_t dof : dst_offsets) {
                SCOPED_TRACE(std::to_string(g.w) + "x" + std::to_string(g.h) + " pitch " + std::to_string(g.pitch) +
                             ", destination a page +" + std::to_string(dof) +
                             (slow ? ", rep movsb slow there" : ", rep movsb fast there"));
                std::memset(got.p, kGuard, got.bytes);
                std::memset(want.p, kGuard, want.bytes);
                zk::FrameCopy(src.p, g.pitch, got.p + dof, g.w, g.h);
                camtest::ReferenceCopy(src.p, g.w, g.h, g.pitch, want.p + dof);
                ASSERT_EQ(std::memcmp(got.p, want.p, got.bytes), 0);
                // The first luma copy: the whole plane, or the first row.
                const uint64_t n = g.pitch == g.w ? static_cast<uint64_t>(g.w) * g.h : static_cast<uint64_t>(g.w);
                const bool aliases = dof != 0 && dof < zk::kRepMovsbAliasBand;
                EXPECT_EQ(zk::RepMovsbAliases(src.p, got.p + dof), aliases);
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
                EXPECT_EQ(zk::FrameCopyTakesRepMovsb(src.p, got.p + dof, n), erms && n >= 512 && !(slow && aliases));
                EXPECT_EQ(zk::RepMovsbTakes(slow, src.p, got.p + dof, n), n >= 512 && !(slow && aliases));
#else
                EXPECT_FALSE(zk::FrameCopyTakesRepMovsb(src.p, got.p + dof, n));
                EXPECT_FALSE(zk::RepMovsbTakes(slow, src.p, got.p + dof, n));
#endif
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, FrameCopyPath,
                         ::testing::Combine(::testing::Values(zk::FramePath::Portable, zk::FramePath::Sse2,
                                                              zk::FramePath::Avx2, zk::FramePath::Erms,
                                                              zk::FramePath::Avx2Erms, zk::FramePath::Neon),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<PathCase> &info) {
                             std::string n = Name(std::get<0>(info.param));
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n + (std::get<1>(info.param) ? "_streaming" : "_cached");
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

TEST(FrameCopyDispatch, RepMovsbAliasesWhereTheDestinationIsJustPastTheSourceModuloAPage)
{
    alignas(4096) static uint8_t page[3 * 4096];
    const struct {
        size_t src, dst;
        bool aliases;
    } cases[] = {
        {0, 0, false},
        {0, 16, true},
        {0, 1, true},
        {0, 63, true},
        {0, 64, false},
        {0, 2048, false},
        {16, 0, false},
        {0, 4096 + 16, true},
        {32, 48, true},
        {100, 100 + 4096, false},
        {4095, 4096 + 4100, true},
        {40, 4096 + 4080, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zk::RepMovsbAliases(page + c.src, page + c.dst), c.aliases)
            << "source +" << c.src << ", destination +" << c.dst;
}

/* The features back and the chooser's own choice in force, whatever a case masked. */
class FrameCopyChooser : public ::testing::Test {
protected:
    void TearDown() override
    {
        zk::MaskFrameCpuFeatures(~0u);
        zk::SetFrameStreamMinBytes(zk::DefaultFrameStreamMinBytes());
        zk::SetFrameRepMovsbSlowAtAlias(-1);
    }
};

TEST_F(FrameCopyChooser, ChoosesWhatACpuWithoutTheMaskedFeaturesCan)
{
    const uint32_t own = zk::MaskFrameCpuFeatures(~0u);
    struct Case {
        uint32_t mask;  // the features left in force
        uint32_t needs; // the row holds only on a CPU with these
        zk::FramePath want;
    };
#if defined(__x86_64__)
    constexpr uint32_t kAvx2 = zk::kFrameCpuAvx2, kErms = zk::kFrameCpuErms, kSse2 = zk::kFrameCpuSse2;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const zk::FramePath withErms = zk::FramePath::Erms, withAvx2Erms = zk::FramePath::Avx2Erms;
#else
    // Builds under a sanitizer have no rep movsb: ERMS changes nothing there.
    const zk::FramePath withErms = zk::FramePath::Sse2, withAvx2Erms = zk::FramePath::Avx2;
#endif
    const Case cases[] = {
        {~0u, kSse2 | kAvx2 | kErms, withAvx2Erms},   {~kAvx2, kSse2 | kErms, withErms},
        {~kErms, kSse2 | kAvx2, zk::FramePath::Avx2}, {~(kAvx2 | kErms), kSse2, zk::FramePath::Sse2},
        {~kSse2, 0, zk::FramePath::Portable},         {0, 0, zk::FramePath::Portable},
    };
#elif defined(__aarch64__)
    const Case cases[] = {
        {~0u, zk::kFrameCpuNeon, zk::FramePath::Neon},
        {~zk::kFrameCpuNeon, 0, zk::FramePath::Portable},
    };
#else
    const Case cases[] = {{~0u, 0, zk::FramePath::Portable}};
#endif
    const Geometry g = {1920, 4, 2048};
    std::vector<uint8_t> src(static_cast<size_t>(zk::FrameSourceExtent(g.w, g.h, g.pitch)));
    std::mt19937 rng(11);
    for (uint8_t &b : src)
        b = static_cast<uint8_t>(rng());
    int ran = 0;
    for (const Case &c : cases) {
        if ((own & c.needs) != c.needs)
            continue;
        ran++;
        SCOPED_TRACE(testing::Message() << "features masked to 0x" << std::hex << c.mask);
        EXPECT_EQ(zk::MaskFrameCpuFeatures(c.mask), own & c.mask);
        EXPECT_EQ(zk::DefaultFramePath(), c.want);
        EXPECT_EQ(zk::CurrentFramePath(), c.want) << "the next copy chooses anew";
        // A masked feature's paths are refused, as on a CPU without it.
        for (int i = 0; i < zk::kFramePathCount; i++) {
            const auto p = static_cast<zk::FramePath>(i);
            if (!zk::FramePathAvailable(p)) {
                EXPECT_FALSE(zk::UseFramePath(p)) << Name(p);
            }
        }
        EXPECT_EQ(zk::CurrentFramePath(), c.want);
#if defined(__x86_64__)
        if ((c.mask & kAvx2) == 0) {
            EXPECT_FALSE(zk::FramePathAvailable(zk::FramePath::Avx2));
        }
        if ((c.mask & kErms) == 0) {
            EXPECT_FALSE(zk::FramePathAvailable(zk::FramePath::Erms));
        }
#endif
        // And the chosen path copies as the reference does.
        const size_t out = static_cast<size_t>(g.h) * g.w * 3 / 2;
        std::vector<uint8_t> got(out, kGuard), want(out, kGuard);
        zk::FrameCopy(src.data(), g.pitch, got.data(), g.w, g.h);
        camtest::ReferenceCopy(src.data(), g.w, g.h, g.pitch, want.data());
        EXPECT_EQ(got, want);
    }
    EXPECT_GT(ran, 0);
    EXPECT_EQ(zk::MaskFrameCpuFeatures(~0u), own);
    EXPECT_TRUE(zk::FramePathAvailable(zk::DefaultFramePath()));
}

TEST_F(FrameCopyChooser, OnlyPicturesFromTheMachinesSizeOnStream)
{
    const uint64_t k720p = 1280 * 720 * 3 / 2, k4k = 3840 * 2160 * 3 / 2;
    const uint64_t min = zk::DefaultFrameStreamMinBytes();
    ASSERT_EQ(zk::FrameStreamMinBytes(), min);
    EXPECT_EQ(min, zk::FrameStreamMinForCache(zk::MachineLastLevelCacheBytes()))
        << "the setting is not in this test's environment";
    const bool streams = zk::FramePathStreams(zk::CurrentFramePath());
    EXPECT_EQ(streams, zk::CurrentFramePath() != zk::FramePath::Portable);
    EXPECT_FALSE(zk::FrameCopyStreams(min - 1));
    EXPECT_EQ(zk::FrameCopyStreams(min), streams);
    // A picture that fits a quarter of the cache stays cached; here the sizes are
    // whatever this machine's cache makes of them.
    EXPECT_EQ(zk::FrameCopyStreams(k720p), streams && k720p >= min);
    EXPECT_EQ(zk::FrameCopyStreams(k4k), streams && k4k >= min);
    zk::SetFrameStreamMinBytes(0);
    EXPECT_EQ(zk::FrameCopyStreams(1), streams);
    zk::SetFrameStreamMinBytes(UINT64_MAX);
    EXPECT_FALSE(zk::FrameCopyStreams(k4k));
    // The portable path has no streaming form, whatever the size.
    zk::SetFrameStreamMinBytes(0);
    zk::MaskFrameCpuFeatures(0);
    EXPECT_FALSE(zk::FrameCopyStreams(k4k));
}

/* The policy from what the machine is: the last-level cache's size, the picture's, the
 * destination's place against the page-aligned frame buffer and the answer of the rep
 * movsb measurement. On every path the copy meets the reference whatever the policy;
 * it streams exactly where three pictures (the source, the destination and what the
 * consumer makes of it) exceed the cache, and the
 * luma goes by rep movsb (on the paths with it) where the copy is cached, the rows are
 * long and the distance is not one where this CPU's rep movsb is slow. */
TEST_F(FrameCopyChooser, ThePolicyFollowsTheCacheThePictureAndTheMeasurement)
{
    constexpr uint64_t kMiB = 1u << 20;
    constexpr uint64_t k720pOut = 1280 * 720 * 3 / 2;
    const struct {
        const char *name;
        uint64_t cache; // the last-level cache, 0 when unknown
        Geometry g;
        size_t dst; // bytes past a page
        bool slow;  // the measurement's answer
        bool streams, rep;
    } cases[] = {
        // 4K: 12.4 MB of source, as much of destination and of what the consumer makes
        // of it (an I420 picture, a file's pages) do not fit a 32 MiB L3 together.
        {"4K on a 32 MiB L3 streams", 32 * kMiB, {3840, 2160, 3840}, 0, false, true, false},
        {"1440p on the same stays cached", 32 * kMiB, {2560, 1440, 2560}, 0, false, false, true},
        {"the same into a malloc'd buffer, rep movsb fast there",
         32 * kMiB,
         {2560, 1440, 2560},
         16,
         false,
         false,
         true},
        {"the same, rep movsb slow there", 32 * kMiB, {2560, 1440, 2560}, 16, true, false, false},
        {"1440p on a 16 MiB L3, just below a third of it", 16 * kMiB, {2560, 1440, 2560}, 2048, true, false, true},
        {"1080p pitch 2048 on the same", 16 * kMiB, {1920, 1080, 2048}, 16, true, false, false},
        {"1080p on an 8 MiB L3 streams", 8 * kMiB, {1920, 1080, 1920}, 16, false, true, false},
        {"1080p, cache unknown: an 8 MiB one assumed", 0, {1920, 1080, 1920}, 0, false, true, false},
        {"720p, cache unknown, stays cached", 0, {1280, 720, 1280}, 64, true, false, true},
        {"720p on an SoC's 512 KiB L2 streams", 512 * 1024, {1280, 720, 1280}, 0, false, true, false},
        {"320x240 on the same stays cached", 512 * 1024, {320, 240, 320}, 16, false, false, true},
        {"720p on a cache of exactly three times its size streams",
         3 * k720pOut,
         {1280, 720, 1280},
         0,
         false,
         true,
         false},
        {"and three bytes more keep it cached", 3 * k720pOut + 3, {1280, 720, 1280}, 2048, false, false, true},
    };
    std::mt19937 rng(2160);
    int ran = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Geometry &g = c.g;
        const size_t extent = static_cast<size_t>(zk::FrameSourceExtent(g.w, g.h, g.pitch));
        const uint64_t out = static_cast<uint64_t>(g.h) * g.w * 3 / 2;
        Pages src(extent), got(out + 4096 + kDstGuard), want(out + 4096 + kDstGuard);
        ASSERT_TRUE(src.p && got.p && want.p);
        for (size_t i = 0; i < extent; i++)
            src.p[i] = static_cast<uint8_t>(rng());
        std::memset(want.p, kGuard, want.bytes);
        camtest::ReferenceCopy(src.p, g.w, g.h, g.pitch, want.p + c.dst);
        // The first luma copy: the whole plane, or the first row.
        const uint64_t n = g.pitch == g.w ? static_cast<uint64_t>(g.w) * g.h : static_cast<uint64_t>(g.w);
        for (int i = 0; i < zk::kFramePathCount; i++) {
            const auto p = static_cast<zk::FramePath>(i);
            if (!zk::UseFramePath(p))
                continue;
            SCOPED_TRACE(Name(p));
            ran++;
            zk::SetFrameStreamMinBytes(zk::FrameStreamMinForCache(c.cache));
            zk::SetFrameRepMovsbSlowAtAlias(c.slow ? 1 : 0);
            const bool streams = zk::FrameCopyStreams(out);
            EXPECT_EQ(streams, c.streams && zk::FramePathStreams(p));
            // The paths with rep movsb all have streaming stores: their large pictures
            // stream past it.
            const bool erms = zk::FrameRepMovsbSlowAtAlias() >= 0;
            EXPECT_EQ(!streams && zk::FrameCopyTakesRepMovsb(src.p, got.p + c.dst, n), erms && c.rep);
            std::memset(got.p, kGuard, got.bytes);
            zk::FrameCopy(src.p, g.pitch, got.p + c.dst, g.w, g.h);
            ASSERT_EQ(std::memcmp(got.p, want.p, got.bytes), 0);
        }
    }
    EXPECT_GT(ran, 0);
}

/* The measurement's answer from its two times: only a clearly slower rep movsb gives
 * way to the vector loop. */
TEST(FrameCopyDispatch, RepMovsbGivesWayOnlyWhereItIsClearlySlower)
{
    const struct {
        uint64_t rep, vector; // the fastest times, in ns
        bool slow;
    } cases[] = {
        {2000, 2100, false}, // this machine's kind: rep movsb a little faster
        {2000, 2000, false}, {2200, 2000, false}, {2250, 2000, false},
        {2251, 2000, true},  {6400, 2000, true}, // the slowdown where it exists: several times
        {1, 0, true},        {0, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zk::RepMovsbSlowAtAlias(c.rep, c.vector), c.slow) << c.rep << " ns against " << c.vector << " ns";
}

/* On a path with rep movsb the first need measures it, once, and the setting's line says
 * what came of it; other paths have no answer and say nothing of it. */
TEST_F(FrameCopyChooser, RepMovsbIsMeasuredOnceOnThePathsThatHaveItAndShown)
{
    const std::regex measured(
        ", (rep movsb|the vector loop) at \\(dst - src\\) mod 4096 from 1 to 63 "
        "\\(measured: rep movsb ([0-9]+) ns, vector loop ([0-9]+) ns\\)$");
    int measured_paths = 0;
    for (int i = 0; i < zk::kFramePathCount; i++) {
        const auto p = static_cast<zk::FramePath>(i);
        if (!zk::UseFramePath(p))
            continue;
        SCOPED_TRACE(Name(p));
        zk::SetFrameRepMovsbSlowAtAlias(-1);
        const int8_t answer = zk::FrameRepMovsbSlowAtAlias();
        char line[512];
        zk::FrameCopyDescribe(line, sizeof line);
        const std::string text = line;
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const bool has = p == zk::FramePath::Erms || p == zk::FramePath::Avx2Erms;
#else
        const bool has = false;
#endif
        if (!has) {
            EXPECT_EQ(answer, -1);
            EXPECT_EQ(text.find("mod 4096"), std::string::npos) << text;
            continue;
        }
        measured_paths++;
        ASSERT_TRUE(answer == 0 || answer == 1) << int{answer};
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, measured)) << text;
        const uint64_t rep = std::stoull(m[2]), vector = std::stoull(m[3]);
        EXPECT_GT(rep, 0u);
        EXPECT_GT(vector, 0u);
        EXPECT_EQ(m[1] == "the vector loop", answer == 1) << text;
        EXPECT_EQ(zk::RepMovsbSlowAtAlias(rep, vector), answer == 1) << "the answer is the times'";
        EXPECT_EQ(zk::FrameRepMovsbSlowAtAlias(), answer) << "kept, not measured anew";
        // An answer set in its place is shown as set.
        zk::SetFrameRepMovsbSlowAtAlias(1);
        zk::FrameCopyDescribe(line, sizeof line);
        EXPECT_NE(std::string(line).find(", the vector loop at (dst - src) mod 4096 from 1 to 63 (as set)"),
                  std::string::npos)
            << line;
    }
    if (measured_paths == 0)
        GTEST_SKIP() << "no path with rep movsb in this build or on this CPU";
}

/* A cache topology as sysfs lists it, in a directory of the test's own. */
class CacheTopology : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zk-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Index(int i, const char *level, const char *type, const char *size)
    {
        const std::string d = dir_ + "/index" + std::to_string(i);
        std::filesystem::create_directories(d);
        for (auto [name, text] : {std::pair{"level", level}, {"type", type}, {"size", size}}) {
            if (text == nullptr)
                continue;
            std::FILE *f = std::fopen((d + "/" + name).c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fprintf(f, "%s\n", text);
            std::fclose(f);
        }
    }
    std::string dir_;
};

TEST_F(CacheTopology, TheStreamingSizeIsAThirdOfTheLastLevelCache)
{
    struct Entry {
        const char *level, *type, *size;
    };
    const struct {
        const char *name;
        std::vector<Entry> entries;
        uint64_t cache; // what LastLevelCacheBytes reads
    } cases[] = {
        {"a server: L1, L2 and a shared L3",
         {{"1", "Data", "48K"}, {"1", "Instruction", "32K"}, {"2", "Unified", "1024K"}, {"3", "Unified", "32768K"}},
         32u << 20},
        {"an SoC with a shared L2 only",
         {{"1", "Data", "32K"}, {"1", "Instruction", "32K"}, {"2", "Unified", "512K"}},
         512u << 10},
        {"sizes in MiB and in bytes", {{"1", "Data", "65536"}, {"2", "Unified", "2M"}}, 2u << 20},
        {"an instruction cache is never the one", {{"1", "Data", "32K"}, {"2", "Instruction", "8192K"}}, 32u << 10},
        {"an unreadable size is passed over", {{"1", "Data", "32K"}, {"3", "Unified", "lots"}}, 32u << 10},
        {"a missing file is passed over", {{"1", "Data", "32K"}, {"3", "Unified", nullptr}}, 32u << 10},
        {"no cache listed", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        for (size_t i = 0; i < c.entries.size(); i++)
            Index(static_cast<int>(i), c.entries[i].level, c.entries[i].type, c.entries[i].size);
        EXPECT_EQ(zk::LastLevelCacheBytes(dir_.c_str()), c.cache);
        EXPECT_EQ(zk::FrameStreamMinForCache(c.cache), c.cache == 0 ? zk::kFrameStreamFallbackBytes : c.cache / 3);
    }
    EXPECT_EQ(zk::LastLevelCacheBytes((dir_ + "/not-there").c_str()), 0u);
    // On a 32 MiB cache 1440p stays cached and 4K streams.
    EXPECT_LT(2560u * 1440 * 3 / 2, zk::FrameStreamMinForCache(32u << 20));
    EXPECT_GE(3840u * 2160 * 3 / 2, zk::FrameStreamMinForCache(32u << 20));
    EXPECT_EQ(zk::kFrameStreamFallbackBytes, zk::FrameStreamMinForCache(8u << 20)) << "the fallback is an 8 MiB cache";
}

TEST(FrameCopySetting, WordsMaskFeaturesAndForceStreaming)
{
    constexpr uint32_t kAvx2 = zk::kFrameCpuAvx2, kErms = zk::kFrameCpuErms, kSse2 = zk::kFrameCpuSse2;
    constexpr uint32_t kNeon = zk::kFrameCpuNeon;
    const struct {
        const char *text;
        uint32_t mask;
        int stream;
        bool show;
        uint32_t unknown;
    } cases[] = {
        {nullptr, ~0u, 0, false, 0},
        {"", ~0u, 0, false, 0},
        {"noavx2", ~kAvx2, 0, false, 0},
        {"noavx2,noerms", ~(kAvx2 | kErms), 0, false, 0},
        {" nosse2  noneon ", ~(kSse2 | kNeon), 0, false, 0},
        {"portable", 0, 0, false, 0},
        {"stream", ~0u, 1, false, 0},
        {"nostream,show", ~0u, -1, true, 0},
        {"stream,nostream", ~0u, -1, false, 0},
        {"noerms,AVX2,streams,show", ~kErms, 0, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no setting)");
        const zk::FRAME_COPY_SETTING_S got = zk::ParseFrameCopySetting(c.text);
        EXPECT_EQ(got.u32CpuMask, c.mask);
        EXPECT_EQ(got.s8Stream, c.stream);
        EXPECT_EQ(got.bShow, c.show);
        EXPECT_EQ(got.u32Unknown, c.unknown);
    }
}

} // namespace
