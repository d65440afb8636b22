/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam-serve's parts without a board or a running server: the command line,
 * the users file, the HTTP logins, the state JSON, the status line, the page and
 * the pictures' time stamps.
 */
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "options.h"
#include "page.h"
#include "record_options.h"
#include "state.h"
#include "timestamps.h"

namespace zkserve {
namespace {

// Runs the parts of the server one by one on input made in the test and compares the results,
// mostly as the exact text a user or client would get. Parsed turns words into an argv for
// ParseOptions and returns its message, empty when the line is accepted; the options, state and
// page tests get their Options through it. UsersFile works in a temporary directory and removes
// what is listed in made_, and DigestAnswer plays the client to the challenges of HttpLogins.
// Stamps needs its Start called first, since the time stamps are measured against a running
// GStreamer pipeline.
std::string Parsed(std::vector<std::string> words, Options &o)
{
    words.insert(words.begin(), "zkcam-serve");
    // The pointers lead into the strings of words and are taken after the insert above, which
    // moves the strings. words must not change again before ParseOptions is done.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // Ends the array with a null pointer as main's argv does; the count passed below is that of
    // words and leaves it out.
    argv.push_back(nullptr);
    return ParseOptions(int(words.size()), argv.data(), o);
}

TEST(Options, RefusedCommandLinesSayWhy)
{
    // Numbers must be digits alone, so a sign, a leading space or a trailing letter is refused
    // like a value out of range, and the ranges are tried just outside their ends: 0 and 121 for 1
    // to 120. The size 8000x8000 is counted with one and a half bytes a pixel, 8000 * 8000 * 3 / 2
    // = 96000000. Other cases are made of valid words that do not go together, such as --tls-cert
    // without --tls-key or --keep without --record.
    const struct {
        std::vector<std::string> words;
        const char *why;
    } cases[] = {
        {{"--fps"}, "--fps needs a value"},
        {{"--fps", "0"}, "bad --fps '0': a number from 1 to 120"},
        {{"--fps=121"}, "bad --fps '121': a number from 1 to 120"},
        {{"--fps", "30x"}, "bad --fps '30x': a number from 1 to 120"},
        {{"--fps=+30"}, "bad --fps '+30': a number from 1 to 120"},
        {{"--fps", " 30"}, "bad --fps ' 30': a number from 1 to 120"},
        {{"--size", "1281x720"},
         "bad size '1281x720': 1281x720 is odd: the library sets even widths and heights only (it would round it "
         "down)"},
        {{"--size", "0x0"}, "bad size '0x0': WIDTHxHEIGHT, e.g. 1280x720"},
        {{"--size", "8000x8000"},
         "bad size '8000x8000': 8000x8000 needs 96000000 bytes, more than the 24883200-byte host frame buffer"},
        {{"--size=1280x720x"}, "bad size '1280x720x': WIDTHxHEIGHT, e.g. 1280x720"},
        {{"--size", "+1280x720"}, "bad size '+1280x720': WIDTHxHEIGHT, e.g. 1280x720"},
        {{"--codec", "vp8"}, "bad codec 'vp8': h264 or mjpeg"},
        {{"--bitrate", "99"}, "bad --bitrate '99': a number from 100 to 100000"},
        {{"--quality", "101"}, "bad --quality '101': a number from 1 to 100"},
        {{"--port", "65536"}, "bad --port '65536': a number from 0 to 65535"},
        {{"--bind="}, "--bind needs a value"},
        {{"--users"}, "--users needs a value"},
        {{"--max-clients", "0"}, "bad --max-clients '0': a number from 1 to 10000"},
        {{"--session-timeout", "4"}, "bad --session-timeout '4': a number from 5 to 86400"},
        {{"--stats=0"}, "bad --stats '0': a number from 1 to 3600"},
        {{"--timeout", "0"}, "bad --timeout '0': a number from 1 to 3600"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"2"}, "camera '2' does not exist: cameras are 0 and 1"},
        {{"cam0"}, "camera 'cam0' does not exist: cameras are 0 and 1"},
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
        {{"--no-auth", "--users", "u"}, "--no-auth and --users: one of them"},
        {{"--port", "9000", "--http-port", "9000"}, "the RTSP and HTTP ports are the same"},
        {{"--record"}, "--record needs a value"},
        {{"--record", "r", "--segment", "0s"}, "bad --segment '0s': a length from 1s to 1d, e.g. 5min"},
        {{"--record", "r", "--segment", "5 min"}, "bad --segment '5 min': a length from 1s to 1d, e.g. 5min"},
        {{"--record", "r", "--segment=2d"}, "bad --segment '2d': a length from 1s to 1d, e.g. 5min"},
        {{"--record", "r", "--keep", "7w"}, "bad --keep '7w': a length of time, e.g. 7d"},
        {{"--record", "r", "--keep", "-1d"}, "bad --keep '-1d': a length of time, e.g. 7d"},
        {{"--record", "r", "--min-free", "100%"}, "bad --min-free '100%': a share of the file system from 1% to 99%"},
        {{"--record", "r", "--min-free", "10s"}, "bad --min-free '10s': a share of the file system from 1% to 99%"},
        {{"--record", "r", "--record-stream", "side"}, "bad --record-stream 'side': main or sub"},
        {{"--keep", "7d"}, "--keep, --min-free and --on-segment go with --record DIR"},
        {{"--on-segment", "/bin/true"}, "--keep, --min-free and --on-segment go with --record DIR"},
        {{"--stun"}, "--stun needs a value"},
        {{"--stun", "stun.example.org:3478"}, "bad STUN server 'stun.example.org:3478': stun://HOST:PORT"},
        {{"--stun", "stun://stun.example.org"}, "bad STUN server 'stun://stun.example.org': stun://HOST:PORT"},
        {{"--stun", "stun://:3478"}, "bad STUN server 'stun://:3478': stun://HOST:PORT"},
        {{"--stun", "stun://u@h:3478"}, "bad STUN server 'stun://u@h:3478': stun://HOST:PORT"},
        {{"--stun", "stun://h:99999"}, "bad STUN server 'stun://h:99999': stun://HOST:PORT"},
    };
    for (const auto &c : cases) {
        // New options for each case, because a refused line may have set some of its values before
        // the bad word was reached.
        Options o;
        EXPECT_EQ(Parsed(c.words, o), c.why) << c.words[0];
    }
}

TEST(Options, AcceptedCommandLinesSetWhatTheySay)
{
    Options o;
    // Mixes the two ways to give a value, as the next word and after an equals sign. After
    // --stats, the 1 is taken as its interval and the 0 that follows is the camera.
    ASSERT_EQ(Parsed({"--size",
                      "640x480",
                      "--fps=15",
                      "--codec",
                      "mjpeg",
                      "--quality",
                      "50",
                      "--port",
                      "0",
                      "--http-port=0",
                      "--bind",
                      "::1",
                      "--max-clients",
                      "3",
                      "--keep-open",
                      "--no-restart",
                      "--stats",
                      "1",
                      "0",
                      "-v"},
                     o),
              "");
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 480);
    EXPECT_EQ(o.fps, 15);
    EXPECT_EQ(o.codec, Codec::Mjpeg);
    EXPECT_EQ(o.jpeg_quality, 50);
    EXPECT_EQ(o.rtsp_port, 0);
    EXPECT_EQ(o.http_port, 0); // both 0: the same number, yet each picks its own port
    EXPECT_EQ(o.bind, "::1");
    EXPECT_EQ(o.max_clients, 3);
    // --keep-open and --no-restart switch something off: the options hold the positive sense, so
    // the flags turn these two fields to false.
    EXPECT_FALSE(o.idle_release);
    EXPECT_FALSE(o.restart);
    EXPECT_FALSE(WebrtcServed(o)); // MJPEG over RTSP: no H.264 encode for WebRTC
    EXPECT_EQ(o.stats_interval_s, 1);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.cameras, std::vector<int>{0});

    // Without cameras, both; repeats once, in the order given; --stats alone is 5 s.
    Options both, repeated, stats;
    ASSERT_EQ(Parsed({}, both), "");
    EXPECT_EQ(both.cameras, (std::vector<int>{0, 1}));
    ASSERT_EQ(Parsed({"1", "0", "1"}, repeated), "");
    EXPECT_EQ(repeated.cameras, (std::vector<int>{1, 0}));
    // Here the word after --stats is another option and not a number, so --stats falls back to its
    // own 5 seconds and --no-http is still read as an option.
    ASSERT_EQ(Parsed({"--stats", "--no-http", "--port", "8080"}, stats), "");
    EXPECT_EQ(stats.stats_interval_s, 5);
    EXPECT_FALSE(stats.http);

    // Recording: 5 minutes a segment unless told, kept however old.
    Options rec, plain;
    ASSERT_EQ(Parsed({"--record", "/srv/rec", "--keep=7d", "--min-free", "10%", "--segment", "90s", "--on-segment",
                      "upload", "--on-segment-timeout", "60"},
                     rec),
              "");
    EXPECT_EQ(rec.record.dir, "/srv/rec");
    // Durations are stored in seconds: 7d becomes 604800.
    EXPECT_EQ(rec.record.keep_s, 7 * 86400);
    EXPECT_EQ(rec.record.min_free_percent, 10);
    EXPECT_EQ(rec.record.segment_s, 90);
    EXPECT_EQ(rec.record.on_segment, "upload");
    EXPECT_EQ(rec.record.on_segment_timeout_s, 60);
    ASSERT_EQ(Parsed({}, plain), "");
    EXPECT_EQ(plain.record.dir, "");
    EXPECT_EQ(plain.record.segment_s, 300);
    EXPECT_EQ(plain.record.keep_s, 0);
}

TEST(Record, DurationsInTheirUnits)
{
    // A bare number counts as seconds, so 90 and 90s are the same, and m and min both mean
    // minutes. A unit without a number, a fraction, a sign and an unknown unit are refused.
    const struct {
        const char *text;
        int64_t seconds; // -1: refused
    } cases[] = {
        {"5min", 300}, {"5m", 300}, {"90", 90}, {"90s", 90},  {"2h", 7200}, {"7d", 604800},
        {"", -1},      {"m", -1},   {"5x", -1}, {"1.5h", -1}, {"-5s", -1},  {"99999999999999d", -1},
    };
    for (const auto &c : cases) {
        int64_t s = -1;
        // The limits are one second and 3650 days, which is 315360000 seconds; the last text of
        // the table is far above that.
        const bool ok = ParseDuration(c.text, 1, int64_t(3650) * 86400, s);
        // Puts a refusal and a value into one comparison: -1 cannot be a real result, since the
        // lower limit is 1.
        EXPECT_EQ(ok ? s : -1, c.seconds) << c.text;
    }
}

TEST(Record, OnlyTheRecordersOwnNamesAreSegments)
{
    // 2027-01-04T10:42:00Z
    const int64_t t = 1799059320;
    // The time is in microseconds and is cut to the second, not rounded: 999999 more still give
    // 10-42-00. The number 0 adds nothing to the name, while 2 adds -2.
    EXPECT_EQ(SegmentFileName(t * 1000000 + 999999, 0), "2027-01-04T10-42-00Z.mp4");
    EXPECT_EQ(SegmentFileName(t * 1000000, 2), "2027-01-04T10-42-00Z-2.mp4");
    // Only names that SegmentFileName could have made may pass. A suffix of -0 is refused because
    // 0 is written without one, and 31 February and the hour 24 show that the date has to exist
    // and not just have the right digits. Unfinished .part files and anything with a path in it
    // stay out as well.
    const struct {
        const char *name;
        bool segment;
    } cases[] = {
        {"2027-01-04T10-42-00Z.mp4", true},
        {"2027-01-04T10-42-00Z-2.mp4", true},
        {"2027-01-04T10-42-00Z-99.mp4", true},
        {"2027-01-04T10-42-00Z-0.mp4", false},
        {"2027-01-04T10-42-00Z-.mp4", false},
        {"2027-01-04T10:42:00Z.mp4", false},
        {"2027-02-31T10-42-00Z.mp4", false},
        {"2027-01-04T24-00-00Z.mp4", false},
        {"2027-01-04T10-42-00Z.mp4.part", false},
        {"../2027-01-04T10-42-00Z.mp4", false},
        {"2027-01-04T10-42-00Z/x.mp4", false},
        {".mp4", false},
        {"", false},
    };
    for (const auto &c : cases) {
        int64_t start = 0;
        EXPECT_EQ(SegmentName(c.name, &start), c.segment) << c.name;
        // The start time is compared for accepted names only. They all stand for the same second,
        // so a suffix such as -99 must not change the time.
        if (c.segment) {
            EXPECT_EQ(start, t) << c.name;
        }
    }
}

TEST(Options, WebrtcOnTheHttpSideFromTheH264Encode)
{
    Options o;
    ASSERT_EQ(Parsed({}, o), "");
    EXPECT_TRUE(WebrtcServed(o));
    EXPECT_EQ(o.stun, ""); // no STUN server unless given
    // Parsed into the same options as the empty line before: the option sets only its own field.
    ASSERT_EQ(Parsed({"--stun", "stun://stun.example.org:3478"}, o), "");
    EXPECT_EQ(o.stun, "stun://stun.example.org:3478");
    // Any one of these alone is enough to switch WebRTC off: the flag itself, no HTTP side to
    // offer it on, or a codec other than H.264.
    for (const auto &off : {std::vector<std::string>{"--no-webrtc"}, std::vector<std::string>{"--no-http"},
                            std::vector<std::string>{"--codec", "mjpeg"}}) {
        Options none;
        ASSERT_EQ(Parsed(off, none), "");
        EXPECT_FALSE(WebrtcServed(none)) << off[0];
    }
}

TEST(Options, BindNeedsAuthenticationBeyondLoopback)
{
    const struct {
        std::vector<std::string> words;
        const char *why;
        const char *bind;
    } cases[] = {
        {{}, "", "127.0.0.1"},
        {{"--bind", "localhost"}, "", "127.0.0.1"},
        {{"--bind", "::1"}, "", "::1"},
        {{"--bind", "0.0.0.0", "--no-auth"}, "", "0.0.0.0"},
        {{"--bind", "0.0.0.0", "--users", "u"}, "", "0.0.0.0"},
        {{"--bind", "0.0.0.0"},
         "refusing to serve on 0.0.0.0 without authentication: give --users FILE (or --no-auth to serve anyone who "
         "can reach it)",
         "0.0.0.0"},
        {{"--bind", "camera.local"},
         "bad --bind 'camera.local': a numeric IPv4 or IPv6 address, e.g. 127.0.0.1 or 0.0.0.0",
         "camera.local"},
    };
    for (const auto &c : cases) {
        Options o;
        // Each line parses, even the one with the bad address: judging the address is left to
        // CheckBind.
        ASSERT_EQ(Parsed(c.words, o), "");
        EXPECT_EQ(CheckBind(o), c.why) << o.bind;
        EXPECT_EQ(o.bind, c.bind);
    }
}

/* A directory of this test's own, removed at the end. */
class UsersFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be an array of its own and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zkserve-parts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so whatever a test makes in it has to be in
        // made_. Write adds its files by itself; links and FIFOs have to be added by the test.
        for (const std::string &p : made_)
            unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string &name, const std::string &text, mode_t mode)
    {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the text is
        // written out before the mode changes and before anyone reads the file.
        std::ofstream(path) << text;
        // Sets the mode explicitly because the umask would otherwise take bits away, and cases
        // such as 0640 need exactly the mode they name.
        chmod(path.c_str(), mode);
        made_.push_back(path);
        return path;
    }
    /* Users read, and the line printed (empty when accepted). */
    bool Read(const std::string &path, Users &users, std::string &line)
    {
        ::testing::internal::CaptureStderr();
        // The result is kept until the captured output has been fetched, so that the capture ends
        // whether or not the file was accepted.
        const bool ok = ReadUsers(path, users);
        line = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(UsersFile, AcceptedFileGivesItsUsers)
{
    // One file with much of what is allowed: a comment, an empty line, CRLF line ends and a
    // password with a colon in it, since the first colon is the one that separates. alice appears
    // twice, and her later line counts.
    const std::string path = Write("users", "# viewers\r\nalice:se:cret\r\n\nbob:x\nalice:again\n", 0600);
    Users users;
    std::string line;
    ASSERT_TRUE(Read(path, users, line)) << line;
    EXPECT_EQ(line, "");
    EXPECT_EQ(users, (Users{{"alice", "again"}, {"bob", "x"}}));
}

TEST_F(UsersFile, RefusedFilesSayWhyWithoutTheirSecrets)
{
    // A file that would be accepted by itself, so the link to it is refused for being a link and
    // not for what it leads to.
    const std::string good = Write("good", "alice:secret\n", 0600);
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    made_.push_back(link);
    const std::string fifo = dir_ + "/fifo";
    // Opening a FIFO to read normally waits for a writer, and there is none here: a reader that
    // opened it that way would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    made_.push_back(fifo);
    // Write runs while the table is built, so the files exist before the loop starts. The last one
    // is a single byte over 1048576 and consists of # only. In the file named bad the first line
    // is valid, so the message has to count lines to arrive at 2.
    const struct {
        std::string path, line;
    } cases[] = {
        {Write("open", "alice:secret\n", 0644),
         "the users file " + dir_ + "/open can be read by others (mode 0644): it holds passwords; chmod 600 " + dir_ +
             "/open"},
        {Write("group", "alice:secret\n", 0640),
         "the users file " + dir_ + "/group can be read by others (mode 0640): it holds passwords; chmod 600 " + dir_ +
             "/group"},
        {link, "the users file " + link + " is a symbolic link: give the file itself"},
        {fifo, "the users file " + fifo + " is a FIFO, not a regular file"},
        {"/dev/null", "the users file /dev/null is a character device, not a regular file"},
        {dir_, "the users file " + dir_ + " is a directory, not a regular file"},
        {dir_ + "/none", "the users file " + dir_ + "/none: No such file or directory"},
        {Write("bad", "alice:secret\nbob-has-no-password\n", 0600),
         "the users file " + dir_ + "/bad, line 2: not user:password"},
        {Write("nopass", "alice:\n", 0600), "the users file " + dir_ + "/nopass, line 1: not user:password"},
        {Write("noname", ":secret\n", 0600), "the users file " + dir_ + "/noname, line 1: not user:password"},
        {Write("empty", "# nobody yet\n", 0600), "the users file " + dir_ + "/empty has no user"},
        {Write("long", std::string((1 << 20) + 1, '#'), 0600),
         "the users file " + dir_ + "/long is longer than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        Users users;
        std::string line;
        EXPECT_FALSE(Read(c.path, users, line));
        EXPECT_EQ(line, "zkcam-serve: " + c.line + "\n");
        // The password must not get into the message, which could end up in a log. For a bad line
        // the message therefore gives the file and the line number and does not quote the text.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(UsersFile, AnotherUsersFileIsRefused)
{
    // Only root may give a file away with chown, so the test is skipped for other users rather
    // than reported as failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user takes root";
    const std::string path = Write("theirs", "alice:secret\n", 0600);
    // The mode 0600 is right and root could read the file anyway, so the owner is the only ground
    // for a refusal. 4242 is simply a uid other than root's.
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    Users users;
    std::string line;
    EXPECT_FALSE(Read(path, users, line));
    EXPECT_EQ(line,
              "zkcam-serve: the users file " + path +
                  " belongs to uid 4242, not to the server's user (uid 0) or root: whoever owns it chooses the "
                  "server's secrets\n");
}

TEST_F(UsersFile, ReloadKeepsTheUsersWhenTheFileIsRefused)
{
    const std::string path = Write("users", "alice:one\nbob:two\n", 0600);
    // Differs from the file in each possible way: alice gets another password, carol goes and bob
    // is new.
    Users users{{"alice", "old"}, {"carol", "three"}};
    Users before, now;
    int replaced = 0;
    // Keeps copies of the users before and after, and counts the calls, which shows further down
    // that a refused file does not lead to one.
    auto replace = [&](const Users &b, const Users &n) {
        before = b;
        now = n;
        replaced++;
    };
    ::testing::internal::CaptureStdout();
    ReloadUsers(path, users, replace);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "zkcam-serve: SIGHUP: 2 users from " + path + "; the sessions already open stay\n");
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(before, (Users{{"alice", "old"}, {"carol", "three"}}));
    EXPECT_EQ(now, (Users{{"alice", "one"}, {"bob", "two"}}));
    // The caller's own users are replaced too, not just passed to the callback.
    EXPECT_EQ(users, now);

    // The content stays the same and only the mode makes the file unacceptable, so the old users
    // have to survive because of the refusal.
    chmod(path.c_str(), 0644);
    ::testing::internal::CaptureStderr();
    ReloadUsers(path, users, replace);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Looked for inside the output and not compared with all of it, because the reason for the
    // refusal is printed on stderr as well.
    EXPECT_NE(err.find("zkcam-serve: SIGHUP: the users file is refused; the 2 users read before stay\n"),
              std::string::npos)
        << err;
    // Still 1: the callback did not run again, so nothing that depends on the users was told of a
    // change.
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(users, now);
}

// GLib returns the sum as lower-case hex digits, the form in which HTTP digest puts sums inside
// other sums; the copy in out lets its memory be freed.
std::string Md5(const std::string &text)
{
    gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), gssize(text.size()));
    std::string out = sum;
    g_free(sum);
    return out;
}

/* A value of a WWW-Authenticate header's parameter. */
std::string Param(const std::string &header, const std::string &name)
{
    // Finds only parameters whose value is in quotes, such as realm and nonce; algorithm=MD5 would
    // give an empty string, as a missing one does.
    const auto at = header.find(name + "=\"");
    if (at == std::string::npos)
        return "";
    // Steps over the name, the equals sign and the opening quote: for realm that is 5 + 2
    // characters.
    const auto from = at + name.size() + 2;
    return header.substr(from, header.find('"', from) - from);
}

/* What a client that knows the password sends for a challenge. */
std::string DigestAnswer(const std::string &challenge, const std::string &user, const std::string &password,
                         const std::string &uri, const std::string &nc)
{
    // The client nonce is fixed, so the answer depends on nothing but the arguments and the
    // server's challenge.
    const std::string nonce = Param(challenge, "nonce"), realm = Param(challenge, "realm"), cnonce = "0a4f113b";
    // The method GET is part of the second sum, so an answer made here fits GET requests only.
    const std::string ha1 = Md5(user + ":" + realm + ":" + password), ha2 = Md5("GET:" + uri);
    // The count nc goes into the sum as well as into the header. A client cannot raise the count
    // on an old header without the password.
    const std::string response = Md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
        "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\", algorithm=MD5";
}

TEST(HttpLogins, DigestLoginsAndTheirReplays)
{
    const Users users{{"alice", "secret"}};
    HttpLogins logins(users);
    // The challenges below need a started object, so the test ends here if Start fails.
    ASSERT_TRUE(logins.Start());
    // The target has a query on purpose: the uri in a digest answer is path and query without the
    // host, here /cam0.jpg?x=1.
    GUri *target = g_uri_parse("http://127.0.0.1:8080/cam0.jpg?x=1", G_URI_FLAGS_NONE, nullptr);
    ASSERT_NE(target, nullptr);
    const std::string challenge = logins.DigestChallenge(false);
    EXPECT_EQ(challenge.rfind("Digest realm=\"zkcam-serve\", nonce=\"", 0), 0u) << challenge;
    EXPECT_NE(challenge.find("\", qop=\"auth\", algorithm=MD5"), std::string::npos) << challenge;
    EXPECT_EQ(challenge.find("stale"), std::string::npos);
    EXPECT_NE(logins.DigestChallenge(true).find(", stale=true"), std::string::npos);

    using V = HttpLogins::Verdict;
    std::string user;
    // No header at all has a verdict of its own, so a first request can be told from a failed
    // login.
    EXPECT_EQ(logins.Check(nullptr, "GET", target, false, user), V::Missing);
    const std::string first = DigestAnswer(challenge, "alice", "secret", "/cam0.jpg?x=1", "00000001");
    EXPECT_EQ(logins.Check(first.c_str(), "GET", target, false, user), V::Allowed);
    EXPECT_EQ(user, "alice");
    // The same header again, and a count that does not rise: asked again, stale.
    EXPECT_EQ(logins.Check(first.c_str(), "GET", target, false, user), V::Stale);
    // A count above the last accepted one passes again with the same nonce, so the stale verdict
    // just before did not end the nonce.
    const std::string second = DigestAnswer(challenge, "alice", "secret", "/cam0.jpg?x=1", "00000002");
    EXPECT_EQ(logins.Check(second.c_str(), "GET", target, false, user), V::Allowed);

    // The digest headers here have the count 3, higher than the 2 accepted last, so none of them
    // is turned down as a repeat. Each is wrong in one respect: the password, the user, the target
    // or the nonce. The verdict is Refused and not Stale, since a new nonce alone would not help
    // these clients.
    const struct {
        std::string header, user;
    } refused[] = {
        {DigestAnswer(challenge, "alice", "wrong", "/cam0.jpg?x=1", "00000003"), "alice"},
        {DigestAnswer(challenge, "mallory", "secret", "/cam0.jpg?x=1", "00000003"), "mallory"},
        // Another target than the request's.
        {DigestAnswer(challenge, "alice", "secret", "/cam1.jpg", "00000003"), "alice"},
        // A nonce this run never issued: its time with another MAC.
        {DigestAnswer("nonce=\"" + Param(challenge, "nonce").substr(0, 16) + std::string(32, '0') +
                          "\", realm=\"zkcam-serve\"",
                      "alice", "secret", "/cam0.jpg?x=1", "00000003"),
         "alice"},
        {"Bearer abc", ""},
        // Basic and a bearer token outside TLS, even with the right password.
        {"Basic YWxpY2U6c2VjcmV0", "alice"},
        {"Bearer alice:secret", "alice"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(logins.Check(r.header.c_str(), "GET", target, false, user), V::Refused) << r.header;
        // The name a client claims is handed out on a refusal too, and is empty when the header
        // holds none. A caller must go by the verdict and not take a filled name for a login.
        EXPECT_EQ(user, r.user);
    }
    // Inside TLS, basic with the right password only.
    EXPECT_EQ(logins.Check("Basic YWxpY2U6c2VjcmV0", "GET", target, true, user), V::Allowed);
    // TLS only makes the basic form acceptable; the password is still checked.
    EXPECT_EQ(logins.Check("Basic YWxpY2U6d3Jvbmc=", "GET", target, true, user), V::Refused);
    // and a bearer token that is a users file's line.
    EXPECT_EQ(logins.Check("Bearer alice:secret", "POST", target, true, user), V::Allowed);
    EXPECT_EQ(user, "alice");
    // The token has to be the whole user:password pair: a name alone, a password alone and the
    // right password under another name are refused.
    for (const char *wrong : {"Bearer alice:wrong", "Bearer alice", "Bearer secret", "Bearer mallory:secret"})
        EXPECT_EQ(logins.Check(wrong, "POST", target, true, user), V::Refused) << wrong;
    EXPECT_EQ(HttpLogins::BasicChallenge(), "Basic realm=\"zkcam-serve\"");
    g_uri_unref(target);
}

TEST(State, JsonOfAGivenState)
{
    // The cameras are given as 1 and then 0, and this order, not the numeric one, has to come back
    // in the JSON and in the status line.
    Options o;
    ASSERT_EQ(Parsed({"--size", "640x480", "--fps", "15", "1", "0"}, o), "");
    // Each encoder has a longer text with its settings and a short name; only the short names
    // appear in the JSON.
    Encoders e{"x264enc tune=zerolatency", "x264enc", "jpegenc quality=85", "jpegenc"};
    // The WebRTC count is not given and shows as 0, so the status line adds up 2 + 1 + 0 = 3
    // clients.
    ClientCount clients{2, 1, 32};
    Rates r;
    // Indexed by camera number and not by the order on the command line: the 100 belongs to camera
    // 0.
    uint64_t pictures[ZK_CAMERA_COUNT] = {100, 40};
    // A rate needs two readings; this one only sets the starting point. The last arguments are the
    // bytes sent so far and the time in microseconds.
    Measure(r, o.cameras, pictures, 1000, 1000000);
    pictures[0] = 130; // 30 in 2 s
    pictures[1] = 70;
    // Two seconds later, both cameras have 30 pictures more, which makes 15.0 a second. The 250000
    // bytes more are 2000000 bits in two seconds, so 1000.0 kbit/s in the JSON and 1.00 Mbit/s in
    // the status line.
    Measure(r, o.cameras, pictures, 1000 + 250000, 3000000); // 1 Mbit/s
    // Camera 0 is not capturing, so the JSON shows 0.0 pictures a second for it although the
    // measured rate is 15.0, which the status line does show. Its URL has a quote and a backslash,
    // which are escaped, and a control character, which is left out.
    const std::vector<CameraState> cameras = {{1, true, 70, 9, "rtsp://host:8554/cam1"},
                                              {0, false, 130, 0, "rtsp://h\"q\\:8554/cam0\x01"}};
    EXPECT_EQ(StateJson(o, e, clients, r, cameras),
              "{\"cameras\": [{\"camera\": 1, \"width\": 640, \"height\": 480, \"fps\": 15, \"measured_fps\": 15.0, "
              "\"capturing\": true, \"pictures\": 70, \"jpeg_pictures\": 9, \"rtsp_url\": \"rtsp://host:8554/cam1\", "
              "\"mjpeg_path\": \"/cam1.mjpeg\"}, {\"camera\": 0, \"width\": 640, \"height\": 480, \"fps\": 15, "
              "\"measured_fps\": 0.0, \"capturing\": false, \"pictures\": 130, \"jpeg_pictures\": 0, \"rtsp_url\": "
              "\"rtsp://h\\\"q\\\\:8554/cam0\", \"mjpeg_path\": \"/cam0.mjpeg\"}], \"clients\": {\"rtsp\": 2, "
              "\"http\": 1, \"webrtc\": 0, \"max\": 32}, \"encoders\": {\"rtsp\": \"x264enc\", \"jpeg\": \"jpegenc\"}, "
              "\"rtsp_kbit_per_s\": 1000.0}");
    EXPECT_EQ(
        StatsLine(o, clients, r, true),
        "zkcam-serve: 3 clients (2 rtsp, 1 http, 0 webrtc), camera 1 15.0 pictures/s, camera 0 15.0 pictures/s, rtsp 1.00 "
        "Mbit/s");
    // A measure at no later time changes nothing.
    pictures[0] = 1000;
    // The time is the same as in the reading before, so there is no interval to divide by, and the
    // byte count even goes back. The rates must stay as they were in spite of the 1000 pictures.
    Measure(r, o.cameras, pictures, 0, 3000000);
    EXPECT_EQ(
        StatsLine(o, clients, r, false),
        "zkcam-serve: 3 clients (2 rtsp, 1 http, 0 webrtc), camera 1 15.0 pictures/s, camera 0 15.0 pictures/s, rtsp 1.00 "
        "Mbit/s, not capturing");
    // With MJPEG over RTSP both ways use the JPEG encoder, so its name has to appear twice. An
    // empty list of cameras is valid here.
    o.codec = Codec::Mjpeg;
    EXPECT_NE(StateJson(o, e, clients, r, {}).find("\"encoders\": {\"rtsp\": \"jpegenc\", \"jpeg\": \"jpegenc\"}"),
              std::string::npos);
    // While recording, each camera says whether it writes and how many segments it closed.
    o.record.dir = "rec";
    // The directory in the options is what brings the recording part into the JSON; the first
    // comparison above has none. The last two values of a camera are its closed segments and
    // whether it is writing.
    const std::string recording =
        StateJson(o, e, clients, r, {{1, true, 70, 9, "u", 4, true}, {0, true, 70, 9, "u", 3, false}});
    EXPECT_NE(recording.find("\"mjpeg_path\": \"/cam1.mjpeg\", \"recording\": {\"writing\": true, \"segments\": 4}}"),
              std::string::npos)
        << recording;
    EXPECT_NE(recording.find("\"mjpeg_path\": \"/cam0.mjpeg\", \"recording\": {\"writing\": false, \"segments\": 3}}"),
              std::string::npos)
        << recording;
}

TEST(Page, EachCameraItsPartWithItsUrlEscaped)
{
    Options o;
    ASSERT_EQ(Parsed({"--size", "640x480", "--fps", "15", "1", "0"}, o), "");
    // The page asks this function for each camera's URL. The < and the & in it would break the
    // markup if they were not escaped.
    const std::string html = PageHtml(o, [](int camera) { return "rtsp://a<b&c:8554/cam" + std::to_string(camera); });
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n", 0), 0u);
    // Neither opening double braces nor an HTML comment may reach the browser.
    EXPECT_EQ(html.find("{{"), std::string::npos);
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    // The markup starts with the video hidden and the MJPEG picture in view, with the label saying
    // MJPEG, so a browser in which no script runs still shows the camera.
    const auto one = html.find(
        "<figure id=\"cam1\" data-whep=\"/cam1/whep\">\n<video width=\"640\" height=\"480\" muted autoplay "
        "playsinline hidden></video>\n<img src=\"/cam1.mjpeg\" width=\"640\" height=\"480\" alt=\"camera "
        "1, live\">\n<figcaption><strong>Camera 1</strong> &middot; 640x480 &middot; 15 "
        "pictures/s &middot;\n<span class=\"shows\">MJPEG</span><br>\nRTSP: <code>rtsp://a&lt;b&amp;c:8554/cam1</code><br>\n");
    const auto zero = html.find("<figure id=\"cam0\" data-whep=\"/cam0/whep\">");
    ASSERT_NE(one, std::string::npos) << html;
    ASSERT_NE(zero, std::string::npos);
    // The figures follow the order of the command line, camera 1 before camera 0.
    EXPECT_LT(one, zero);
    // 65 is the length of the expected ending, 10 + 39 + 8 + 8 characters for its four lines, and
    // has to change together with the text.
    EXPECT_EQ(html.substr(html.size() - 65), "</script>\n<p><a href=\"/state.json\">state</a></p>\n</body>\n</html>\n");
    // Without WebRTC (--no-webrtc, or MJPEG over RTSP), no view asks for it.
    for (const auto &args : {std::vector<std::string>{"--no-webrtc"}, std::vector<std::string>{"--codec", "mjpeg"}}) {
        Options plain;
        ASSERT_EQ(Parsed(args, plain), "");
        const std::string page = PageHtml(plain, [](int) { return ""; });
        // Looks for the attribute with its leading space and quote rather than for the bare word,
        // so a mention in the page's script would not count.
        EXPECT_EQ(page.find(" data-whep=\""), std::string::npos);
        EXPECT_NE(page.find("<figure id=\"cam0\">\n<video"), std::string::npos);
    }
}

// Reads the clock that the capture times are on, so that a test can set its own readings beside
// MonotonicOffset. The seconds are widened to 64 bits before they are multiplied.
uint64_t MonotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ULL + uint64_t(t.tv_nsec);
}

/* A live pipeline from an appsrc to an appsink on a system clock of the type. */
class Stamps : public ::testing::Test {
protected:
    // Called by the tests and not by SetUp because each needs another clock type. An ASSERT in
    // here leaves only this function, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    void Start(GstClockType type)
    {
        gst_init(nullptr, nullptr);
        // No buffer is pushed through this pipeline. With async=false the sink does not wait for a
        // first one, which would otherwise hold up the change to PLAYING.
        pipeline_ = gst_parse_launch(
            "appsrc name=src is-live=true format=time ! appsink name=sink sync=false async=false", nullptr);
        ASSERT_NE(pipeline_, nullptr);
        // Makes a clock of its own instead of taking the system clock that GStreamer shares within
        // the process, so setting the type affects nothing else.
        clock_ = GST_CLOCK(g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", type, nullptr));
        // Has to come before PLAYING: the base time is taken from the pipeline's clock at that
        // change, and without this call the pipeline would choose a clock by itself.
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock_);
        src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        GstState state = GST_STATE_NULL;
        // A state change may finish later in another thread, so this waits for it, at most ten
        // seconds.
        gst_element_get_state(pipeline_, &state, nullptr, 10 * GST_SECOND);
        ASSERT_EQ(state, GST_STATE_PLAYING);
    }
    void TearDown() override
    {
        // TearDown also runs when Start failed, and the pipeline is null when it could not be
        // built; the other pointers are null then too.
        if (pipeline_ == nullptr)
            return;
        // GStreamer wants an element in the NULL state before its last reference goes. The lookups
        // by name gave references of their own, so source and sink are released separately.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(src_);
        gst_object_unref(sink_);
        gst_object_unref(pipeline_);
        gst_object_unref(clock_);
    }
    GstElement *pipeline_ = nullptr, *src_ = nullptr, *sink_ = nullptr;
    GstClock *clock_ = nullptr;
};

TEST_F(Stamps, OnTheMonotonicClockTheCapturesTimesAreTheRunningTimes)
{
    ASSERT_NO_FATAL_FAILURE(Start(GST_CLOCK_TYPE_MONOTONIC));
    // Both sides are the same clock here, so there is nothing to convert and the result is exactly
    // 0.
    EXPECT_EQ(MonotonicOffset(clock_), 0);
    // A buffer's time stamp is the running time, the clock's time less this base. A picture taken
    // at base + 5000000 therefore gets 5000000.
    const uint64_t base = gst_element_get_base_time(src_);
    GstBuffer *picture = gst_buffer_new_allocate(nullptr, 16, nullptr);
    // Stamped reads and updates this: it holds the last stamp given out, and GST_CLOCK_TIME_NONE
    // means that there has been none.
    GstClockTime last = GST_CLOCK_TIME_NONE;
    // The order matters, because last carries over from case to case. After 5000000, the same time
    // again and the earlier 4000000 give no buffer, and 38333333, one frame of 33333333 later,
    // does. The last case lies one nanosecond before the base and would be a negative running
    // time.
    const struct {
        int64_t after_base_ns;
        GstClockTime pts; // GST_CLOCK_TIME_NONE: no buffer
    } cases[] = {
        {5000000, 5000000},
        {5000000, GST_CLOCK_TIME_NONE}, // not after the last
        {4000000, GST_CLOCK_TIME_NONE},
        {38333333, 38333333},
        {-1, GST_CLOCK_TIME_NONE}, // before the pipeline's start
    };
    for (const auto &c : cases) {
        // The sum is done in signed numbers because of the -1 and then turned back into the
        // unsigned time that Stamped takes.
        GstBuffer *b = Stamped(picture, src_, uint64_t(int64_t(base) + c.after_base_ns), 33333333, last);
        if (c.pts == GST_CLOCK_TIME_NONE) {
            EXPECT_EQ(b, nullptr) << c.after_base_ns;
            continue;
        }
        ASSERT_NE(b, nullptr) << c.after_base_ns;
        EXPECT_EQ(GST_BUFFER_PTS(b), c.pts);
        EXPECT_EQ(GST_BUFFER_DTS(b), c.pts);
        EXPECT_EQ(GST_BUFFER_DURATION(b), GstClockTime(33333333));
        EXPECT_EQ(gst_buffer_get_size(b), 16u);
        EXPECT_EQ(last, c.pts);
        // The stamped buffer belongs to the caller. picture is still used in the next round, so it
        // stays the test's own and is released at the end.
        gst_buffer_unref(b);
    }
    // The sink's stamp back to the monotonic time; without a stamp, when it was read.
    const uint64_t sink_base = gst_element_get_base_time(sink_);
    GST_BUFFER_PTS(picture) = 7000000;
    // The way back: stamp plus base time gives the capture time again. The third argument is the
    // time of reading, which has to be ignored as long as the buffer has a stamp.
    EXPECT_EQ(TakenAt(GST_APP_SINK(sink_), picture, 1), sink_base + 7000000);
    GST_BUFFER_PTS(picture) = GST_CLOCK_TIME_NONE;
    EXPECT_EQ(TakenAt(GST_APP_SINK(sink_), picture, 1234), 1234u);
    // A consumer whose pipeline does not run stamps nothing.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // 50000000 is later than the last stamp of 38333333, so it would be accepted in a running
    // pipeline; only the stopped state can be the reason for the null.
    EXPECT_EQ(Stamped(picture, src_, base + 50000000, 33333333, last), nullptr);
    gst_buffer_unref(picture);
}

TEST_F(Stamps, AnotherClockIsMeasuredAgainstTheMonotonicOne)
{
    ASSERT_NO_FATAL_FAILURE(Start(GST_CLOCK_TYPE_REALTIME));
    // The readings on both sides of the call enclose the moment at which it measures. The true
    // offset cannot be compared exactly, since time passes between any two readings.
    const uint64_t mono_before = MonotonicNs();
    const int64_t clock_before = int64_t(gst_clock_get_time(clock_));
    const int64_t offset = MonotonicOffset(clock_);
    const int64_t clock_after = int64_t(gst_clock_get_time(clock_));
    const uint64_t mono_after = MonotonicNs();
    // The offset is monotonic time less the clock's time. The earliest monotonic reading less the
    // latest clock reading is the least it can be; the next line takes the opposite pair for the
    // most.
    EXPECT_GE(offset, int64_t(mono_before) - clock_after);
    EXPECT_LE(offset, int64_t(mono_after) - clock_before);
    // The real-time clock counts from 1970 and the monotonic one from another start, so a 0 would
    // mean that the clock was taken for a monotonic one.
    EXPECT_NE(offset, 0);
}

} // namespace
} // namespace zkserve
