/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zkcam grab and snapshot: pictures of a camera into files or onto standard output;
 * and the run of pictures that they and stats share. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <zkfront/output_file.h>
#include <zkfront/picture_file.h>
#include "sample_pciv_host.h"
#include "tool_output.h"
#include "watchdog.h"
#include <zkfront/camera_rules.h>
#include "zkcam_app.h"

namespace zktools {

using zkfront::Format;
using zkfront::FormatByName;
using zkfront::FormatName;
using zkfront::FormatOfName;
using zkfront::FormatProblem;
using zkfront::FrameRate;
using zkfront::MakeSink;
using zkfront::NumberFields;
using zkfront::NumberProblem;
using zkfront::OutputFile;

namespace {

// Turns a checked command line into pictures written through a sink. RunGrab and RunSnapshot
// refuse bad arguments before anything is connected, then hand Capture a settled format, count and
// rate. Capture connects, has PrepareCamera settle the size, opens the sink and lets ReadPictures
// feed it one picture at a time through a callback. A complete run ends in the sink's Commit, a
// failed or interrupted one in its Discard. PrepareCamera and ReadPictures know nothing of the
// sink, which lets a command that writes no file use them too.
const char *const kGrabUsage =
    "Usage: zkcam grab CAMERA [-n N] -o FILE [--size WxH] [--format F] [--fps N]\n"
    "\n"
    "Records N pictures (default 1) of camera CAMERA (0 or 1). The file's extension\n"
    "(in any case) names the format:\n"
    "  .nv12 .yuv         raw NV12, the pictures one after the other, e.g.\n"
    "                     ffplay -f rawvideo -pixel_format nv12 -video_size WxH FILE\n"
    "  .y4m               a Y4M stream (I420), which players and ffmpeg open as is\n"
    "  .png               PNG; for more than one picture the name carries %04d\n"
    "                     (or %d, %02d ...), numbered from 1: pic-%04d.png\n"
    "  .jpg .jpeg         JPEG (quality 90), numbered as PNG is\n"
    "A file appears under its name once it is complete: a raw or Y4M file when the\n"
    "capture is, each picture of a numbered series as soon as it is written (a\n"
    "series that fails keeps the pictures placed so far, and says how many). A failed\n"
    "capture leaves no other file. A FIFO or a device is written in place, as raw\n"
    "NV12 unless the name or --format says otherwise. A symbolic link on the path is\n"
    "followed where the kernel would follow it: not another user's in a sticky\n"
    "directory that everyone can write, such as /tmp; nor is another user's FIFO or\n"
    "file there written.\n"
    "\n"
    "  -n, --count N      pictures to record (default 1)\n"
    "  -o, --output FILE  where to write; - is standard output (raw NV12, or the\n"
    "                     --format given); the library's lines then go to standard\n"
    "                     error\n"
    "  --size WxH         set the camera's picture size first\n"
    "  --format F         nv12, yuv, y4m, png or jpeg, whatever the name says\n"
    "  --fps N            take a picture every 1/N s, at most N pictures per second,\n"
    "                     and write N into a Y4M header; without it the pictures come\n"
    "                     as fast as the camera gives them and a Y4M header says 30\n";

const char *const kSnapshotUsage =
    "Usage: zkcam snapshot CAMERA -o FILE.png [--size WxH]\n"
    "\n"
    "Writes one picture of camera CAMERA (0 or 1) as a PNG file.\n"
    "\n"
    "  -o, --output FILE  the PNG file (its name ends in .png, in any case)\n"
    "  --size WxH         set the camera's picture size first\n";

/* A live line on a terminal: pictures so far and the rate. */
class Progress {
public:
    // The terminal test is made once, on standard error, where the line is drawn. Redirected
    // output therefore gets neither the line nor its escape sequences.
    Progress(const char *what, long total) : what_(what), total_(total), on_(isatty(STDERR_FILENO) == 1) {}
    void Update(long done, double secs)
    {
        if (!on_)
            return;
        auto now = std::chrono::steady_clock::now();
        // Redraws at most every 100 ms, so that a fast camera does not flood the terminal. The
        // last picture is exempt, or the line could end on a count short of the total.
        if (done != total_ && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        // The carriage return and the erase sequence redraw the line in place. There is no
        // newline, hence the explicit flush below.
        std::fprintf(stderr, "\r\033[Kzkcam %s: %ld/%ld pictures, %.1f fps", what_, done, total_,
                     secs > 0 ? done / secs : 0.0);
        std::fflush(stderr);
    }
    // Erases the live line when ReadPictures returns, by whichever path, so that what Capture
    // prints afterwards starts on an empty line.
    ~Progress()
    {
        if (on_)
            std::fputs("\r\033[K", stderr);
    }

private:
    const char *what_;
    long total_;
    bool on_;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

/* Sets the size if asked, then learns the camera's size. A size whose pictures do
 * not fit the host frame buffer is the slave's fault: refused before any buffer or
 * file is made for it. */
std::optional<Size> PrepareCamera(int camera, const std::optional<Size> &size)
{
    // The size is set before the camera is opened and read back afterwards. Callers work with the
    // size the slave reports, not with the one that was asked for.
    if (size && !SetCameraSize(camera, *size))
        return std::nullopt;
    OpenCamera(camera);
    auto got = CameraSize(camera);
    // CameraSize has already refused negative sides, so the byte count is computed from usable
    // numbers.
    if (got && zk_picture_bytes(got->width, got->height) > ZK_PICTURE_MAX_BYTES) {
        std::fprintf(stderr,
                     "zkcam: camera %d reports a size of %dx%d, whose pictures (%llu bytes) do not fit the "
                     "%llu-byte host frame buffer\n",
                     camera, got->width, got->height,
                     static_cast<unsigned long long>(zk_picture_bytes(got->width, got->height)),
                     static_cast<unsigned long long>(ZK_PICTURE_MAX_BYTES));
        return std::nullopt;
    }
    return got;
}

/* Reads `count` pictures, calling `each` after each one with the picture and its
 * latency, at most `fps` a second when fps > 0; stops at the first failure or at
 * Ctrl+C. Returns 0, 1 or 128 + SIGINT. */
int ReadPictures(int camera, Size size, long count, const char *what,
                 const std::function<bool(const uint8_t *, double)> &each, int fps)
{
    // One buffer serves the whole run and each read overwrites it. The callback must use or copy
    // the picture before it returns, and must not keep the pointer.
    std::vector<uint8_t> picture = PictureBuffer(size);
    const auto start = std::chrono::steady_clock::now();
    Progress progress(what, count);
    for (long n = 1; n <= count; n++) {
        // Picture n is due (n - 1) / fps seconds after the start: the first at once, and at 25 fps
        // the 26th after exactly one second. With fps 0 there is no wait and the camera sets the
        // pace.
        if (fps > 0) {
            // On a schedule from the first picture, so that the rate does not drift;
            // in short steps, so that Ctrl+C is seen at once.
            const auto due = start +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(n - 1) / fps));
            while (!Interrupted() && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_until(
                    std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
        // Checked before each picture even without pacing, since the wait above may have ended on
        // a signal. SIGINT is 2, so Ctrl+C gives 130, which Capture tells apart from the plain
        // failure 1.
        if (int sig = Interrupted())
            return 128 + sig;
        int32_t len = 0, ok;
        // The latency covers only the call to the slave, not the pacing wait before it or the
        // callback after it.
        const auto t0 = std::chrono::steady_clock::now();
        SlaveCall("picture " + std::to_string(n) + " of camera " + std::to_string(camera),
                  [&] { ok = ReadFrameFromCamera(camera, picture.data(), &len); });
        const double latency = Seconds(std::chrono::steady_clock::now() - t0);
        if (ok != 1) {
            std::fprintf(stderr, "zkcam: picture %ld of camera %d could not be read\n", n, camera);
            return 1;
        }
        // The buffer was sized from the size the camera reported earlier, so another length means
        // the picture does not match that size. A negative length becomes a huge value in the cast
        // and is refused here as well.
        if (static_cast<size_t>(len) != picture.size()) {
            std::fprintf(stderr, "zkcam: picture %ld of camera %d has %d bytes, not %zu\n", n, camera, len,
                         picture.size());
            return 1;
        }
        // The callback prints its own reason before it returns false, so nothing is added here.
        // The progress line counts a picture only once the callback has accepted it.
        if (!each(picture.data(), latency))
            return 1;
        progress.Update(n, Seconds(std::chrono::steady_clock::now() - start));
    }
    return 0;
}

namespace {

// The shared body of grab and snapshot. `fps` goes to the sink as the frame rate in any case,
// while `pace` decides whether the reads are held to it. Returns the command's exit status: 0, 1,
// or 128 plus the signal number.
int Capture(App &app, int camera, long count, const std::string &output, Format format, const std::optional<Size> &set,
            int fps, bool pace, const char *what)
{
    const bool to_stdout = output == "-";
    // Standard output is claimed for the pictures before Connect and the camera calls, so that
    // text printed on the way does not end up among the picture bytes.
    if (to_stdout && !app.TakeStdoutForData())
        return 1;
    if (!to_stdout)
        app.ResultsElsewhere(output);
    if (!app.Connect())
        return 1;
    auto size = PrepareCamera(camera, set);
    if (!size)
        return 1;
    // RunGrab can check the format only against a size given with --size. Without one, the size is
    // first known here, so the check is made again on what the camera reports.
    if (std::string why = FormatProblem(format, *size); !why.empty()) {
        std::fprintf(stderr,
                     "zkcam: camera %d gives %dx%d pictures and %s: set an even size first (zkcam set %d size WxH)\n",
                     camera, size->width, size->height, why.c_str(), camera);
        return 1;
    }
    // CameraSize lets zero sides through. They are refused here, before a sink exists, so no
    // output is opened for pictures without content.
    if (size->width == 0 || size->height == 0) {
        std::fprintf(stderr, "zkcam: camera %d gives empty pictures (%dx%d)\n", camera, size->width, size->height);
        return 1;
    }
    auto sink = MakeSink(format, output, to_stdout ? app.data_fd() : -1, *size, count, FrameRate{fps, 1});
    std::string err;
    // Opened before the first picture is read, so an output that cannot be opened ends the run
    // without any capture.
    if (!sink->Open(err)) {
        std::fprintf(stderr, "zkcam: %s\n", err.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    int status = ReadPictures(
        camera, *size, count, what,
        [&](const uint8_t *pic, double) {
            // A false return makes ReadPictures stop with status 1. `err` is shared with the
            // enclosing function, and the message is printed here because ReadPictures does not
            // know the reason.
            if (sink->Put(pic, err)) {
                // What a numbered series has placed stays if the guard ends the run.
                if (std::string kept = sink->Kept(); !kept.empty())
                    NoteOnAbort("zkcam: the series stops: " + kept + "\n");
                return true;
            }
            std::fprintf(stderr, "zkcam: %s\n", err.c_str());
            return false;
        },
        pace ? fps : 0);
    // Commit runs only after all `count` pictures were read and put. If it fails, the status
    // becomes 1 and the run takes the same cleanup path as a failed read.
    if (status == 0 && !sink->Commit(err)) {
        std::fprintf(stderr, "zkcam: %s\n", err.c_str());
        status = 1;
    }
    if (status != 0) {
        // Both are asked before Discard, so that the message describes what the sink held when the
        // run stopped and not its state after the cleanup.
        const bool in_place = sink->InPlace();
        const std::string kept = sink->Kept();
        sink->Discard();
        // Only an interrupt gives a status above 128. For a plain failure the reason is already on
        // standard error, so only the pictures that a series keeps are still worth a line.
        if (status > 128)
            std::fprintf(stderr, "zkcam: interrupted; %s\n",
                         !kept.empty()  ? kept.c_str()
                             : in_place ? ("the pictures so far are in " + sink->Where()).c_str()
                                        : "nothing written");
        else if (!kept.empty())
            std::fprintf(stderr, "zkcam: the series stops: %s\n", kept.c_str());
        return status;
    }
    // The time runs from after the sink was opened until after Commit, so the rate includes
    // writing the output but not connecting or setting up the camera. 50 pictures in 2 seconds
    // show as 25.0 pictures/s.
    const double secs = Seconds(std::chrono::steady_clock::now() - start);
    // A rate of one picture means nothing.
    char rate[48] = "";
    if (count > 1)
        std::snprintf(rate, sizeof rate, " (%.1f pictures/s)", secs > 0 ? static_cast<double>(count) / secs : 0.0);
    Say(app.info(), "zkcam: %ld picture%s of %dx%d from camera %d written to %s as %s%s\n", count,
        count == 1 ? "" : "s", size->width, size->height, camera, sink->Where().c_str(), FormatName(format), rate);
    CloseCamera(camera);
    return 0;
}

// Settles everything that can be judged from the arguments alone, so that a mistake in them is
// reported as a usage error before the link is brought up.
int RunGrab(App &app, const Args &args)
{
    const int camera = app.camera();
    const long count = args.Number("count").value_or(1);
    const std::optional<Size> set = SizeOption(args);
    auto output = args.Value("output");
    if (!output || output->empty())
        return app.UsageError("-o FILE is missing: where to write the pictures");
    // Reading the last character relies on the check above, which has already turned away an empty
    // name.
    if (output->back() == '/')
        return app.UsageError("'" + *output + "' names a directory: -o takes a file name, e.g. " + *output + "pic.y4m");
    // The format comes from the first source that applies: --format, then raw NV12 for standard
    // output, then the file name, then raw NV12 for an existing stream. With none of these the
    // command is refused, not guessed.
    std::optional<Format> format;
    if (auto f = args.Value("format")) {
        format = FormatByName(*f);
        if (!format)
            return app.UsageError("unknown format '" + *f + "': nv12, yuv, y4m, png or jpeg");
    } else if (*output == "-") {
        format = Format::Nv12;
    } else {
        format = FormatOfName(*output);
        // A FIFO or a character device (/dev/null) takes the raw stream, as - does.
        bool in_place = false, stream = false;
        // The path is examined only when its name tells no format. A FIFO called out.y4m therefore
        // still gets Y4M, while /dev/null gets raw NV12.
        if (!format && OutputFile::Check(*output, in_place, stream).empty() && stream)
            format = Format::Nv12;
        if (!format)
            return app.UsageError("cannot tell the format of '" + *output +
                                  "': name it .nv12, .yuv, .y4m, .png or .jpg, or give --format");
    }
    // 30 stands in when --fps is absent, so that a Y4M header has a rate to state. Whether the
    // reads are paced depends on args.Has("fps") below, so giving --fps 30 is not the same as
    // leaving it out.
    const long fps = args.Number("fps").value_or(30);
    const bool image = *format == Format::Png || *format == Format::Jpeg;
    if (*output == "-") {
        if (image)
            return app.UsageError(std::string(FormatName(*format)) + " pictures go to files, not to standard output");
        if (isatty(STDOUT_FILENO))
            return app.UsageError("standard output is a terminal: redirect it or name a file");
    }
    if (image) {
        // Only PNG and JPEG names are read as number patterns; for the stream formats a % gets no
        // check here. pic-%04d.png has one field and suits any count, pic.png has none and suits a
        // single picture, and a name with two fields is refused.
        auto fields = NumberFields(*output);
        if (!fields || *fields > 1)
            return app.UsageError("'" + *output + "' has a % that is not one picture number (%04d; a % itself is %%)");
        if (*fields == 0 && count > 1)
            return app.UsageError(std::to_string(count) + " pictures as " + FormatName(*format) +
                                  " need a number in the name, e.g. pic-%04d." +
                                  (*format == Format::Png ? "png" : "jpg"));
        if (std::string why = NumberProblem(*output); !why.empty())
            return app.UsageError(why);
    }
    // An unsuitable --size is refused here, before the camera has been changed to it.
    if (set) {
        if (std::string why = FormatProblem(*format, *set); !why.empty())
            return app.UsageError(why);
    }
    return Capture(app, camera, count, *output, *format, set, static_cast<int>(fps), args.Has("fps"), "grab");
}

int RunSnapshot(App &app, const Args &args)
{
    const int camera = app.camera();
    const std::optional<Size> set = SizeOption(args);
    auto output = args.Value("output");
    if (!output || output->empty())
        return app.UsageError("-o FILE.png is missing: where to write the picture");
    // A name without a known extension yields no format, which also compares unequal to PNG, so it
    // is refused together with the other formats.
    if (FormatOfName(*output) != Format::Png)
        return app.UsageError("a snapshot is a PNG file: name it FILE.png");
    // The result is optional: a malformed % gives no value, which is unequal to 0 too. One test
    // thus refuses both a broken pattern and a valid one such as pic-%04d.png, and lets a doubled
    // %% pass.
    if (NumberFields(*output) != 0)
        return app.UsageError("'" + *output + "' has a %: a snapshot is one file (a % itself is %%)");
    // With pacing off, the 30 only fills the sink's frame rate and delays nothing.
    return Capture(app, camera, 1, *output, Format::Png, set, 30, false, "snapshot");
}

} // namespace

// The option names must match the strings that RunGrab looks up, such as "output", "format" and
// "fps". Renaming one here alone would make its lookup miss.
const Command kGrabCommand = {"grab",
                              kGrabUsage,
                              {CountOptionDef(), TextOption("output", 'o'), SizeOptionDef(), TextOption("format"),
                               IntegerOption("fps", 0, 1, 1000)},
                              RunGrab,
                              1,
                              1,
                              true};
// Count, format and fps are not offered here, which is why RunSnapshot passes fixed values for
// them to Capture.
const Command kSnapshotCommand = {
    "snapshot", kSnapshotUsage, {TextOption("output", 'o'), SizeOptionDef()}, RunSnapshot, 1, 1, true};

} // namespace zktools
