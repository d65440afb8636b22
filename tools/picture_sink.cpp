/* The writers behind zkcam grab and snapshot. A file is written under a hidden
 * temporary name in its own directory and renamed when the capture is complete. */
#include "picture_sink.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <libyuv/convert.h>

#include "nv12_png.h"
#include "watchdog.h"

namespace zktools {

namespace {

// Turns NV12 pictures into files or a byte stream behind the PictureSink interface; MakeSink picks
// the writer. A sink is driven as Open, one Put per picture, then Commit. Discard, which the
// destructors also run, deletes temporary files that Commit has not renamed. Temporary paths that
// hold pictures stay registered with RemoveOnAbort until they are renamed or deleted, so the guard
// can remove them when it ends the process. For PNG names, NumberFields checks the % fields and
// NumberedName fills them in.
std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Extension(const std::string &name)
{
    // A dot before the last slash belongs to a directory: "shots.d/clip" has no extension, while
    // "dir/Clip.Y4M" gives "y4m".
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return Lower(name.substr(dot + 1));
}

/* dir/.name.zkcam-PID: same directory, so the rename is atomic; hidden from globs. */
std::string TempName(const std::string &path)
{
    // The slash stays with the directory part, so a bare name gets an empty one and lands in the
    // current directory. With process 812, "out/clip.y4m" becomes "out/.clip.y4m.zkcam-812".
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".zkcam-" + std::to_string(getpid());
}

// Reads errno when called, so it must follow the failed call before anything else can change
// errno.
std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

/* Raw NV12 or Y4M, one stream into one file or onto a descriptor. */
class StreamSink : public PictureSink {
public:
    StreamSink(Format f, std::string path, int fd, Size size, int fps)
        : format_(f), path_(std::move(path)), fd_(fd), size_(size), fps_(fps)
    {
    }
    ~StreamSink() override { Discard(); }

    bool Open(std::string &err) override
    {
        int fd = fd_;
        // A negative fd_ selects the named file. O_EXCL makes the open fail if the temporary name
        // already exists, instead of writing into that file.
        if (fd < 0) {
            temp_ = TempName(path_);
            fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                err = Errno(path_);
                // Nothing was created here, so the name is dropped; otherwise Discard would unlink
                // a file that this sink does not own.
                temp_.clear();
                return false;
            }
            RemoveOnAbort(temp_);
        }
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            err = Errno(Name());
            return false;
        }
        // The buffer must be set before the first write to the stream, and the Y4M header below is
        // that write.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        if (format_ == Format::Y4m) {
            // I420 holds a full luma plane and two quarter-size chroma planes: 640x480 needs
            // 307200 + 2 * 76800 = 460800 bytes. Raw NV12 is written straight from the caller's
            // picture and needs no buffer.
            const size_t luma = static_cast<size_t>(size_.width) * size_.height;
            i420_.resize(luma + luma / 2);
            // Limited-range BT.601, as the slave's pictures are.
            if (std::fprintf(file_, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n", size_.width,
                             size_.height, fps_) < 0) {
                err = Errno(Name());
                return false;
            }
        }
        return true;
    }

    bool Put(const uint8_t *nv12, std::string &err) override
    {
        const int w = size_.width, h = size_.height;
        const size_t luma = static_cast<size_t>(w) * h;
        const uint8_t *data = nv12;
        size_t len = luma + luma / 2;
        if (format_ == Format::Y4m) {
            // The planes lie back to back: for 640x480, U starts at byte 307200 and V at 384000,
            // each with rows of 320 bytes. This relies on the even sizes that FormatProblem asks
            // for.
            uint8_t *u = i420_.data() + luma;
            uint8_t *v = u + luma / 4;
            if (libyuv::NV12ToI420(nv12, w, nv12 + luma, w, i420_.data(), w, u, w / 2, v, w / 2, w, h) != 0) {
                err = "colour conversion failed";
                return false;
            }
            if (std::fputs("FRAME\n", file_) < 0) {
                err = Errno(Name());
                return false;
            }
            data = i420_.data();
        }
        if (std::fwrite(data, 1, len, file_) != len) {
            err = Errno(Name());
            return false;
        }
        return true;
    }

    bool Commit(std::string &err) override
    {
        // The member is cleared first because fclose ends the stream even when it fails; Discard
        // must not close it a second time.
        FILE *f = file_;
        file_ = nullptr;
        // A descriptor of the caller's stays open: it is standard output.
        const bool ok = fd_ >= 0 ? std::fflush(f) == 0 : std::fclose(f) == 0;
        // Buffered data may reach the file only at this flush or close, so a full disk can show up
        // here first. temp_ stays set on failure, and Discard then removes the file.
        if (!ok) {
            err = Errno(Name());
            return false;
        }
        // Only a file opened by name has a temporary name; output on a descriptor is finished once
        // it is flushed.
        if (temp_.empty())
            return true;
        if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
            err = Errno(path_);
            return false;
        }
        // Unregistered only after the rename. If the guard ends the process in between, it looks
        // for a name that no longer exists, and the finished file stays.
        KeepOnAbort(temp_);
        temp_.clear();
        return true;
    }

    void Discard() override
    {
        // A stream on the caller's descriptor is flushed but not closed, since closing it would
        // close the descriptor too.
        if (file_ != nullptr && fd_ < 0)
            std::fclose(file_);
        else if (file_ != nullptr)
            std::fflush(file_);
        file_ = nullptr;
        if (!temp_.empty()) {
            // Unlinked before it is unregistered, so the guard covers the file for as long as it
            // exists.
            unlink(temp_.c_str());
            KeepOnAbort(temp_);
            temp_.clear();
        }
    }

    std::string Where() const override { return fd_ >= 0 ? "standard output" : path_; }

private:
    std::string Name() const { return fd_ >= 0 ? std::string("standard output") : path_; }

    Format format_;
    std::string path_;
    int fd_;
    Size size_;
    int fps_;
    FILE *file_ = nullptr;
    std::string temp_;
    std::vector<uint8_t> i420_;
};

/* One PNG file, or one per picture when the name carries a number. */
class PngSink : public PictureSink {
public:
    PngSink(std::string pattern, Size size, long count) : pattern_(std::move(pattern)), size_(size), count_(count) {}
    ~PngSink() override { Discard(); }

    bool Open(std::string &err) override
    {
        // Fail on an unwritable place now, not after the first picture.
        std::string probe = TempName(Name(1));
        // Creates and removes an empty file beside the first picture's name; no picture data is
        // involved.
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = Errno(Name(1));
            return false;
        }
        close(fd);
        unlink(probe.c_str());
        return true;
    }

    bool Put(const uint8_t *nv12, std::string &err) override
    {
        // Pictures are numbered from 1 in the order of Put: entry i of written_ is picture i + 1,
        // which Commit relies on to rebuild the names.
        const long n = static_cast<long>(written_.size()) + 1;
        const std::string temp = TempName(Name(n));
        // Registered and recorded before the encoder runs, so a half-written PNG is removed as
        // well, by the guard or by Discard.
        RemoveOnAbort(temp);
        written_.push_back(temp);
        return WriteNv12Png(temp, nv12, size_.width, size_.height, err);
    }

    bool Commit(std::string &err) override
    {
        for (size_t i = 0; i < written_.size(); i++) {
            const std::string name = Name(static_cast<long>(i) + 1);
            if (std::rename(written_[i].c_str(), name.c_str()) != 0) {
                err = Errno(name);
                return false;
            }
            KeepOnAbort(written_[i]);
            // Emptied rather than erased: the index still matches the picture number, and Discard
            // skips the entry. If a later rename fails, the pictures already renamed keep their
            // final names.
            written_[i].clear();
        }
        return true;
    }

    void Discard() override
    {
        for (auto &t : written_) {
            if (t.empty())
                continue;
            unlink(t.c_str());
            KeepOnAbort(t);
        }
        written_.clear();
    }

    std::string Where() const override
    {
        // A name without a number field, or with a malformed one, is shown as it is.
        // "shot-%03d.png" with a count of 3 gives "shot-001.png .. shot-003.png".
        if (NumberFields(pattern_).value_or(0) == 0)
            return pattern_;
        return count_ == 1 ? Name(1) : Name(1) + " .. " + Name(count_);
    }

private:
    std::string Name(long n) const
    {
        return NumberFields(pattern_).value_or(0) == 0 ? pattern_ : NumberedName(pattern_, n);
    }

    std::string pattern_;
    Size size_;
    long count_;
    std::vector<std::string> written_;
};

} // namespace

std::optional<Format> FormatByName(const std::string &name)
{
    // Case does not matter, and "yuv" is a second name for raw NV12. The empty string that
    // Extension returns for a name without a dot matches nothing, so FormatOfName then gives
    // nullopt.
    const std::string n = Lower(name);
    if (n == "nv12" || n == "yuv")
        return Format::Nv12;
    if (n == "y4m")
        return Format::Y4m;
    if (n == "png")
        return Format::Png;
    return std::nullopt;
}

std::optional<Format> FormatOfName(const std::string &name) { return FormatByName(Extension(name)); }

const char *FormatName(Format f)
{
    switch (f) {
    case Format::Nv12:
        return "raw NV12";
    case Format::Y4m:
        return "Y4M (I420)";
    case Format::Png:
        return "PNG";
    }
    return "?";
}

std::optional<int> NumberFields(const std::string &name)
{
    int fields = 0;
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] != '%')
            continue;
        // "%%" stands for a literal percent sign and is not counted.
        if (i + 1 < name.size() && name[i + 1] == '%') {
            i++;
            continue;
        }
        // Up to three digits may stand between % and d. "a%%b%04d" counts one field, while "%s",
        // "%1234d" or a % at the end makes the whole name invalid (nullopt), which differs from a
        // valid name with 0 fields.
        size_t j = i + 1;
        while (j < name.size() && j < i + 4 && std::isdigit(static_cast<unsigned char>(name[j])))
            j++;
        if (j >= name.size() || name[j] != 'd')
            return std::nullopt;
        fields++;
        i = j;
    }
    return fields;
}

// Expands each field with n and turns "%%" into "%". The name must have passed NumberFields first:
// the search for 'd' has no end check of its own and depends on every field being complete.
std::string NumberedName(const std::string &name, long n)
{
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] != '%') {
            out += name[i];
            continue;
        }
        if (name[i + 1] == '%') {
            out += '%';
            i++;
            continue;
        }
        size_t j = i + 1;
        while (name[j] != 'd')
            j++;
        char num[48];
        // The field's digits are reused with an "ld" ending to suit the long argument: "%04d"
        // becomes "%04ld", and n = 7 gives "0007".
        std::snprintf(num, sizeof num, ("%" + name.substr(i + 1, j - i - 1) + "ld").c_str(), n);
        out += num;
        i = j;
    }
    return out;
}

std::string FormatProblem(Format f, Size size)
{
    if (f == Format::Nv12)
        return {};
    // In 4:2:0 pictures one chroma sample pair covers 2x2 pixels, so an odd side would leave half
    // a block. Raw NV12 is passed on unconverted and is exempt.
    if ((size.width & 1) || (size.height & 1) || size.width == 0 || size.height == 0)
        return std::string(FormatName(f)) + " needs an even width and height";
    return {};
}

std::unique_ptr<PictureSink> MakeSink(Format f, const std::string &path, int fd, Size size, long count, int fps)
{
    // The descriptor and the frame rate go only to the stream writer, the count only to the PNG
    // writer, which uses it to name the range in Where.
    if (f == Format::Png)
        return std::make_unique<PngSink>(path, size, count);
    return std::make_unique<StreamSink>(f, path, fd, size, fps);
}

} // namespace zktools
