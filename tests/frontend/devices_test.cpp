/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The device check and the zkboard line through the core's C interface: on a
 * machine without the chip's devices (no board), where zkboard is beside the
 * program, on the PATH or nowhere; the line made from the process's own command
 * line keeps every word (an interpreter's "-c CODE" too); on the virtual board
 * nothing is missing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <zkfront/devices.h>

#include "pciv_msg.h"
#include "sample_pciv_host.h"
#include "zkboard/zkboard.h"
#include "zktest.h"

namespace {

// Sets up a known command, PATH and board state, asks the core for its device report, and compares
// its fields and texts letter by letter with strings built here. The fixture supplies a directory
// with the launcher and one without, and the tests switch between them by changing PATH, which
// belongs to the whole process and so is put back after each test. One test runs the probe program
// in a child, because the core must then find the command line by itself. The text below is what
// both absent device nodes give, in the order the core reports them.
const std::string kMissing = std::string(ZK_MCC_DEV_PATH) + ": No such file or directory; " + ZK_PCIE_DMA_DEV_PATH +
    ": No such file or directory";

/* A directory with an executable "zkboard" in it. */
class Launchers : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zkfront-devices-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0700), 0);
        FILE *f = std::fopen((dir_ + "/bin/zkboard").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
        // fopen creates a file without execute permission; a lookup that asks for an executable
        // would pass over it without this chmod.
        ASSERT_EQ(chmod((dir_ + "/bin/zkboard").c_str(), 0700), 0);
        const char *path = std::getenv("PATH");
        path_ = path != nullptr ? path : "";
    }
    void TearDown() override
    {
        setenv("PATH", path_.c_str(), 1);
        // rmdir takes empty directories only, so the file goes first, then the two subdirectories,
        // then their parent.
        unlink((dir_ + "/bin/zkboard").c_str());
        rmdir((dir_ + "/bin").c_str());
        rmdir((dir_ + "/empty").c_str());
        rmdir(dir_.c_str());
    }

    // Catches what zkfront_say_devices prints in memory. buf and len are settled once the stream
    // is closed, so the fclose must come before the copy; the buffer is malloc'ed by
    // open_memstream and is freed here after it is copied.
    std::string Said(const zkfront_devices &d)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        zkfront_say_devices(f, "zkcam", &d);
        std::fclose(f);
        std::string out(buf, len);
        std::free(buf);
        return out;
    }

    // dir_ is the root of the temporary tree; path_ keeps the PATH found at the start for TearDown
    // to restore.
    std::string dir_, path_;
};

TEST_F(Launchers, WithoutTheDevicesTheLineRunsTheSameCommandOnTheBoard)
{
    const std::string beside = dir_ + "/bin/zkcam";
    // Each case changes where the launcher can be found. With PATH on the empty directory,
    // "beside" can succeed only through the directory in argv0, and the line then names the
    // launcher by its full path; a bare "zkcam" gives no such directory, so "nowhere" falls back
    // to plain "zkboard" with installed false. Null and "" as run options both add no word and no
    // extra space.
    const struct {
        const char *name;
        std::string argv0;
        std::string path;
        const char *run_options;
        std::string line;
        bool installed;
    } cases[] = {
        {"on the PATH", "zkcam", dir_ + "/bin", nullptr, "zkboard run -- zkcam grab 0 -o 'my picture.png'", true},
        {"beside the program", beside, dir_ + "/empty", nullptr,
         dir_ + "/bin/zkboard run -- " + beside + " grab 0 -o 'my picture.png'", true},
        {"nowhere", "zkcam", dir_ + "/empty", "", "zkboard run -- zkcam grab 0 -o 'my picture.png'", false},
        {"with run options", "zkcam", dir_ + "/bin", "--v4l2", "zkboard run --v4l2 -- zkcam grab 0 -o 'my picture.png'",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("PATH", c.path.c_str(), 1);
        const char *argv[] = {c.argv0.c_str(), "grab", "0", "-o", "my picture.png"};
        zkfront_devices d;
        // The result is the number of missing devices, here both of them. argv has no terminating
        // null, so the count of 5 is what bounds it.
        EXPECT_EQ(zkfront_check_devices(c.run_options, 5, argv, &d), 2);
        EXPECT_EQ(d.missing_text, kMissing);
        EXPECT_EQ(d.run_line, c.line);
        EXPECT_EQ(d.board_installed, c.installed ? 1 : 0);
        EXPECT_EQ(d.chip_host, 0) << "a development machine, or the board's emulator";

        // The same two reasons as in kMissing, but on a line each with the program's name in
        // front, where the sentence further down joins them with "; ".
        std::string said = "zkcam: " ZK_MCC_DEV_PATH
                           ": No such file or directory\n"
                           "zkcam: " ZK_PCIE_DMA_DEV_PATH
                           ": No such file or directory\n"
                           "zkcam: this machine has no slave chip; on a development machine run it on the virtual "
                           "board:\n  " +
            c.line + "\n";
        if (!c.installed)
            said +=
                "zkcam: zkboard is not installed: it comes with the package zkpciv-board (apt install "
                "zkpciv-board)\n";
        EXPECT_EQ(Said(d), said);
        char sentence[8192];
        zkfront_devices_sentence(&d, sentence, sizeof sentence);
        EXPECT_EQ(std::string(sentence),
                  "no slave chip: " + kMissing +
                      "; on a development machine run the program on the virtual board: " + c.line);
    }
}

TEST_F(Launchers, AVeryLongCommandIsCutAtAWord)
{
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    const std::string word(1000, 'a');
    // Ten words of 1000 letters need 10 * 1001 + 14 = 10024 characters, which the test expects to
    // be more than run_line holds.
    std::vector<const char *> argv(10, word.c_str());
    zkfront_devices d;
    zkfront_check_devices(nullptr, static_cast<int>(argv.size()), argv.data(), &d);
    const std::string line = d.run_line;
    EXPECT_LT(line.size(), sizeof d.run_line);
    ASSERT_GE(line.size(), 4u);
    EXPECT_EQ(line.substr(line.size() - 4), " ...");
    EXPECT_EQ(line.substr(0, 15), "zkboard run -- ");
    // "zkboard run --" is 14 characters, the final " ..." is 4, and each word adds 1001 with its
    // space. With two words kept the size would be 14 + 2002 + 4 = 2020, and 2020 - 18 = 2002
    // leaves no remainder; a word cut in the middle would leave one.
    EXPECT_EQ((line.size() - 4 - 14) % 1001, 0u) << "whole words only";
}

/* The process's own command line: an interpreter's "-c CODE" and every word after it. */
TEST_F(Launchers, TheOwnCommandLineKeepsEveryWord)
{
    // execvp replaces the whole process, so it has to happen in a child; the probe's output and
    // exit status come back in r.
    const zktest::ChildResult r = zktest::RunInChild([] {
        // Through the tests' emulator, when they run under one.
        std::vector<std::string> words;
        const char *emulator = std::getenv("ZKBOARD_EMULATOR");
        std::istringstream in(emulator != nullptr ? emulator : "");
        for (std::string w; in >> w;)
            words.push_back(w);
        for (const char *w : {HINT_PROBE, "-c", "import zkpciv; zkpciv.Camera(0)", "two words", "x"})
            words.emplace_back(w);
        // These pointers lead into the strings of words, so words must not change from here until
        // the exec.
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when the exec failed. _exit leaves without running the exit handlers or
        // flushing the stdio buffers copied from the parent.
        _exit(127);
    });
    EXPECT_EQ(r.status, 1);
    // The build's zkboard is beside the probe; an installed test finds it on the PATH.
    const std::string probe = HINT_PROBE;
    // "/b/probe" gives "/b/zkboard". Without a slash rfind returns npos, npos + 1 wraps to 0, and
    // the plain name is left.
    const std::string beside = probe.substr(0, probe.rfind('/') + 1) + "zkboard";
    const std::string launcher = access(beside.c_str(), X_OK) == 0 ? beside : "zkboard";
    // The emulator's own words are not expected in the line, though they may have started the
    // process. The last newline is from the probe's puts.
    EXPECT_EQ(r.out,
              "no slave chip: " + kMissing + "; on a development machine run the program on the virtual board: " +
                  launcher + " run -- " + HINT_PROBE + " -c 'import zkpciv; zkpciv.Camera(0)' 'two words' x\n");
}

TEST(Devices, OnTheBoardNothingIsMissing)
{
    zkboard::Board board;
    zkfront_devices d;
    EXPECT_EQ(zkfront_check_devices(nullptr, 0, nullptr, &d), 0);
    EXPECT_STREQ(d.missing_text, "");
    // Starts as "x" so that the empty result proves the call wrote the terminator.
    char sentence[64] = "x";
    EXPECT_EQ(zkfront_devices_sentence(&d, sentence, sizeof sentence), 0);
    EXPECT_STREQ(sentence, "");
}

TEST(Devices, ShellWordsAreQuotedOnlyWhereTheyNeedIt)
{
    // An empty word needs '' or it would vanish from the line. A single quote cannot stand inside
    // single quotes, so it's closes them, adds an escaped quote and opens them again.
    const struct {
        const char *word, *quoted;
    } cases[] = {
        {"zkcam", "zkcam"},
        {"--size=640x480", "--size=640x480"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
    };
    for (const auto &c : cases) {
        char buf[64];
        zkfront_shell_word(c.word, buf, sizeof buf);
        EXPECT_STREQ(buf, c.quoted) << c.word;
    }
}

} // namespace
