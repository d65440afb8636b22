/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One picture file through the core's C interface, as the Python module writes
 * one: the format from the name, a Y4M header with the rate it is given, a name
 * taken as it is, the refusals with their errno values; and, as root, the rule
 * for a link another user planted in a sticky directory that everyone can write.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <zkfront/picture_file.h>

namespace {

// Writes one small synthetic picture under different names, formats and rates into a temporary
// directory, then reads the file back or checks the errno value and the reason returned. The
// fixture owns the directory and the NV12 picture, and its Write helper passes both to the core,
// so a test gives just a name, a format and a rate. Files are compared as raw bytes, which is why
// reading is binary. The last test builds a directory with a foreign link in it and needs root for
// that.
std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PictureFile : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zkfront-picture-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // NV12 has a full plane of luma and half as much again for chroma: 64 * 48 * 3 / 2 = 4608
        // bytes. They are filled with a ramp from 16 to 215, so that shifted or lost bytes show in
        // a comparison.
        picture_.assign(static_cast<size_t>(kW) * kH * 3 / 2, 0);
        for (size_t i = 0; i < picture_.size(); i++)
            picture_[i] = static_cast<uint8_t>(16 + i % 200);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    // Returns the core's result, 0 or an errno value. buf starts empty, so *why is replaced even
    // when the core has nothing to say.
    int Write(const std::string &name, zkfront_format f, long num, long den, std::string *why = nullptr)
    {
        char buf[512] = "";
        const int r =
            zkfront_write_picture((dir_ + "/" + name).c_str(), f, picture_.data(), kW, kH, num, den, buf, sizeof buf);
        if (why != nullptr)
            *why = buf;
        return r;
    }

    static constexpr int kW = 64, kH = 48;
    std::string dir_;
    std::vector<uint8_t> picture_;
};

TEST_F(PictureFile, TheNameSaysTheFormatAndTheFileHoldsThePicture)
{
    // starts is the prefix the file must have. The Y4M header line is 61 bytes with its newline
    // and "FRAME\n" is 6, so that file is 61 + 6 + 4608 = 4675 bytes. PNG and JPEG are compressed,
    // so their size is left open and just their signatures are compared.
    const struct {
        const char *name;
        zkfront_format format;
        std::string starts;
        size_t size; // 0: any
    } cases[] = {
        {"a.nv12", ZKFRONT_FORMAT_NV12, "", kW * kH * 3 / 2},
        {"a.YUV", ZKFRONT_FORMAT_NV12, "", kW * kH * 3 / 2},
        {"a.y4m", ZKFRONT_FORMAT_Y4M, "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\nFRAME\n",
         61 + 6 + kW * kH * 3 / 2},
        {"a.png", ZKFRONT_FORMAT_PNG, "\x89PNG\r\n\x1a\n", 0},
        {"a.jpg", ZKFRONT_FORMAT_JPEG, "\xff\xd8\xff", 0},
        {"a.JPEG", ZKFRONT_FORMAT_JPEG, "\xff\xd8\xff", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zkfront_format_of_name(c.name), c.format);
        std::string why;
        ASSERT_EQ(Write(c.name, ZKFRONT_FORMAT_NONE, 25, 1, &why), 0) << why;
        const std::string got = Read(dir_ + "/" + c.name);
        EXPECT_EQ(got.substr(0, c.starts.size()), c.starts);
        if (c.size != 0) {
            EXPECT_EQ(got.size(), c.size);
        }
        // The prefix is empty for raw NV12, so this comparison of the whole content is the real
        // check.
        if (c.format == ZKFRONT_FORMAT_NV12) {
            EXPECT_EQ(got, std::string(picture_.begin(), picture_.end()));
        }
    }
    EXPECT_EQ(zkfront_format_of_name("a.gif"), ZKFRONT_FORMAT_NONE);
    // The extension counts in the last part of the path, not in a directory's name.
    EXPECT_EQ(zkfront_format_of_name("dir.png/a"), ZKFRONT_FORMAT_NONE);
}

TEST_F(PictureFile, AY4mHeaderSaysTheRateItIsGiven)
{
    // 0:0 is how Y4M writes an unknown rate; a negative rate must end up there too and not be
    // printed as given. The spaces in the expected text make the whole field match.
    const struct {
        long num, den;
        const char *rate;
    } cases[] = {{30, 1, " F30:1 "}, {30000, 1001, " F30000:1001 "}, {0, 0, " F0:0 "}, {-5, 1, " F0:0 "}};
    for (const auto &c : cases) {
        ASSERT_EQ(Write("r.y4m", ZKFRONT_FORMAT_NONE, c.num, c.den), 0);
        const std::string head = Read(dir_ + "/r.y4m").substr(0, 40);
        EXPECT_NE(head.find(c.rate), std::string::npos) << head;
    }
}

TEST_F(PictureFile, ANameIsTakenAsItIsAndRefusalsSayWhy)
{
    ASSERT_EQ(Write("100%d.png", ZKFRONT_FORMAT_NONE, 0, 0), 0);
    EXPECT_EQ(access((dir_ + "/100%d.png").c_str(), F_OK), 0) << "a % is no picture number here";

    std::string why;
    EXPECT_EQ(Write("a.gif", ZKFRONT_FORMAT_NONE, 0, 0, &why), EINVAL);
    EXPECT_NE(why.find("cannot tell the format"), std::string::npos) << why;
    // The name has a known extension, so the refusal must come from the directory itself and not
    // from the format.
    ASSERT_EQ(mkdir((dir_ + "/d.png").c_str(), 0700), 0);
    EXPECT_EQ(Write("d.png", ZKFRONT_FORMAT_NONE, 0, 0, &why), EISDIR) << why;
    EXPECT_EQ(Write("missing/a.png", ZKFRONT_FORMAT_NONE, 0, 0, &why), ENOENT) << why;
    char buf[256];
    // Called directly because Write passes a fixed 64x48. The width of 63 is odd, while NV12
    // shares each chroma pair between two columns.
    EXPECT_EQ(zkfront_write_picture((dir_ + "/odd.jpg").c_str(), ZKFRONT_FORMAT_NONE, picture_.data(), 63, 48, 0, 0,
                                    buf, sizeof buf),
              EINVAL);
    EXPECT_EQ(access((dir_ + "/odd.jpg").c_str(), F_OK), -1) << "nothing is left of a refused picture";
}

/* probe/ is sticky and everyone's; probe/link.png is nobody's link to probe/target.png. */
TEST_F(PictureFile, ALinkAnotherUserPlantedInAStickyDirectoryIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant another user's link";
    const std::string probe = dir_ + "/probe";
    ASSERT_EQ(mkdir(probe.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask; chmod sets the sticky bit and write permission for
    // everyone exactly.
    ASSERT_EQ(chmod(probe.c_str(), 01777), 0);
    chmod(dir_.c_str(), 0755);
    {
        std::ofstream(probe + "/target.png") << "keep";
    }
    ASSERT_EQ(symlink("target.png", (probe + "/link.png").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change the target.
    ASSERT_EQ(lchown((probe + "/link.png").c_str(), 65534, 65534), 0);
    for (const char *name : {"probe/link.png"}) {
        // The format is given outright here, so each writer is tried on the same .png name.
        for (zkfront_format f : {ZKFRONT_FORMAT_PNG, ZKFRONT_FORMAT_JPEG, ZKFRONT_FORMAT_Y4M}) {
            std::string why;
            EXPECT_EQ(Write(name, f, 0, 0, &why), EACCES) << why;
            EXPECT_NE(why.find("not followed"), std::string::npos) << why;
            // The old content shows that the refusal came before the target was truncated or
            // written.
            EXPECT_EQ(Read(probe + "/target.png"), "keep");
        }
    }
}

} // namespace
